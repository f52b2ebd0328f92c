// --version of every program: one line with the one version, exit 0, and for the panel no
// window, so it answers with no display at all.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "protocol/version.h"
#include "tests/support/process/child_process.h"

namespace {

TEST(Version, EveryProgramPrintsTheOneVersionAndEnds) {
  // No display of any kind: a panel that tried to open its window would fail here.
  const std::string savedPlatform =
      std::getenv("QT_QPA_PLATFORM") ? std::getenv("QT_QPA_PLATFORM") : "";
  ::setenv("QT_QPA_PLATFORM", "xcb", 1);
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  struct Case {
    const char* program;
    std::vector<std::string> args;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {RAVLO_PANEL_PROGRAM, {"--version"}, "Ravlo_Motor_Control " RAVLO_VERSION "\n"},
      {RAVLO_PANEL_PROGRAM, {"-x", "--version", "more"}, "Ravlo_Motor_Control " RAVLO_VERSION "\n"},
      {RAVLO_SIM_PROGRAM, {"--version"}, "ravlo-sim " RAVLO_VERSION "\n"},
#ifdef RAVLO_PROGRAM
      {RAVLO_PROGRAM, {"--version"}, "ravlo " RAVLO_VERSION "\n"},
#endif
  };
  for (const Case& c : cases) {
    const ravlo::testing::Result r = ravlo::testing::RunProgram(c.program, c.args);
    EXPECT_EQ(r.code, 0) << c.program << "\n" << r.err;
    EXPECT_EQ(r.out, c.expected) << c.program;
    EXPECT_EQ(r.err, "") << c.program;
  }
  ::setenv("QT_QPA_PLATFORM", savedPlatform.empty() ? "offscreen" : savedPlatform.c_str(), 1);
}

}  // namespace
