// The controller state's start values.
#include <gtest/gtest.h>

#include "protocol/controller_state.h"

namespace ravlo {
namespace {

// Checks the controller state field by field after SetStartValues(), then checks that
// ControllerState() hands out one shared object. The first test fills a local state and leaves
// that shared one alone.
TEST(ControllerState, StartValues) {
  TControllerState s;
  s.SetStartValues();
  EXPECT_FALSE(s.PortReady);
  EXPECT_EQ(s.ReceiverId, 0);
  EXPECT_EQ(s.CurrentSlot, 1);
  EXPECT_EQ(s.ChannelMasks[0], 0x0000);
  EXPECT_EQ(s.ChannelMasks[1], 0x0000);  // Group starts with no channels
  for (int slot = 2; slot <= 100; ++slot) EXPECT_EQ(s.ChannelMasks[size_t(slot)], 0x0001) << slot;
  EXPECT_EQ(s.MsgSelectId, "    Please Select ID !    ");
  EXPECT_EQ(s.MsgSelectChannel, "    Please Select Channel !    ");
  EXPECT_EQ(s.MsgSelectPort, "    Please Select CommPort !    ");
  EXPECT_EQ(s.GroupText, "Group");
  EXPECT_EQ(s.Frame.bytes, (std::array<uint8_t, 7>{0x9A, 0x00, 0x00, 0x00, 0x0A, 0xCC, 0xC6}));
  // The check byte is the XOR of bytes 1 to 5, without the 0x9A header: 0x0A ^ 0xCC = 0xC6.
  EXPECT_EQ(s.Frame.ComputeCheck(), s.Frame[6]);
  EXPECT_FALSE(s.CommandPending || s.ReplySeen || s.Tracking || s.Dragging);
  EXPECT_EQ(s.StatusByte + s.RepeatCount + s.ReplyWatchdog + s.SettleCount + s.DragAnchorX, 0);
}

TEST(ControllerState, OneInstanceForTheProgram) {
  TControllerState& a = ControllerState();
  a.ReceiverId = 42;
  EXPECT_EQ(&ControllerState(), &a);
  EXPECT_EQ(ControllerState().ReceiverId, 42);
  // The object lives on after this test, so later users must find ID 0 again.
  a.ReceiverId = 0;
}

}  // namespace
}  // namespace ravlo
