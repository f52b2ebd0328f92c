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

// The option values below are read by the grammar of link/motor_address_text.h; a refusal names
// the option, the text and what is wrong ("--channel 1,17: channel 17 is out of range 1 to 16").

// "5", "group" (or "0"): the receiver ID of --id.
uint8_t ParseId(const std::string& text);

// "1", "1,2,9": the channel mask of --channel.
uint16_t ParseChannels(const std::string& text);

// "5:1" or "5:1,2" (a receiver and its channels), or "group": --motor and standard input.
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
