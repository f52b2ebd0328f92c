// The panel's serial component, transmit tick and reply handler against the simulator on a
// pseudo-terminal found through the port table. Both clocks are stepped together by hand.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "codec/status_reply.h"
#include "protocol/controller_state.h"
#include "protocol/panel_context.h"
#include "protocol/port_selection.h"
#include "protocol/status_replies.h"
#include "protocol/transmit_tick.h"
#include "serial/port_table.h"
#include "serial/tcomm.h"
#include "sim/port_publication.h"
#include "sim/simulator.h"
#include "tests/support/fake_controls.h"
#include "tests/support/manual_clock.h"
#include "tests/support/pty.h"

namespace ravlo {
namespace {

using sim::Fault;
using testing::FakeControls;
using testing::ManualClock;
using testing::ScopedPortTable;

constexpr int kStepMs = 50;  // every poll (100 ms) and every tick (150 ms) falls on a step

class PanelAgainstSimulator : public ::testing::Test {
 protected:
  void SetUp() override {
    SetKernelTree({"/nonexistent-sysfs", "/nonexistent-proc",
                   "/nonexistent-dev"});  // only the simulator's port
    sim::Motor motor;
    motor.pairings = {{5, 1}};
    motor.position = 40;
    motor.limitPoints = {uint8_t(25), uint8_t(60), std::nullopt, std::nullopt};
    sim::SimConfig config;
    config.motors = {motor};
    config.travelSeconds = 2;  // 7.5 % per tick, so motion shows within a few ticks
    simulator = std::make_unique<sim::Simulator>(config, 0);
    ASSERT_TRUE(publication.publish(simulator->slavePath(), "COM5"));

    state.SetStartValues();
    comm.OnReceiveData = [this](TComm&) { Comm1ReceiveData(ctx); };
    timer1 = clock.createTimer([this] { Timer1Timer(ctx); });
    timer1->setInterval(kTickIntervalMs);
    timer1->setEnabled(true);
    ctx.timer1 = timer1.get();

    // Choose COM5 in the port list, then receiver 5 with channel 1.
    controls.SetItems(ControlId::ComboBox2, {"OFF", "COM5"});
    controls.SetItemIndex(ControlId::ComboBox2, 1);
    ComboBox2Change(ctx);
    ASSERT_TRUE(comm.PortOpen());
    ASSERT_TRUE(state.PortReady);
    state.ReceiverId = 5;
    state.CurrentSlot = SlotOf(5);
    state.CurrentMask() = 0x0001;
    controls.SetText(ControlId::ComboBox1, "5");
  }
  void TearDown() override { SetKernelTree({}); }

  // One step of both clocks: the panel polls and ticks, a frame it wrote is heard by the
  // simulator, and whatever the simulator answers is in the panel's queue before the next poll.
  void Step() {
    // Whether the coming tick writes a frame: a queued command, or a query for one channel.
    const bool ticks = (clock.now() + kStepMs) % kTickIntervalMs == 0;
    const bool sends =
        ticks && comm.PortOpen() && state.PortReady &&
        (state.CommandPending || (state.ReceiverId != 0 && state.CurrentMask() != 0 &&
                                  CountChannelsForQuery(state.CurrentMask()) < 2));
    clock.advance(kStepMs);
    const size_t waiting = simulator->panelInputWaiting();
    const uint64_t before = simulator->bytesWritten();
    simulator->pump(clock.now());  // the motors move up to this moment first
    if (sends) framesExpected++;
    while (simulator->framesHeard() < framesExpected) ASSERT_TRUE(simulator->receive(2000));
    ASSERT_TRUE(
        simulator->waitForPanelInput(waiting + size_t(simulator->bytesWritten() - before), 2000));
  }
  void Run(int ms) {
    for (int t = 0; t < ms; t += kStepMs) Step();
  }

