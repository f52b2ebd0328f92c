// The event wiring: which control's event reaches which handler, the chrome actions, and
// exceptions ending in the error report.
#include <gtest/gtest.h>

#include "tests/panel/panel_rig.h"

namespace ravlo::testing {
namespace {

using C = ControlId;

// Records each chrome action as a word, so that a test can check which ones ran and in what order.
// The lambdas hold this, so the log has to outlive the rig that calls them: the tests declare it
// first, and it is destroyed last.
struct ChromeLog {
  std::vector<std::string> calls;
  ChromeActions Actions() {
    return {[this] { calls.push_back("move"); }, [this] { calls.push_back("manual"); },
            [this] { calls.push_back("minimise"); }, [this] { calls.push_back("close"); }};
  }
};

TEST(FormEvents, AnyButtonOnTheBackgroundMovesTheWindowButNotOnLabelsOrPictures) {
  ChromeLog log;
  PanelRig rig(log.Actions());
  for (MouseButton b : {MouseButton::Left, MouseButton::Right, MouseButton::Middle})
    rig.Press(rig.controls.TopmostAt(300, 300), 0, b);
  EXPECT_EQ(log.calls, (std::vector<std::string>{"move", "move", "move"}));
  log.calls.clear();
  // The points lie on controls above the background, such as Help at (525, 8) and channel 1 at
  // (60, 210).
  for (auto [x, y] : {std::pair{525, 8}, {100, 170}, {100, 30}, {60, 210}})
    rig.Press(rig.controls.TopmostAt(x, y));
  EXPECT_TRUE(log.calls.empty());
}

TEST(FormEvents, ChromeClicksCallTheirAction) {
  ChromeLog log;
  PanelRig rig(log.Actions());
  rig.Move(C::Label_help);
  rig.events.Click(C::Label_help);
  EXPECT_FALSE(rig.controls.Visible(C::Image_help_en));
  rig.Move(C::Label_min);
  rig.events.Click(C::Label_min);
  EXPECT_FALSE(rig.controls.Visible(C::Image_min_en));
  rig.events.Click(C::Label_switch);
  rig.PressAndRelease(C::Label_help);  // press and release alone are no click
  // A second "manual" would mean that the press and release had counted as a click.
  EXPECT_EQ(log.calls, (std::vector<std::string>{"manual", "minimise", "close"}));
}

TEST(FormEvents, ControlsWithoutAHandlerLetEventsPass) {
  PanelRig rig;
  rig.OpenPort();
  // Taken once the port is open, so that changes made by opening it do not count.
  const int before = rig.controls.changes;
  for (ControlId id : {C::Image_shang_en, C::Label6, C::Label9, ImageCH(3), C::Edit4}) {
    rig.Press(id);
    rig.Move(id);
    rig.Release(id);
    rig.events.Click(id);
  }
  EXPECT_EQ(rig.controls.changes, before);
  EXPECT_FALSE(rig.state.CommandPending);
}

TEST(FormEvents, WorksWithoutChromeActions) {
  PanelRig rig;
  // An exception from calling a missing action would show up in errorReports.
  rig.Press(C::Image_bei_jing);
  rig.events.Click(C::Label_switch);
  EXPECT_TRUE(rig.controls.errorReports.empty());
}

TEST(FormEvents, AnExceptionLeavingAHandlerEndsInTheErrorReport) {
  PanelRig rig;
  // Leaves slot 5 behind, so the ID 0 and slot 1 checked below come from choosing "Group", not
  // from start-up.
  rig.ChooseId(4);
  // Editing "Group" with Backspace.
  rig.ChooseId(0);
  rig.TypeId("Grou");
  EXPECT_EQ(rig.controls.errorReports,
            std::vector<std::string>{"'Grou' is not a valid integer value."});
  // The failed conversion leaves the last good choice in force.
  EXPECT_EQ(rig.state.ReceiverId, 0);
  EXPECT_EQ(rig.state.CurrentSlot, 1);
  // And the program goes on.
  rig.ChooseId(8);
  EXPECT_EQ(rig.state.CurrentSlot, 9);
}

}  // namespace
}  // namespace ravlo::testing
