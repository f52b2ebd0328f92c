// The application's error report for exceptions that leave a handler.
#include <gtest/gtest.h>

#include "protocol/error_report.h"
#include "serial/tcomm.h"
#include "tests/support/fake_controls.h"

namespace ravlo::testing {
namespace {

// Runs handlers under RunHandler and checks what the user is told when one throws: the exception's
// message, finished by ErrorReportText, lands in the controls' report list. The two table tests
// cover the text rule and the title made from a program's file name, without any controls.
TEST(ErrorReportText, FullStopOnlyAfterACharacterThatSortsAfterIt) {
  const std::pair<std::string, std::string> rows[] = {
      {"Error opening serial port", "Error opening serial port."},
      {"Cannot setup comm buffer", "Cannot setup comm buffer."},
      {"COM Port is not opened yet!", "COM Port is not opened yet!"},
      {"Done.", "Done."},
      {"Value 5", "Value 5."},
      {"path/", "path/."},  // '/' sorts after '.'
      {"a-", "a-"},         // '-' sorts before it
      {"trailing ", "trailing "},
      {"", ""},
      {"caf\xC3\xA9", "caf\xC3\xA9."},  // bytes above 0x7F sort after '.'
  };
  for (const auto& [message, shown] : rows) EXPECT_EQ(ErrorReportText(message), shown) << message;
}

TEST(ApplicationTitle, NameUpToTheFirstDotWithLaterLettersLowered) {
  // Neither the directory nor the text from the first dot survives: RAVLO.v2.bin gives Ravlo. The
  // first letter keeps its case, so ravlo-motor stays as it is.
  const std::pair<const char*, const char*> rows[] = {
      {"Ravlo_Motor_Control.exe", "Ravlo_motor_control"},
      {"Ravlo_Motor_Control", "Ravlo_motor_control"},
      {"C:\\Tools\\Ravlo_Motor_Control.exe", "Ravlo_motor_control"},
      {"/usr/local/bin/RAVLO.v2.bin", "Ravlo"},
      {"ravlo-motor", "ravlo-motor"},
  };
  for (const auto& [file, title] : rows) EXPECT_EQ(ApplicationTitle(file), title) << file;
}

TEST(RunHandler, EscapingExceptionIsReportedAndTheProgramGoesOn) {
  FakeControls controls;
  int ran = 0;
  RunHandler(controls, [&] {
    ++ran;
    throw ECommError("Error opening serial port");
  });
  RunHandler(controls, [&] { ++ran; });
  // An int carries no message, yet it counts as the second report. This handler leaves ran alone,
  // so two is the full count of the others.
  RunHandler(controls, [] { throw 42; });
  EXPECT_EQ(ran, 2);
  ASSERT_EQ(controls.errorReports.size(), 2u);
  EXPECT_EQ(controls.errorReports[0], "Error opening serial port.");
  EXPECT_TRUE(controls.messages.empty());
}

}  // namespace
}  // namespace ravlo::testing
