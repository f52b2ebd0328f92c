/*
 * Turns option values and standard input lines into receiver IDs, channel masks, addresses and
 * commands. The link parsers do the reading and return nullopt with a reason; the functions here
 * put the option or verb and the offending text in front of that reason and throw it as
 * UsageError.
 */
#include "cli/motor_text.h"

#include <sstream>

#include "link/motor_address_text.h"

namespace ravlo::cli {

uint8_t ParseId(const std::string& text) {
  // The group is receiver ID 0, so both spellings are answered before the parser for single
  // receivers is asked.
  if (text == "group" || text == "0") return 0;
  std::string why;
  const std::optional<uint8_t> id = link::ParseReceiverId(text, &why);
  if (!id) throw UsageError{"--id " + text + ": " + why};
  return *id;
}

uint16_t ParseChannels(const std::string& text) {
  std::string why;
  const std::optional<uint16_t> mask = link::ParseChannelList(text, &why);
  if (!mask) throw UsageError{"--channel " + text + ": " + why};
  return *mask;
}

link::MotorAddress ParseMotor(const std::string& text) {
  std::string why;
  const std::optional<link::MotorAddress> address = link::ParseMotorAddress(text, &why);
  if (!address) throw UsageError{"--motor " + text + ": " + why};
  return *address;
}

link::MotorCommand CommandOf(const std::string& verb, const std::string& argument,
                             link::Actions allowed) {
  std::string why;
  const std::optional<link::MotorCommand> command =
      link::ParseCommand(verb, argument, allowed, link::kVerbSpelling, &why);
  if (!command) {
    // Parsing the verb alone tells an unknown or disallowed verb from a bad argument: 'goto 140'
    // has a known verb, so its message gives the argument and the reason.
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
  // Tested before the motor is read, so a pairing verb gets this answer even when the address is
  // wrong too.
  if (const auto pairing = link::ParseAction(verb, Bit(Action::Learn) | Bit(Action::Delete),
                                             link::kVerbSpelling, nullptr)) {
    const std::string word = link::ActionWord(*pairing);
    throw UsageError{word + " is not taken from standard input; use 'ravlo " + word + " --yes'"};
  }
  const link::MotorAddress address = ParseMotor(motor);
  return StdinCommand{address, CommandOf(verb, argument, link::kRunActions)};
}

}  // namespace ravlo::cli
