// A line of `ravlo monitor --stdin` (any bytes but its line end): nothing for an empty or
// comment line, a command in range for a motor written as the program writes motors, or a
// UsageError. Never another exception or a crash.
//
// Input: the line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "cli/motor_text.h"
#include "fuzz/fuzz_support.h"

using namespace ravlo;
using namespace ravlo::cli;

namespace {

using fuzzing::Require;

// "5:1,2" or "group", as the program writes a motor.
std::string MotorText(link::MotorAddress m) {
  if (m.id == 0) return "group";
  std::string text = std::to_string(m.id) + ":";
  for (int c = 1; c <= 16; ++c)
    if (m.mask & (1u << (c - 1))) text += (text.back() == ':' ? "" : ",") + std::to_string(c);
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string line(reinterpret_cast<const char*>(data), size);
  std::optional<StdinCommand> c;
  try {
    c = ParseStdinLine(line);
  } catch (const UsageError& e) {
    Require(!e.text.empty());
    return 0;
  }
  if (!c) {
    Require(line.empty() || line[0] == '#');
    return 0;
  }
  Require((c->motor.id == 0 && c->motor.mask == 0) ||
          (c->motor.id >= 1 && c->motor.id <= 99 && c->motor.mask != 0));
  const link::Action a = c->command.action;
  Require(a != link::Action::Learn && a != link::Action::Delete);
  if (a == link::Action::Position)
    Require(c->command.value >= 0 && c->command.value <= 100);
  else if (a == link::Action::Limit)
    Require(c->command.value >= 1 && c->command.value <= 4);
  else
    Require(c->command.value == 0);

  // The motor word taken is one the program would write, give or take leading zeros and the
  // order of the channels.
  std::istringstream words(line);
  std::string motor;
  words >> motor;
  for (const char ch : motor)
    Require(motor == "group" || (ch >= '0' && ch <= '9') || ch == ':' || ch == ',');

  // The same command again from the line written by the book.
  const std::string again = MotorText(c->motor) + " " + c->command.Text();
  const std::optional<StdinCommand> same = ParseStdinLine(again);
  Require(same && same->motor == c->motor && same->command == c->command);
  return 0;
}