  bool PositionShown() const { return controls.Visible(ControlId::Image_Place_zhi_zhen); }
  int PointerPercent() const {
    return (controls.Left(ControlId::Image_Place_zhi_zhen) - kPointerLeftAtZero) / 2;
  }
  CommHooks Hooks() {
    CommHooks hooks;
    hooks.showErrorDialog = [this](const std::string& text) { dialogs.push_back(text); };
    hooks.processMessages = [] {};
    return hooks;
  }
  bool Lit(int n) const { return controls.Visible(ImageSelectXWD(n)); }

  ScopedPortTable table;
  std::unique_ptr<sim::Simulator> simulator;
  sim::PortPublication publication;
  ManualClock clock;
  FakeControls controls;
  TControllerState state;
  std::vector<std::string> dialogs;
  TComm comm{clock, createSystemSerialPlatform(), Hooks()};
  PanelContext ctx{state, comm, controls, nullptr};
  std::unique_ptr<Timer> timer1;
  uint64_t framesExpected = 0;
};

TEST_F(PanelAgainstSimulator, RepliesBringPositionAndLimitPointsIntoTheController) {
  Run(600);
  EXPECT_EQ(state.StatusByte, kStatusPositionValid | LimitPointBit(1) | LimitPointBit(2));
  EXPECT_TRUE(PositionShown());
  EXPECT_EQ(PointerPercent(), 40);
  EXPECT_EQ(controls.Text(ControlId::Edit4), " 40 %");
  EXPECT_EQ(controls.Width(ControlId::Image_Place_en), 80);
  EXPECT_TRUE(Lit(1));
  EXPECT_TRUE(Lit(2));
  EXPECT_FALSE(Lit(3));
  EXPECT_FALSE(Lit(4));
  EXPECT_TRUE(dialogs.empty());
  ASSERT_FALSE(simulator->heard().empty());
  EXPECT_EQ(simulator->heard().back().words, "receiver 5, channels 1: status query");
}

TEST_F(PanelAgainstSimulator, UpReachesTheSimulatorTwiceOnConsecutiveTicksAndTheMotorMoves) {
  Run(300);
  ASSERT_TRUE(CommandGate(ctx));
  QueueCommand(state, kCmdMotion, kParamUp);
  Run(300);
  const auto& heard = simulator->heard();
  auto up = std::find_if(heard.begin(), heard.end(),
                         [](const sim::HeardFrame& f) { return f.words.ends_with(": Up"); });
  ASSERT_NE(up, heard.end());
  EXPECT_EQ(up->bytes, (std::array<uint8_t, 7>{0x9A, 0x05, 0x01, 0x00, 0x0A, 0xDD, 0xD3}));
  EXPECT_EQ(up->copies, 2);
  EXPECT_EQ(up->atMs - up->firstAtMs, kTickIntervalMs);

  Run(300);
  ASSERT_NE(up + 1, heard.end());  // then the queries come back
  EXPECT_EQ((up + 1)->words, "receiver 5, channels 1: status query");
  EXPECT_TRUE(simulator->motors()[0].moving());
  EXPECT_LT(simulator->motors()[0].position, 40);
  EXPECT_TRUE(state.StatusByte & kStatusMotion);
  EXPECT_LT(PointerPercent(), 40);
  Run(3000);  // at the Up end and standing
  EXPECT_EQ(PointerPercent(), 0);
  EXPECT_FALSE(state.StatusByte & kStatusMotion);
}

TEST_F(PanelAgainstSimulator, CorruptedRepliesAreIgnoredAndTheWatchdogHidesTheDisplay) {
  Run(600);
  ASSERT_TRUE(PositionShown());
  simulator->setFault(Fault::CorruptCheck, true);
  Run(kWatchdogTicks * kTickIntervalMs + 150);
  EXPECT_FALSE(PositionShown());
  EXPECT_EQ(state.StatusByte, 0);
  EXPECT_FALSE(Lit(1));
  simulator->setFault(Fault::CorruptCheck, false);
  Run(300);
  EXPECT_TRUE(PositionShown());
  EXPECT_TRUE(Lit(1));
}

TEST_F(PanelAgainstSimulator, ASplitReplyWaitsForItsEleventhByteAndIsThenTaken) {
  Run(550);
  ASSERT_EQ(PointerPercent(), 40);
  // One reply, for the query of the tick at 600, reporting 70 % and split 10 + 1.
  simulator->motors()[0].position = 70;
  simulator->setFault(Fault::SplitReply, true);
  simulator->setSplitGapMs(100);
  Step();  // 600: the query, the first 10 bytes
  simulator->setFault(Fault::SplitReply, false);
  Step();  // 650
  EXPECT_EQ(simulator->panelInputWaiting(), 10u);
  Step();  // 700: the poll finds 10 bytes and leaves them; then the 11th comes
  EXPECT_EQ(PointerPercent(), 40);
  EXPECT_EQ(simulator->panelInputWaiting(), 11u);
  Step();  // 750: the next reply queues up behind it
  Step();  // 800: the poll reads both and takes the first 10 bytes
  EXPECT_EQ(PointerPercent(), 70);
  EXPECT_EQ(controls.Text(ControlId::Edit4), " 70 %");
}

TEST_F(PanelAgainstSimulator, ATailArrivingWithTheNextReplyPutsTheReadsOutOfStep) {
  // With the 11th byte held until the next reply goes out, every read after the first
  // begins with the previous reply's last byte; there is no search for a header, so nothing
  // more is taken and the watchdog hides the display.
  simulator->setFault(Fault::SplitReply, true);
  simulator->setSplitGapMs(150);
  Run(450);
  EXPECT_TRUE(PositionShown());  // the first reply is taken whole
  Run(1500);
  EXPECT_FALSE(PositionShown());
  EXPECT_EQ(state.StatusByte, 0);
}

TEST_F(PanelAgainstSimulator, OfTwoRepliesInOneReadOnlyTheFirstCounts) {
  simulator->motors()[0].target = 100.0;  // running down, 7.5 % per tick
  simulator->setReplyDelayMs(400);
  // Hold back the reply to one query, then answer the next without delay: both leave
  // together and the panel reads them in one go.
  Run(100);
  simulator->setFault(Fault::DelayReply, true);
  Run(50);  // tick at 150: reply due at 550
  simulator->setFault(Fault::DelayReply, false);
  const double firstPosition = simulator->motors()[0].position;
  Run(150);  // tick at 300: reply queued behind the held one
  const double secondPosition = simulator->motors()[0].position;
  ASSERT_GE(secondPosition - firstPosition, 5);
  // Stop the queries so no later reply lands before we look.
  state.ReceiverId = 0;
  state.CurrentSlot = kGroupSlot;
  Run(300);  // both replies arrive at 550; the poll at 600 reads 22 bytes
  EXPECT_EQ(PointerPercent(), int(std::lround(firstPosition)));
  EXPECT_EQ(simulator->panelInputWaiting(), 0u);  // the second was dropped with the read
}

TEST_F(PanelAgainstSimulator, NoiseIsNeverTakenButValidRepliesBetweenNoiseAre) {
  simulator->setFault(Fault::Noise, true);
  Run(1500);
  EXPECT_FALSE(PositionShown());
  EXPECT_EQ(state.StatusByte, 0);

  simulator->setFault(Fault::Noise, false);
  simulator->setFault(Fault::NoiseMixed, true);
  Run(1500);
  EXPECT_TRUE(PositionShown());
  EXPECT_EQ(PointerPercent(), 40);
  EXPECT_EQ(state.StatusByte, kStatusPositionValid | LimitPointBit(1) | LimitPointBit(2));
}

TEST_F(PanelAgainstSimulator, AnUnpluggedLineEndsTheRepliesQuietly) {
  Run(600);
  ASSERT_TRUE(PositionShown());
  simulator->unplug();
  for (int t = 0; t < 1200; t += kStepMs) clock.advance(kStepMs);  // nothing to hear
  EXPECT_FALSE(PositionShown());
  EXPECT_EQ(state.StatusByte, 0);
  EXPECT_TRUE(dialogs.empty());
}

}  // namespace
}  // namespace ravlo
