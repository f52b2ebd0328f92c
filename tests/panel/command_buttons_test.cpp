// The command buttons through the window's event wiring: the gate, the queued command, the
// frames on the line, the channel selection and the pressed look.
#include <gtest/gtest.h>

#include <functional>

#include "protocol/status_replies.h"
#include "tests/panel/panel_rig.h"
#include "ui/control_table.h"

namespace ravlo::testing {
namespace {

using C = ControlId;

// Frames built here come from MakeFrame, so comparing with them checks ID, mask, command and
// parameter but does not pin the byte layout. The tests that spell out all seven bytes do that.
Bytes Frame(uint8_t id, uint16_t mask, uint8_t command, uint8_t parameter) {
  const TCommandFrame f = MakeFrame(id, mask, command, parameter);
  return Bytes(f.bytes.begin(), f.bytes.end());
}

struct CommandButtonCase {
  const char* name;
  ControlId label;
  uint8_t parameter;
};

const CommandButtonCase kCommandButtons[] = {
    {"Up", C::Label_shang, 0xDD},       {"Stop", C::Label_ting, 0xCC},
    {"Down", C::Label_xia, 0xEE},       {"Learn", C::Label_dui_ma, 0xAA},
    {"Delete", C::Label_shan_ma, 0xA6}, {"LimitPoint3", C::Label_XWD3, 0x03},
};

// The first row fails on both port and ID and expects the port message, which fixes the order of
// those two checks. Each later refusal breaks just one condition.
struct GateCase {
  const char* name;
  std::function<void(PanelRig&)> setup;
  const char* expectedMessage;  // nullptr: passes and queues
};

const GateCase kGateCases[] = {
    {"NoPortBeatsEmptyIdBox", [](PanelRig& r) { r.TypeId(""); }, kMsgSelectPort},
    {"PortOpenButNotReady",
     [](PanelRig& r) {
       r.OpenPort();
       r.state.PortReady = false;
     },
     kMsgSelectPort},
    {"EmptyIdBox",
     [](PanelRig& r) {
       r.OpenPort();
       r.TypeId("");
     },
     kMsgSelectId},
    {"ReceiverWithNoChannel",
     [](PanelRig& r) {
       r.OpenPort();
       r.ChooseId(5);
       // CurrentMask refers to the slot that ChooseId made current, so the ID has to be chosen
       // first. Receiver 5 starts with channel 1 on and would otherwise pass.
       r.state.CurrentMask() = 0;
     },
     kMsgSelectChannel},
    {"GroupPassesWithNoChannel", [](PanelRig& r) { r.OpenPort(); }, nullptr},
    {"ReceiverWithChannel",
     [](PanelRig& r) {
       r.OpenPort();
       r.ChooseId(5);
     },
     nullptr},
};

TEST(CommandGate, EveryCommandButtonChecksInOrderAndQueuesOnlyWhenAllPass) {
  for (const CommandButtonCase& button : kCommandButtons) {
    for (const GateCase& gate : kGateCases) {
      SCOPED_TRACE(std::string(button.name) + " / " + gate.name);
      PanelRig rig;
      // A limit point button ignores a press while its bit is clear, with neither message nor
      // command, so LimitPoint3 would fail its rows without this. Point n has bit 1 << (n + 1): 3
      // gives 0x10.
      rig.state.StatusByte = 0x10;  // limit point 3 stored
      gate.setup(rig);
      const TCommandFrame before = rig.state.Frame;
      rig.PressAndRelease(button.label);
      if (gate.expectedMessage) {
        EXPECT_EQ(rig.controls.messages, std::vector<std::string>{gate.expectedMessage});
        EXPECT_FALSE(rig.state.CommandPending);
        EXPECT_EQ(rig.state.Frame.bytes, before.bytes);
      } else {
        EXPECT_TRUE(rig.controls.messages.empty());
        EXPECT_TRUE(rig.state.CommandPending);
        EXPECT_EQ(rig.state.Frame[4], 0x0A);
        EXPECT_EQ(rig.state.Frame[5], button.parameter);
      }
    }
  }
}

TEST(CommandGate, AnyMouseButtonActs) {
  for (MouseButton mb : {MouseButton::Right, MouseButton::Middle}) {
    PanelRig rig;
    rig.OpenPort();
    rig.Press(C::Label_ting, 0, mb);
    rig.Release(C::Label_ting, mb);
    EXPECT_TRUE(rig.state.CommandPending);
    EXPECT_EQ(rig.state.Frame[5], kParamStop);
  }
}

// A queued command goes out on two ticks, after which the ticks go back to the query, command 0xCC
// with parameter 0.
TEST(MotionCommands, UpForReceiver5GoesOutTwiceOnConsecutiveTicksThenQueriesResume) {
  PanelRig rig;
  rig.OpenPort();
  rig.ChooseId(5);
  rig.PressAndRelease(C::Label_shang);
  // After the leading 0x9A come ID 5, mask 0x0001 with its low byte first, command and parameter,
  // then the XOR of those five bytes: 05 ^ 01 ^ 00 ^ 0A ^ DD = D3.
  const Bytes up{0x9A, 0x05, 0x01, 0x00, 0x0A, 0xDD, 0xD3};
  EXPECT_EQ(rig.Tick(), up);
  EXPECT_EQ(rig.Tick(), up);
  const Bytes query{0x9A, 0x05, 0x01, 0x00, 0xCC, 0x00, 0xC8};
  EXPECT_EQ(rig.Tick(), query);
  EXPECT_EQ(rig.Tick(), query);
}

// There is one frame to fill, not a list: Stop overwrites Up before it was sent and has both sends
// ahead of it.
TEST(MotionCommands, UpThenStopBeforeATickSendsOnlyStopTwice) {
  PanelRig rig;
  rig.OpenPort();
  rig.ChooseId(5);
  rig.PressAndRelease(C::Label_shang);
  rig.PressAndRelease(C::Label_ting);
  const Bytes stop = Frame(5, 0x0001, 0x0A, 0xCC);
  EXPECT_EQ(rig.Tick(), stop);
  EXPECT_EQ(rig.Tick(), stop);
  EXPECT_EQ(rig.Tick(), Frame(5, 0x0001, 0xCC, 0x00));
}

// A new press replaces the frame but does not restart the count of sends. Up has used the first,
// so Stop gets the one that is left and the pending flag drops after it.
TEST(MotionCommands, StopAfterTheFirstSendOfUpGoesOutOnce) {
  PanelRig rig;
  rig.OpenPort();
  rig.ChooseId(5);
  rig.PressAndRelease(C::Label_shang);
  EXPECT_EQ(rig.Tick(), Frame(5, 0x0001, 0x0A, 0xDD));
  rig.PressAndRelease(C::Label_ting);
  EXPECT_EQ(rig.Tick(), Frame(5, 0x0001, 0x0A, 0xCC));
  EXPECT_FALSE(rig.state.CommandPending);
  EXPECT_EQ(rig.Tick(), Frame(5, 0x0001, 0xCC, 0x00));
}

TEST(MotionCommands, GroupWithNoChannelsPassesAndNoQueryFollows) {
  PanelRig rig;
  rig.OpenPort();
  rig.PressAndRelease(C::Label_shang);
  // Group is ID 0 and its mask starts at 0, so the checksum is just 0A ^ DD = D7.
  const Bytes up{0x9A, 0x00, 0x00, 0x00, 0x0A, 0xDD, 0xD7};
  EXPECT_EQ(rig.Tick(), up);
  EXPECT_EQ(rig.Tick(), up);
  EXPECT_TRUE(rig.Tick().empty());
}

TEST(MotionCommands, OnlyMotionEndsASliderHold) {
  struct Row {
    ControlId label;
    bool endsHold;
  };
  for (Row row :
       {Row{C::Label_shang, true}, Row{C::Label_ting, true}, Row{C::Label_xia, true},
        Row{C::Label_dui_ma, false}, Row{C::Label_shan_ma, false}, Row{C::Label_XWD1, false}}) {
    SCOPED_TRACE(ControlName(row.label));
    PanelRig rig;
    rig.OpenPort();
    rig.state.StatusByte = 0x04;
    rig.state.Tracking = rig.state.Dragging = true;
    rig.PressAndRelease(row.label);
    // A refused press would leave both flags set, and the rows with endsHold false would pass for
    // nothing, so the test stops here first.
    ASSERT_TRUE(rig.state.CommandPending);
    EXPECT_EQ(rig.state.Tracking, !row.endsHold);
    EXPECT_EQ(rig.state.Dragging, !row.endsHold);
  }
}

TEST(Channels, EachIdKeepsItsOwnMaskAndFramesCarryIt) {
  PanelRig rig;
  rig.OpenPort();
  rig.ChooseId(5);
  rig.PressAndRelease(Label_ch(2));
  rig.PressAndRelease(Label_ch(3));
  rig.ChooseId(7);
  // A receiver's mask starts with channel 1 on. The toggles made for receiver 5 must not show
  // here.
  EXPECT_EQ(rig.state.CurrentMask(), 0x0001);
  rig.PressAndRelease(Label_ch(1));  // receiver 7 now has none
  rig.ChooseId(5);
  rig.PressAndRelease(C::Label_shang);
  EXPECT_EQ(rig.Tick(), Frame(5, 0x0007, 0x0A, 0xDD));
  EXPECT_EQ(rig.state.ChannelMasks[SlotOf(7)], 0x0000);
  EXPECT_EQ(rig.state.ChannelMasks[kGroupSlot], 0x0000);
}

TEST(Channels, PressTogglesBitAndPicturesAndTwiceRestoresBoth) {
  PanelRig rig;
  rig.ChooseId(3);
  // These are the two ends of each mask byte: bits 0, 7, 8 and 15. Channel 1 starts on and the
  // others off, so the toggle is tried from both states.
  for (int n : {1, 8, 9, 16}) {
    SCOPED_TRACE(n);
    const TChannelMask bit = TChannelMask(1u << (n - 1));
    const TChannelMask before = rig.state.CurrentMask();
    const bool wasOn = before & bit;
    rig.PressAndRelease(Label_ch(n));
    EXPECT_EQ(rig.state.CurrentMask(), before ^ bit);
    EXPECT_EQ(rig.controls.Visible(ImageSelectCH(n)), !wasOn);
    EXPECT_EQ(rig.controls.Visible(ImageCH(n)), wasOn);
    rig.Press(Label_ch(n), 0, MouseButton::Right);  // any button toggles
    rig.Release(Label_ch(n), MouseButton::Right);
    EXPECT_EQ(rig.state.CurrentMask(), before);
    EXPECT_EQ(rig.controls.Visible(ImageSelectCH(n)), wasOn);
    EXPECT_EQ(rig.controls.Visible(ImageCH(n)), !wasOn);
  }
  EXPECT_TRUE(rig.controls.messages.empty());
}

TEST(Channels, FullRangeChoosesAllUnlessAllAreChosenAndLeavesPicturesAlone) {
  struct Row {
    TChannelMask before, after;
  };
  // One missing channel is enough to count as not all: 0x7FFF lacks channel 16 and becomes 0xFFFF,
  // and only 0xFFFF itself turns to 0.
  for (Row row :
       {Row{0x0000, 0xFFFF}, Row{0x0105, 0xFFFF}, Row{0x7FFF, 0xFFFF}, Row{0xFFFF, 0x0000}}) {
    SCOPED_TRACE(row.before);
    PanelRig rig;  // Group current: it works as for any receiver
    rig.state.CurrentMask() = row.before;
    const int changesBefore = rig.controls.changes;
    // Press and release are kept apart because the release moves the two controls back and would
    // add to the count.
    rig.Press(C::Label_quan_ping);
    EXPECT_EQ(rig.state.CurrentMask(), row.after);
    // Only the pressed look moved: the hover picture and the caption.
    EXPECT_EQ(rig.controls.changes - changesBefore, 2);
    rig.Release(C::Label_quan_ping);
    EXPECT_EQ(rig.state.ChannelMasks[SlotOf(5)], 0x0001);
  }
}

TEST(Channels, EmptyIdBoxRefusesChannelAndFullRange) {
  for (ControlId label : {Label_ch(2), C::Label_quan_ping}) {
    PanelRig rig;
    rig.ChooseId(5);
    // The empty text leaves receiver 5 current, so a wrong toggle would show in the mask checked
    // below. No port is open either, yet the message asks for the ID.
    rig.TypeId("");
    rig.PressAndRelease(label);
    EXPECT_EQ(rig.controls.messages, std::vector<std::string>{kMsgSelectId});
    EXPECT_EQ(rig.state.CurrentMask(), 0x0001);
    EXPECT_FALSE(rig.controls.Visible(ImageSelectCH(2)));
  }
}

TEST(LimitPoints, OnlyAStoredPointTakesAPress) {
  PanelRig rig;
  rig.OpenPort();
  rig.ChooseId(5);
  rig.state.StatusByte = 0x0C;  // points 1 and 2
  const int changesBefore = rig.controls.changes;
  rig.PressAndRelease(C::Label_XWD3);
  EXPECT_FALSE(rig.state.CommandPending);
  EXPECT_EQ(rig.controls.changes, changesBefore);
  EXPECT_TRUE(rig.controls.messages.empty());
  rig.PressAndRelease(C::Label_XWD2);
  EXPECT_EQ(rig.Tick(), Frame(5, 0x0001, 0x0A, 0x02));
}

TEST(LimitPoints, GroupWithNoChannelQueuesPoint4) {
  PanelRig rig;
  rig.OpenPort();
  rig.state.StatusByte = 0x20;
  rig.PressAndRelease(C::Label_XWD4);
  EXPECT_TRUE(rig.controls.messages.empty());
  EXPECT_EQ(rig.Tick(), Frame(0, 0x0000, 0x0A, 0x04));
}

// The pressed look of every button: what moves, by how much, and back on release.
struct PressedLookCase {
  ControlId label;
  std::vector<std::pair<ControlId, std::pair<int, int>>> moved;  // control, (dx, dy)
};

// The table is built at the first call and lives on, so references into it stay valid. The XWD2
// row has to remain the last, because another test takes it with back().
const std::vector<PressedLookCase>& PressedLookCases() {
  static const std::vector<PressedLookCase> cases = {
      {Label_ch(5), {{Label_ch(5), {1, 1}}}},
      {Label_ch(12), {{Label_ch(12), {1, 1}}}},
      {C::Label_quan_ping, {{C::Image_quan_pin_en, {0, 2}}, {C::Label6, {0, 2}}}},
      {C::Label_shang, {{C::Image_shang_en, {0, 2}}}},
      {C::Label_ting, {{C::Image_ting_zhi_en, {0, 2}}}},
      {C::Label_xia, {{C::Image_xia_en, {0, 2}}}},
      {C::Label_dui_ma, {{C::Image_dui_ma_en, {0, 2}}, {C::Label_dui_ma_b, {0, 2}}}},
      {C::Label_shan_ma, {{C::Image_shan_ma_en, {0, 2}}, {C::Label_shan_ma_b, {0, 2}}}},
      {C::Label_XWD2, {{C::Label_XWD2, {1, 1}}, {C::ImageSelectXWD2, {1, 1}}}},
  };
  return cases;
}

// Measures from the position in the control table, not from one noted before the press, so a
// leftover shift shows. times is 1 while pressed and 0 at rest.
void ExpectPressedBy(const PanelRig& rig, const PressedLookCase& c, int times) {
  for (const auto& [id, offset] : c.moved) {
    SCOPED_TRACE(ControlName(id));
    EXPECT_EQ(rig.controls.Left(id), Spec(id).left + times * offset.first);
    EXPECT_EQ(rig.controls.Top(id), Spec(id).top + times * offset.second);
  }
}

// With the gate passing, failing, and failing with the release arriving while the message
// box is still open or never arriving at all: the look is pressed while the box is open and
// at rest after the release, and a late release moves nothing.
TEST(PressedLook, EveryReleaseUndoesExactlyItsPress) {
  enum class Way { Passing, ReleaseAfterBox, ReleaseInsideBox, ReleaseLost };
  for (Way way : {Way::Passing, Way::ReleaseAfterBox, Way::ReleaseInsideBox, Way::ReleaseLost}) {
    for (const PressedLookCase& c : PressedLookCases()) {
      SCOPED_TRACE(std::string(ControlName(c.label)) + " way " + std::to_string(int(way)));
      PanelRig rig;
      rig.state.StatusByte = 0x08;
      // Group needs no channel, so an open port is enough to pass. In the other ways the command
      // buttons refuse for want of a port, the channel and full range buttons for want of an ID.
      if (way == Way::Passing)
        rig.OpenPort();
      else
        rig.TypeId("");  // every button refuses with a message
      bool sawBox = false;
      // Runs inside Press, before it returns, so the pressed look must be in place before the
      // message opens. A release sent from here is nested in the press that it ends.
      rig.controls.whileMessageOpen = [&] {
        sawBox = true;
        ExpectPressedBy(rig, c, 1);
        if (way == Way::ReleaseInsideBox) rig.Release(c.label);
      };
      rig.Press(c.label);
      EXPECT_EQ(sawBox, way != Way::Passing);
      if (way == Way::Passing) ExpectPressedBy(rig, c, 1);
      if (way != Way::ReleaseLost) rig.Release(c.label);
      // In the ReleaseLost way no release has come yet, so the refused press itself must have put
      // the look back once the box closed.
      ExpectPressedBy(rig, c, 0);
      rig.Release(c.label);  // a stray release
      ExpectPressedBy(rig, c, 0);
    }
  }
}

TEST(PressedLook, LimitPointBitChangingWhileHeldLeavesTheButtonInPlace) {
  const PressedLookCase& point2 = PressedLookCases().back();
  {
    SCOPED_TRACE("stored at the press, gone at the release");
    PanelRig rig;
    rig.OpenPort();
    rig.state.StatusByte = 0x08;
    rig.Press(C::Label_XWD2);
    ExpectPressedBy(rig, point2, 1);
    // The release has to undo what the press did, whatever the bit says by then. Going by the new
    // bit would leave the button 1 pixel off each way.
    rig.state.StatusByte = 0;  // the watchdog ran while the button was held
    ShowLimitPointStatus(rig.controls, 0);
    rig.Release(C::Label_XWD2);
    ExpectPressedBy(rig, point2, 0);
  }
  {
    SCOPED_TRACE("not stored at the press, stored at the release");
    PanelRig rig;
    rig.OpenPort();
    // The bit is clear here, so the press is ignored and there is nothing to undo. A release that
    // went by the new bit would shift the button by -1, -1.
    rig.Press(C::Label_XWD2);
    rig.state.StatusByte = 0x08;  // a reply came in while the button was held
    rig.Release(C::Label_XWD2);
    ExpectPressedBy(rig, point2, 0);
    EXPECT_FALSE(rig.state.CommandPending);
  }
}

}  // namespace
}  // namespace ravlo::testing
