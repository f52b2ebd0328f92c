// The lines `ravlo monitor --stdin` takes: a command for a motor, nothing for a comment, or one
// error naming what is wrong; a NUL inside a word is never read as the word's end.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "cli/motor_text.h"

namespace ravlo::cli {
namespace {

using link::Action;

TEST(StdinLines, ACommandNothingOrOneError) {
  struct Taken {
    std::string line;
    link::MotorAddress motor;
    link::MotorCommand command;
  };
  for (const Taken& t : {Taken{"5:1 up", {5, 0x0001}, {Action::Open, 0}},
                         Taken{"12:9 goto 40", {12, 0x0100}, {Action::Position, 40}},
                         Taken{"5:1,2 limit 2", {5, 0x0003}, {Action::Limit, 2}},
                         Taken{"group stop", {0, 0}, {Action::Stop, 0}}}) {
    SCOPED_TRACE(t.line);
    const std::optional<StdinCommand> c = ParseStdinLine(t.line);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->motor, t.motor);
    EXPECT_EQ(c->command, t.command);
  }
  EXPECT_FALSE(ParseStdinLine(""));
  EXPECT_FALSE(ParseStdinLine("# 5:1 up"));

  struct Refused {
    std::string line;
    const char* error;
  };
  using namespace std::string_literals;
  for (const Refused& r :
       {Refused{"5:1 learn", "learn is not taken from standard input; use 'ravlo learn --yes'"},
        Refused{"5:17 up", "--motor 5:17: channel 17 is out of range 1 to 16"},
        Refused{"5:1 goto 101", "goto 101: a position is 0 to 100"},
        Refused{"5:1 fly", "fly: no such command"},
        Refused{"1\0\0002:9 up"s, "receiver ID \"1\\x00\\x002\" may only hold the digits"},
        Refused{"5:1\0x up"s, "channel \"1\\x00x\" may only hold the digits"}}) {
    SCOPED_TRACE(r.line);
    try {
      ParseStdinLine(r.line);
      ADD_FAILURE() << "taken";
    } catch (const UsageError& e) {
      EXPECT_NE(e.text.find(r.error), std::string::npos) << e.text;
    }
  }
}

}  // namespace
}  // namespace ravlo::cli
