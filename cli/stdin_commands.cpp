/*
 * Parses input lines on the reader's thread into waiting_, which the verb's loop empties through
 * Drain under the same mutex.
 */
#include "cli/stdin_commands.h"

#include "cli/motor_text.h"
#include "cli/output.h"

namespace ravlo::cli {

StdinCommands::StdinCommands() : reader_([this](const std::string& line) { Take(line); }) {}

void StdinCommands::Drain(
    const std::function<void(link::MotorAddress, const link::MotorCommand&)>& send) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [motor, c] : waiting_) send(motor, c);
  // Reached only when no send threw; otherwise the whole map stays for the next Drain, commands
  // already sent included.
  waiting_.clear();
}

void StdinCommands::Take(const std::string& line) {
  ++number_;
  try {
    if (const std::optional<StdinCommand> c = ParseStdinLine(line)) {
      std::lock_guard<std::mutex> lock(mutex_);
      waiting_[c->motor] = c->command;
    }
  } catch (const UsageError& e) {
    Fail("standard input line " + std::to_string(number_) + ": " + e.text);
  }
}

}  // namespace ravlo::cli
