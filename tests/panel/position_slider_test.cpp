// The position slider: where a press or a drag puts the pointer and what its release queues.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "panel/position_slider.h"
#include "tests/panel/panel_rig.h"

namespace ravlo::testing {
namespace {

using C = ControlId;

// A fresh rig has it at 339. The expected percentages are half the distance from there, rounded
// down, apart from the top end.
int PointerLeft(const PanelRig& rig) {
  return rig.controls.Left(C::Image_Place_zhi_zhen);
}

// Drags the pointer from where it stands to the left edge target, in small steps.
void DragPointerTo(PanelRig& rig, int target) {
  // Mouse x is relative to the pointer, which moves along, so each move counts from the same
  // anchor and shifts the pointer by step.
  const int anchor = 7;
  rig.Press(C::Image_Place_zhi_zhen, anchor);
  // The target must lie from 340 to 539 or be where the pointer stands: moves outside are dropped
  // and this loop would never end. The caller sends the release.
  while (PointerLeft(rig) != target) {
    const int step = std::clamp(target - PointerLeft(rig), -5, 5);
    rig.Move(C::Image_Place_zhi_zhen, anchor + step, true);
  }
}

TEST(PositionSlider, ReleasesQueueTheGoToPositionOfThePointer) {
  struct Row {
    const char* name;
    std::function<void(PanelRig&)> gesture;
    int left;         // pointer's left edge after the gesture
    uint8_t percent;  // queued parameter
  };
  auto onTrack = [](int x) {
    return [x](PanelRig& r) {
      r.Press(C::Image_Place, x);
      r.Release(C::Image_Place);
    };
  };
  auto onBar = [](int x) {
    return [x](PanelRig& r) {
      // Widens the bar so that presses at x 199 and x 209 lie on it.
      r.controls.SetWidth(C::Image_Place_en, 210);
      r.Press(C::Image_Place_en, x);
      r.Release(C::Image_Place_en);
    };
  };
  auto dragTo = [](int left) {
    return [left](PanelRig& r) {
      DragPointerTo(r, left);
      r.Release(C::Image_Place_zhi_zhen);
    };
  };
  // A track or bar press puts the pointer at 339 + x, at most 539. Drag to 400 gives (400 - 339) /
  // 2 = 30. Near the top a drag or track press reaches 100 early: 537 is 198 / 2 = 99 but queues
  // 100. The bar does not, so its x 199 stays 99.
  const Row rows[] = {
      {"track x 1", onTrack(1), 340, 0},
      {"track x 199", onTrack(199), 538, 100},
      {"track x 100", onTrack(100), 439, 50},
      {"track x 201", onTrack(201), 539, 100},
      {"bar x 199, no clamp", onBar(199), 538, 99},
      {"bar x 4", onBar(4), 343, 2},
      {"bar x 2, no clamp", onBar(2), 341, 1},
      {"bar x 209", onBar(209), 539, 100},
      {"drag to 400", dragTo(400), 400, 30},
      {"drag to 536", dragTo(536), 536, 98},
      {"drag to 537", dragTo(537), 537, 100},
      {"drag to 538", dragTo(538), 538, 100},
      {"drag to 539", dragTo(539), 539, 100},
      {"drag to 340", dragTo(340), 340, 0},
      {"logo click with the pointer at 339",
       [](PanelRig& r) {
         // Unlike a track press, the logo does not send the pointer to x, so it stays at 339.
         r.Press(C::Image_logo, 120);
         r.events.Click(C::Image_logo);
         r.Release(C::Image_logo);
       },
       339, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PanelRig rig;  // no port: no gate, no message
    row.gesture(rig);
    EXPECT_EQ(PointerLeft(rig), row.left);
    EXPECT_TRUE(rig.state.CommandPending);
    EXPECT_EQ(rig.state.Frame[4], kCmdGoToPosition);
    EXPECT_EQ(rig.state.Frame[5], row.percent);
    // Tracking outlasts the release, while Dragging ends with it.
    EXPECT_TRUE(rig.state.Tracking);
    EXPECT_FALSE(rig.state.Dragging);
    EXPECT_TRUE(rig.controls.messages.empty());
  }
}

TEST(PositionSlider, DragMovesPastEitherEndAreDroppedNotCut) {
  PanelRig rig;
  DragPointerTo(rig, 530);
  rig.Move(C::Image_Place_zhi_zhen, 7 + 20, true);  // would be 550
  EXPECT_EQ(PointerLeft(rig), 530);
  rig.Release(C::Image_Place_zhi_zhen);
  EXPECT_EQ(rig.state.Frame[5], 95);

  DragPointerTo(rig, 345);
  // The pointer starts at 339, yet a move can't bring it back there: 340 is the lowest a drag
  // reaches.
  rig.Move(C::Image_Place_zhi_zhen, 7 - 6, true);  // would be 339
  EXPECT_EQ(PointerLeft(rig), 345);
}

TEST(PositionSlider, DragNeedsTheLeftButtonAMoveAndTracking) {
  PanelRig rig;
  rig.Press(C::Image_Place_zhi_zhen, 7);
  rig.Move(C::Image_Place_zhi_zhen, 17, false);  // right button only
  EXPECT_EQ(PointerLeft(rig), 339);
  rig.Move(C::Image_Place_zhi_zhen, 7, true);  // no movement
  EXPECT_EQ(PointerLeft(rig), 339);
  rig.state.Tracking = false;  // ended by a reply or a motion button
  rig.Move(C::Image_Place_zhi_zhen, 17, true);
  EXPECT_EQ(PointerLeft(rig), 339);
  rig.Release(C::Image_Place_zhi_zhen);
  EXPECT_FALSE(rig.state.CommandPending);  // release without tracking does nothing
}

TEST(PositionSlider, LogoShiftsAddUpSinceTheLogoDoesNotMove) {
  PanelRig rig;
  rig.Press(C::Image_logo, 100);
  rig.Move(C::Image_logo, 110, true);
  rig.Move(C::Image_logo, 115, true);
  // Both shifts count from the press at 100: 10, then 15 on top of it, not 5.
  EXPECT_EQ(PointerLeft(rig), 339 + 10 + 15);
}

TEST(PositionSlider, TheTrackHasNoDragOfItsOwn) {
  PanelRig rig;
  rig.Press(C::Image_Place, 50);
  rig.Move(C::Image_Place, 120, true);
  rig.Release(C::Image_Place);
  // This is 339 + 50; following the move would give 459.
  EXPECT_EQ(PointerLeft(rig), 389);
  EXPECT_EQ(rig.state.Frame[5], 25);
}

TEST(PositionSlider, ReceiverWithChannel9At50PercentAndAReleaseWithNoPortWaits) {
  PanelRig rig;
  rig.ChooseId(12);
  rig.PressAndRelease(Label_ch(9));
  // Channel 1 is on from the start, so this turns it off: 0x0101 becomes 0x0100, sent as 00 01.
  rig.PressAndRelease(Label_ch(1));
  rig.Press(C::Image_Place, 100);
  rig.Release(C::Image_Place);
  // Ticks without a port must not use up sends: two pass here, and both copies still go out after
  // OpenPort.
  EXPECT_TRUE(rig.Tick().empty());
  EXPECT_TRUE(rig.Tick().empty());
  rig.OpenPort();
  const Bytes frame{0x9A, 0x0C, 0x00, 0x01, 0xDD, 0x32, 0xE2};
  EXPECT_EQ(rig.Tick(), frame);
  EXPECT_EQ(rig.Tick(), frame);
  EXPECT_TRUE(rig.controls.messages.empty());
  EXPECT_TRUE(rig.commDialogs.empty());
}

}  // namespace
}  // namespace ravlo::testing
