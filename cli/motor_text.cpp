/*
 * Turns the text of options and standard input lines into receiver IDs, channel masks and motor
 * commands. ParseStdinLine splits a line into words, then relies on ParseMotor, which builds on
 * ParseId and ParseChannels, and on CommandOf, which leaves the verb's grammar to
 * link::ParseCommand. The parsers keep no state and report bad input by throwing UsageError.
 */
#include "cli/motor_text.h"

#include <algorithm>
#include <cstdlib>
#include <sstream>

namespace ravlo::cli {

uint8_t ParseId(const std::string& text) {
  if (text == "group" || text == "0") return 0;
  char* end = nullptr;
  // An overflowing number comes back as LONG_MIN or LONG_MAX, so the range check rejects it too.
  const long id = std::strtol(text.c_str(), &end, 10);
  // The whole text: a line read from standard input can hold a NUL that would end it early.
  if (text.empty() || end != text.c_str() + text.size() || id < 1 || id > 99)
    throw UsageError{"--id " + text + ": a receiver ID is 1 to 99, or group"};
  return uint8_t(id);
}

uint16_t ParseChannels(const std::string& text, const char* what) {
  uint16_t mask = 0;
  size_t start = 0;
  // The <= gives a trailing comma one more, empty item, so "1," is refused; after a last item,
  // start is size + 1 and the loop ends.
  while (start <= text.size()) {
    const size_t comma = std::min(text.find(',', start), text.size());
    const std::string item = text.substr(start, comma - start);
    char* end = nullptr;
    const long c = std::strtol(item.c_str(), &end, 10);
    if (item.empty() || end != item.c_str() + item.size() || c < 1 || c > 16)
      throw UsageError{std::string(what) + " " + text + ": channels are 1 to 16"};
    // Channel 1 is bit 0, so "1,2,9" gives 0x0103; a repeated channel changes nothing.
    mask |= uint16_t(1u << (c - 1));
    start = comma + 1;
  }
  return mask;
}

link::MotorAddress ParseMotor(const std::string& text) {
  if (text == "group") return {0, 0};
  const size_t colon = text.find(':');
  if (colon == std::string::npos)
    throw UsageError{"--motor " + text + ": a motor is ID:CHANNEL, for example 5:1"};
  const std::string id = text.substr(0, colon);
  if (id == "group" || id == "0")
    throw UsageError{"--motor " + text + ": the group gives no status"};
  return {ParseId(id), ParseChannels(text.substr(colon + 1), ("--motor " + id + ":").c_str())};
}

link::MotorCommand CommandOf(const std::string& verb, const std::string& argument,
                             link::Actions allowed) {
  std::string why;
  const std::optional<link::MotorCommand> command =
      link::ParseCommand(verb, argument, allowed, link::kVerbSpelling, &why);
  if (!command) {
    // Parsing the verb alone tells an unknown or disallowed verb from a bad argument, where why
    // holds the reason.
    if (!link::ParseAction(verb, allowed, link::kVerbSpelling, nullptr))
      throw UsageError{verb + ": no such command"};
    throw UsageError{verb + " " + argument + ": " + why};
  }
  return *command;
}

std::optional<StdinCommand> ParseStdinLine(const std::string& line) {
  if (line.empty() || line[0] == '#') return std::nullopt;
  std::istringstream words(line);
  std::string motor, verb, argument;
  words >> motor >> verb >> argument;
  using link::Action;
  // Checked before the motor, so a pairing verb gets this message even when the address is bad.
  if (const auto pairing = link::ParseAction(verb, Bit(Action::Learn) | Bit(Action::Delete),
                                             link::kVerbSpelling, nullptr)) {
    const std::string word = link::ActionWord(*pairing);
    throw UsageError{word + " is not taken from standard input; use 'ravlo " + word + " --yes'"};
  }
  const link::MotorAddress address = ParseMotor(motor);
  return StdinCommand{address, CommandOf(verb, argument, link::kRunActions)};
}

}  // namespace ravlo::cli
