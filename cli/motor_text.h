#pragma once
// The ravlo program's words for motors and commands, as options and standard input write them:
// "--id 5", "--channel 1,2", "--motor 5:1", "goto 40", and the lines of `monitor --stdin`.
#include <cstdint>
#include <optional>
#include <string>

#include "link/motor_command.h"
#include "link/transmitter_link.h"

namespace ravlo::cli {

// Thrown for bad input; main prints it as one line and exits 1.
struct UsageError {
  std::string text;
};

// "5", "group" (or "0"): the receiver ID.
uint8_t ParseId(const std::string& text);

// "1", "1,2,9": the channel mask; what names the option in the message.
uint16_t ParseChannels(const std::string& text, const char* what = "--channel");

// "5:1" or "5:1,2" (a receiver and its channels), or "group".
link::MotorAddress ParseMotor(const std::string& text);

// The command of a verb: up, down, stop, goto PCT, limit N, learn, delete.
link::MotorCommand CommandOf(const std::string& verb, const std::string& argument,
                             link::Actions allowed = link::kAllActions);

struct StdinCommand {
  link::MotorAddress motor;
  link::MotorCommand command;
};

// One line of `ravlo monitor --stdin`: "5:1 up", "12:9 goto 40", "group stop". Nullopt for an
// empty line or a # comment; throws UsageError for anything else that is not such a command
// (learn and delete are never taken from standard input).
std::optional<StdinCommand> ParseStdinLine(const std::string& line);

}  // namespace ravlo::cli
