#pragma once
// The command vocabulary every face speaks: a word (open, close, stop, position, limit, learn,
// delete, and the verbs up, down and goto for the first three and position) and, for position
// and limit, a number. Parsed here once for the command line, MQTT payloads and the page's
// JSON; the face decides which actions it offers. The motor's invert is one rule, Mounted(),
// applied where a command becomes the bytes of a frame and where a frame's bytes are read back
// as the command a motor hears.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ravlo::link {

enum class Action : uint8_t { Open, Close, Stop, Position, Limit, Learn, Delete };

// A set of actions, one bit each.
using Actions = unsigned;
constexpr Actions Bit(Action a) {
  return 1u << unsigned(a);
}
constexpr Actions kMotionActions = Bit(Action::Open) | Bit(Action::Close) | Bit(Action::Stop);
constexpr Actions kRunActions = kMotionActions | Bit(Action::Position) | Bit(Action::Limit);
constexpr Actions kAllActions = kRunActions | Bit(Action::Learn) | Bit(Action::Delete);

struct MotorCommand {
  Action action = Action::Stop;
  int value = 0;  // position 0..100, limit point 1..4; 0 for the others

  // The command in the frame's sense for a motor mounted as invert says, and back: the frame's
  // open (up) runs every motor to its 0 % end, the closed one of a motor mounted the other way
  // round, so for that motor open and close swap; a position (the motor's own percent) and the
  // rest stay. Applied twice it gives the command back.
  MotorCommand Mounted(bool invert) const;
  // The frame's command byte and parameter for a motor mounted as invert says.
  std::pair<uint8_t, uint8_t> Frame(bool invert = false) const;
  // Where the command sends the motor in its own percent: -1 towards 0 %, +1 towards 100 %,
  // 0 when that is not known from the command alone (stop, limit points, learn, delete, and
  // a position, which needs the motor's current one).
  int Towards(bool invert = false) const;
  // "open", "position 40", "limit 2".
  std::string Text() const;

  bool operator==(const MotorCommand&) const = default;
};

// The command a frame's command byte and parameter carry for a motor mounted as invert says
// (what Frame(invert) made of it); nullopt for bytes no command makes (a status query, an
// unknown code).
std::optional<MotorCommand> CommandOfFrame(uint8_t command, uint8_t parameter, bool invert = false);

// The end of its travel a motor opens towards, in its own percent: 0, or 100 for one mounted
// the other way round.
int OpenEnd(bool invert);

// The canonical word of an action: "open", "position", ...
const char* ActionWord(Action action);
// "open, close or stop": the canonical words of a set, for messages.
std::string ActionList(Actions allowed);

// How a face spells its words: the canonical ones always; the command line's verbs (up, down,
// goto) too where verbs is set; in any case where anyCase is set (MQTT payloads: OPEN).
struct Spelling {
  bool verbs = false;
  bool anyCase = false;
};
constexpr Spelling kVerbSpelling{.verbs = true};
constexpr Spelling kPayloadSpelling{.anyCase = true};

// The action a word names, or nullopt with why: "expected open, close or stop".
std::optional<Action> ParseAction(std::string_view word, Actions allowed, Spelling spelling,
                                  std::string* why);

// The command for an action and its number; nullopt with why ("a position is 0 to 100",
// "limit points are 1 to 4") when the number is missing or out of range. The number is ignored
// for actions that take none.
std::optional<MotorCommand> MakeCommand(Action action, std::optional<int64_t> value,
                                        std::string* why);

// A whole decimal number with an optional leading minus, or nullopt ("40", not "40.5" or "4x").
std::optional<int64_t> ParseWholeNumber(std::string_view text);

// Word and number as text (the command line, MQTT payloads): "open", "goto 40", "limit 2".
std::optional<MotorCommand> ParseCommand(std::string_view word, std::string_view value,
                                         Actions allowed, Spelling spelling, std::string* why);

}  // namespace ravlo::link
