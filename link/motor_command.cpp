/*
 * Converts motor commands between words, checked values and the two bytes of a frame. ParseCommand
 * takes text through ParseAction and ParseWholeNumber to MakeCommand, which holds the value
 * ranges. Frame and CommandOfFrame go to bytes and back, both through Mounted, which swaps open
 * and close for an inverted motor. Swapping twice changes nothing, so the same invert flag must be
 * given in both directions to get the command back.
 */
#include "link/motor_command.h"

#include <cctype>

#include "codec/command_frame.h"

namespace ravlo::link {
namespace {

struct Word {
  const char* word;
  Action action;
  bool verb;  // the command line's own spelling
};
// Canonical words first: ActionWord() takes the first spelling of an action.
constexpr Word kWords[] = {
    {"open", Action::Open, false},     {"close", Action::Close, false},
    {"stop", Action::Stop, false},     {"position", Action::Position, false},
    {"limit", Action::Limit, false},   {"learn", Action::Learn, false},
    {"delete", Action::Delete, false}, {"up", Action::Open, true},
    {"down", Action::Close, true},     {"goto", Action::Position, true},
};

std::string Lower(std::string_view text) {
  std::string lower(text);
  // std::tolower is undefined for negative values other than EOF, hence the cast to unsigned char
  // first.
  for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

std::nullopt_t Refuse(std::string* why, std::string text) {
  if (why) *why = std::move(text);
  return std::nullopt;
}

}  // namespace

const char* ActionWord(Action action) {
  for (const Word& w : kWords)
    if (w.action == action) return w.word;
  return "?";
}

std::string ActionList(Actions allowed) {
  std::string list;
  int left = 0;
  // Both loops end at Delete, so an action placed after it in the enum would be missing from the
  // list.
  for (unsigned a = 0; a <= unsigned(Action::Delete); ++a) left += (allowed & (1u << a)) != 0;
  for (unsigned a = 0; a <= unsigned(Action::Delete); ++a) {
    if (!(allowed & (1u << a))) continue;
    list += ActionWord(Action(a));
    --left;
    // left now counts the words still to come: with three allowed it is 2, 1, 0, which gives "a, b
    // or c".
    if (left > 1) list += ", ";
    if (left == 1) list += " or ";
  }
  return list;
}

// A known word outside allowed, or a verb where spelling.verbs is off, is refused with the same
// text as an unknown word.
std::optional<Action> ParseAction(std::string_view word, Actions allowed, Spelling spelling,
                                  std::string* why) {
  const std::string given = spelling.anyCase ? Lower(word) : std::string(word);
  for (const Word& w : kWords)
    if (given == w.word && (allowed & Bit(w.action)) && (!w.verb || spelling.verbs))
      return w.action;
  // Built only for a caller that asks: a word tried against several sets costs nothing.
  if (why) *why = std::string("expected ").append(ActionList(allowed));
  return std::nullopt;
}

std::optional<int64_t> ParseWholeNumber(std::string_view text) {
  size_t at = !text.empty() && text[0] == '-' ? 1 : 0;
  // Refuses empty text and a lone "-". Nine digits at most, leading zeros included, keep the
  // result within a 32-bit int as well.
  if (at == text.size() || text.size() - at > 9) return std::nullopt;
  int64_t n = 0;
  for (; at < text.size(); ++at) {
    if (text[at] < '0' || text[at] > '9') return std::nullopt;
    n = n * 10 + (text[at] - '0');
  }
  return text[0] == '-' ? -n : n;
}

// A missing value and one out of range get the same refusal, so ParseCommand can pass on
// unreadable text as nullopt.
std::optional<MotorCommand> MakeCommand(Action action, std::optional<int64_t> value,
                                        std::string* why) {
  if (action == Action::Position) {
    if (!value || *value < 0 || *value > 100) return Refuse(why, "a position is 0 to 100");
    return MotorCommand{action, int(*value)};
  }
  if (action == Action::Limit) {
    if (!value || *value < 1 || *value > 4) return Refuse(why, "limit points are 1 to 4");
    return MotorCommand{action, int(*value)};
  }
  // The other actions carry no value: whatever was given is dropped and 0 stored.
  return MotorCommand{action, 0};
}

std::optional<MotorCommand> ParseCommand(std::string_view word, std::string_view value,
                                         Actions allowed, Spelling spelling, std::string* why) {
  const std::optional<Action> action = ParseAction(word, allowed, spelling, why);
  if (!action) return std::nullopt;
  return MakeCommand(*action, ParseWholeNumber(value), why);
}

MotorCommand MotorCommand::Mounted(bool invert) const {
  MotorCommand c = *this;
  // Both tests read this object's action, not the copy's, so the second cannot undo the first.
  if (invert && action == Action::Open) c.action = Action::Close;
  if (invert && action == Action::Close) c.action = Action::Open;
  return c;
}

std::pair<uint8_t, uint8_t> MotorCommand::Frame(bool invert) const {
  const MotorCommand said = Mounted(invert);
  switch (said.action) {
    case Action::Open:
      return {kCmdMotion, kParamUp};
    case Action::Close:
      return {kCmdMotion, kParamDown};
    case Action::Stop:
      return {kCmdMotion, kParamStop};
    case Action::Position:
      // Inverting leaves the value alone: position 30 is sent as 30 either way. The range is not
      // checked again here, so a value must already have passed MakeCommand.
      return {kCmdGoToPosition, uint8_t(said.value)};
    case Action::Limit:
      return {kCmdMotion, uint8_t(said.value)};
    case Action::Learn:
      return {kCmdMotion, kParamLearn};
    case Action::Delete:
      return {kCmdMotion, kParamDelete};
  }
  // Reached only by an action value outside the enum, which is sent as a stop.
  return {kCmdMotion, kParamStop};
}

namespace {

// The command of a frame's bytes, as the frame says it (a motor not inverted hears it so).
std::optional<MotorCommand> SaidByFrame(uint8_t command, uint8_t parameter) {
  if (command == kCmdGoToPosition)
    return parameter <= 100 ? std::optional(MotorCommand{Action::Position, parameter})
                            : std::nullopt;
  if (command != kCmdMotion) return std::nullopt;
  switch (parameter) {
    case kParamUp:
      return MotorCommand{Action::Open, 0};
    case kParamDown:
      return MotorCommand{Action::Close, 0};
    case kParamStop:
      return MotorCommand{Action::Stop, 0};
    case kParamLearn:
      return MotorCommand{Action::Learn, 0};
    case kParamDelete:
      return MotorCommand{Action::Delete, 0};
    default:
      break;
  }
  // Limit points share the motion command byte and travel as the bare numbers 1 to 4, tried after
  // the named parameters.
  if (parameter >= 1 && parameter <= 4) return MotorCommand{Action::Limit, parameter};
  return std::nullopt;
}

}  // namespace

std::optional<MotorCommand> CommandOfFrame(uint8_t command, uint8_t parameter, bool invert) {
  const std::optional<MotorCommand> said = SaidByFrame(command, parameter);
  if (!said) return std::nullopt;
  // Turns the frame's wording back into the user's: an inverted motor's up frame reads as close.
  return said->Mounted(invert);
}

// The sign of the position change: -1 towards 0 %, +1 towards 100 %, and 0 for every other action,
// a position included.
int MotorCommand::Towards(bool invert) const {
  // The frame's open (up) runs a motor to its 0 % end.
  const Action said = Mounted(invert).action;
  if (said == Action::Open) return -1;
  if (said == Action::Close) return +1;
  return 0;
}

int OpenEnd(bool invert) {
  // Open runs towards -1 on a motor not inverted, so its open end is 0; inverted, it gives +1 and
  // 100.
  return MotorCommand{Action::Open}.Towards(invert) < 0 ? 0 : 100;
}

std::string MotorCommand::Text() const {
  std::string text = ActionWord(action);
  if (action == Action::Position || action == Action::Limit)
    text.append(" ").append(std::to_string(value));
  return text;
}

}  // namespace ravlo::link
