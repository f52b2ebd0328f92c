// The protocol handlers on a real pseudo-terminal: the port chosen by name through the port
// table, frames read back at the far end, replies written there.
#include <gtest/gtest.h>

#include "codec/status_reply.h"
#include "protocol/error_report.h"
#include "protocol/port_selection.h"
#include "tests/protocol/panel_fixture.h"
#include "tests/support/pty.h"

namespace ravlo::testing {
namespace {

struct PtyPanel {
  PtyPair pty;
  ScopedPortTable table;
  ManualClock clock;
  FakeControls controls;
  TControllerState state;
  std::vector<std::string> dialogs;
  TComm comm{
      clock, createSystemSerialPlatform(),
      CommHooks{[this](const std::string& text) { dialogs.push_back(text); }, [] {}, {}, {}}};
  PanelContext ctx{state, comm, controls, nullptr};
  std::unique_ptr<Timer> timer1;

  PtyPanel() {
    table.link("COM21", pty.slavePath());
    state.SetStartValues();
    controls.SetText(ControlId::ComboBox1, state.GroupText);
    controls.SetItems(ControlId::ComboBox2, {"COM21", "COM22"});
    comm.OnReceiveData = [this](TComm&) { Comm1ReceiveData(ctx); };
    timer1 = clock.createTimer([this] { Timer1Timer(ctx); });
    timer1->setInterval(kTickIntervalMs);
    timer1->setEnabled(true);
    ctx.timer1 = timer1.get();
  }
  void Choose(int index) {
    controls.SetItemIndex(ControlId::ComboBox2, index);
    RunHandler(controls, [this] { ComboBox2Change(ctx); });
  }
};

TEST(PtyLine, CommandAndQueriesGoOutAndRepliesComeBack) {
  PtyPanel p;
  p.Choose(0);
  ASSERT_TRUE(p.comm.PortOpen());
  ASSERT_TRUE(p.state.PortReady);
  const termios t = p.pty.slaveSettings();
  EXPECT_EQ(cfgetospeed(&t), B2400);
  EXPECT_EQ(t.c_cflag & CSIZE, tcflag_t(CS8));
  EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | CRTSCTS), tcflag_t(0));

  p.state.ReceiverId = 5;
  p.state.CurrentSlot = SlotOf(5);
  p.controls.SetText(ControlId::ComboBox1, "5");
  ASSERT_TRUE(CommandGate(p.ctx));
  QueueCommand(p.state, kCmdMotion, kParamUp);
  p.clock.advance(3 * kTickIntervalMs);
  const Bytes up{0x9A, 0x05, 0x01, 0x00, 0x0A, 0xDD, 0xD3};
  const Bytes query{0x9A, 0x05, 0x01, 0x00, 0xCC, 0x00, 0xC8};
  Bytes expected = up;
  expected.insert(expected.end(), up.begin(), up.end());
  expected.insert(expected.end(), query.begin(), query.end());
  EXPECT_EQ(p.pty.read(21), expected);

  // The transmitter answers; the reply is cut 10 + 1 on the wire.
  const auto r = MakeReply(50, 0x0A);
  ASSERT_TRUE(p.pty.write(Bytes(r.begin(), r.end())));
  ASSERT_TRUE(p.pty.waitForSlaveInput(10));
  p.comm.PollPort();
  EXPECT_FALSE(p.state.ReplySeen);
  ASSERT_TRUE(p.pty.write({0x00}));
  ASSERT_TRUE(p.pty.waitForSlaveInput(11));
  p.comm.PollPort();
  EXPECT_TRUE(p.state.ReplySeen);
  EXPECT_EQ(p.state.StatusByte, 0x0A);
  EXPECT_EQ(p.controls.Left(ControlId::Image_Place_zhi_zhen), 439);
  EXPECT_EQ(p.controls.Text(ControlId::Edit4), " 50 %");
  EXPECT_TRUE(p.controls.Visible(ControlId::ImageSelectXWD2));

  // The replies stop. The next tick takes note of this one; the sixth after it without a
  // reply hides the display again.
  p.clock.advance(6 * kTickIntervalMs);
  EXPECT_TRUE(p.controls.Visible(ControlId::Image_Place_zhi_zhen));
  p.clock.advance(kTickIntervalMs);
  EXPECT_FALSE(p.controls.Visible(ControlId::Image_Place_zhi_zhen));
  EXPECT_EQ(p.state.StatusByte, 0);
  EXPECT_TRUE(p.dialogs.empty());
}

TEST(PtyLine, ChoosingAPortThatIsNotThereReportsTheError) {
  PtyPanel p;
  p.Choose(0);
  p.Choose(1);  // COM22 is not in the table
  EXPECT_EQ(p.controls.errorReports, std::vector<std::string>{"Error opening serial port."});
  EXPECT_FALSE(p.comm.PortOpen());
  p.clock.advance(4 * kTickIntervalMs);
  EXPECT_TRUE(p.pty.read(1, 0).empty());  // the writes would be there already
}

}  // namespace
}  // namespace ravlo::testing
