// The one command vocabulary, as each face spells it: the command line's verbs and standard
// input, MQTT payloads, the page's JSON. Each row is a word and a number as the face hands
// them over, and the frame that comes out, or the one error text for that fault.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "codec/command_frame.h"
#include "link/motor_command.h"

namespace ravlo::link {
namespace {

struct Row {
  const char* face;
  Actions allowed;
  Spelling spelling;
  const char* word;
  const char* value;
  bool invert;
  // Accepted: the frame's command byte and parameter. Refused: the error.
  int command;
  int parameter;
  const char* error;
};

constexpr Spelling kPage{};
constexpr Actions kStdin = kRunActions;

const Row kRows[] = {
    // The command line: verbs and the canonical words alike, lower case only.
    {"cli", kAllActions, kVerbSpelling, "up", "", false, kCmdMotion, kParamUp, nullptr},
    {"cli", kAllActions, kVerbSpelling, "down", "", false, kCmdMotion, kParamDown, nullptr},
    {"cli", kAllActions, kVerbSpelling, "stop", "", false, kCmdMotion, kParamStop, nullptr},
    {"cli", kAllActions, kVerbSpelling, "goto", "40", false, kCmdGoToPosition, 40, nullptr},
    {"cli", kAllActions, kVerbSpelling, "goto", "0", false, kCmdGoToPosition, 0, nullptr},
    {"cli", kAllActions, kVerbSpelling, "goto", "100", false, kCmdGoToPosition, 100, nullptr},
    {"cli", kAllActions, kVerbSpelling, "limit", "4", false, kCmdMotion, 4, nullptr},
    {"cli", kAllActions, kVerbSpelling, "learn", "", false, kCmdMotion, kParamLearn, nullptr},
    {"cli", kAllActions, kVerbSpelling, "delete", "", false, kCmdMotion, kParamDelete, nullptr},
    {"cli", kAllActions, kVerbSpelling, "open", "", false, kCmdMotion, kParamUp, nullptr},
    {"cli", kAllActions, kVerbSpelling, "goto", "101", false, 0, 0, "a position is 0 to 100"},
    {"cli", kAllActions, kVerbSpelling, "goto", "-1", false, 0, 0, "a position is 0 to 100"},
    {"cli", kAllActions, kVerbSpelling, "goto", "4x", false, 0, 0, "a position is 0 to 100"},
    {"cli", kAllActions, kVerbSpelling, "goto", "40.5", false, 0, 0, "a position is 0 to 100"},
    {"cli", kAllActions, kVerbSpelling, "goto", "", false, 0, 0, "a position is 0 to 100"},
    {"cli", kAllActions, kVerbSpelling, "limit", "0", false, 0, 0, "limit points are 1 to 4"},
    {"cli", kAllActions, kVerbSpelling, "limit", "5", false, 0, 0, "limit points are 1 to 4"},
    {"cli", kAllActions, kVerbSpelling, "UP", "", false, 0, 0,
     "expected open, close, stop, position, limit, learn or delete"},
    // Standard input: no pairing changes from a stream.
    {"stdin", kStdin, kVerbSpelling, "up", "", false, kCmdMotion, kParamUp, nullptr},
    {"stdin", kStdin, kVerbSpelling, "learn", "", false, 0, 0,
     "expected open, close, stop, position or limit"},
    {"stdin", kStdin, kVerbSpelling, "delete", "", false, 0, 0,
     "expected open, close, stop, position or limit"},
    // MQTT's set topic: OPEN, CLOSE, STOP in any case; the motor's invert swaps open and close.
    {"mqtt", kMotionActions, kPayloadSpelling, "OPEN", "", false, kCmdMotion, kParamUp, nullptr},
    {"mqtt", kMotionActions, kPayloadSpelling, "Close", "", false, kCmdMotion, kParamDown, nullptr},
    {"mqtt", kMotionActions, kPayloadSpelling, "stop", "", false, kCmdMotion, kParamStop, nullptr},
    {"mqtt", kMotionActions, kPayloadSpelling, "OPEN", "", true, kCmdMotion, kParamDown, nullptr},
    {"mqtt", kMotionActions, kPayloadSpelling, "CLOSE", "", true, kCmdMotion, kParamUp, nullptr},
    {"mqtt", kMotionActions, kPayloadSpelling, "UP", "", false, 0, 0,
     "expected open, close or stop"},
    {"mqtt", kMotionActions, kPayloadSpelling, "LEARN", "", false, 0, 0,
     "expected open, close or stop"},
    {"mqtt", kMotionActions, kPayloadSpelling, "", "", false, 0, 0, "expected open, close or stop"},
    // The page: the canonical words, exactly; a position is the motor's own, inverted or not.
    {"page", kRunActions, kPage, "close", "", false, kCmdMotion, kParamDown, nullptr},
    {"page", kRunActions, kPage, "position", "30", true, kCmdGoToPosition, 30, nullptr},
    {"page", kRunActions, kPage, "limit", "2", true, kCmdMotion, 2, nullptr},
    {"page", kRunActions, kPage, "CLOSE", "", false, 0, 0,
     "expected open, close, stop, position or limit"},
    {"page", kRunActions, kPage, "down", "", false, 0, 0,
     "expected open, close, stop, position or limit"},
    {"page", kRunActions, kPage, "learn", "", false, 0, 0,
     "expected open, close, stop, position or limit"},
};

TEST(MotorCommand, EveryFaceSpellsItsWordsAndRefusesTheRestWithOneTextPerFault) {
  for (const Row& row : kRows) {
    SCOPED_TRACE(std::string(row.face) + ": \"" + row.word + "\" \"" + row.value + "\"" +
                 (row.invert ? " inverted" : ""));
    std::string why;
    const std::optional<MotorCommand> command =
        ParseCommand(row.word, row.value, row.allowed, row.spelling, &why);
    if (row.error) {
      EXPECT_FALSE(command);
      EXPECT_EQ(why, row.error);
      continue;
    }
    ASSERT_TRUE(command) << why;
    const auto [code, parameter] = command->Frame(row.invert);
    EXPECT_EQ(code, row.command);
    EXPECT_EQ(parameter, row.parameter);
  }
}

// A frame is read back as the command that makes it, for every command there is, as a motor
// mounted either way hears it: the invert that made the frame is the one that reads it. Bytes
// no command makes are no command.
TEST(MotorCommand, AFramesBytesAreReadBackAsTheCommandThatMakesThem) {
  std::vector<MotorCommand> all = {
      {Action::Open}, {Action::Close}, {Action::Stop}, {Action::Learn}, {Action::Delete}};
  for (int p : {0, 1, 55, 100}) all.push_back({Action::Position, p});
  for (int n = 1; n <= 4; ++n) all.push_back({Action::Limit, n});
  for (const bool invert : {false, true}) {
    for (const MotorCommand& c : all) {
      SCOPED_TRACE(c.Text() + (invert ? " inverted" : ""));
      const auto [code, parameter] = c.Frame(invert);
      EXPECT_EQ(CommandOfFrame(code, parameter, invert), c);
      EXPECT_EQ(c.Mounted(invert).Mounted(invert), c);
      // Open and close alone change sides; a position is the motor's own.
      const bool swaps = invert && (c.action == Action::Open || c.action == Action::Close);
      EXPECT_EQ(c.Mounted(invert) == c, !swaps);
    }
  }
  // What an inverted motor hears in a plain frame: up closes it.
  const auto [up, upParameter] = MotorCommand{Action::Open}.Frame();
  EXPECT_EQ(CommandOfFrame(up, upParameter, true), MotorCommand{Action::Close});
  EXPECT_EQ(CommandOfFrame(kCmdStatusQuery, 0), std::nullopt);
  EXPECT_EQ(CommandOfFrame(kCmdGoToPosition, 101), std::nullopt);
  EXPECT_EQ(CommandOfFrame(kCmdMotion, 5), std::nullopt);
  EXPECT_EQ(CommandOfFrame(kCmdMotion, 0), std::nullopt);
  EXPECT_EQ(CommandOfFrame(0x42, 0), std::nullopt);
}

TEST(MotorCommand, DirectionFollowsTheMountingAndTextNamesTheCommand) {
  const MotorCommand open{Action::Open}, close{Action::Close}, go{Action::Position, 40};
  EXPECT_EQ(open.Towards(false), -1);  // towards 0 %
  EXPECT_EQ(open.Towards(true), +1);
  EXPECT_EQ(close.Towards(false), +1);
  EXPECT_EQ(close.Towards(true), -1);
  EXPECT_EQ(go.Towards(false), 0);  // depends on where the motor is
  EXPECT_EQ(OpenEnd(false), 0);
  EXPECT_EQ(OpenEnd(true), 100);
  EXPECT_EQ(go.Text(), "position 40");
  EXPECT_EQ((MotorCommand{Action::Limit, 3}.Text()), "limit 3");
  EXPECT_EQ(open.Text(), "open");
}

}  // namespace
}  // namespace ravlo::link
