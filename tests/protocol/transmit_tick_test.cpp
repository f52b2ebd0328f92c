// The command frame on the wire, the scheduler's states, the status-query rule, the command
// gate and the reply watchdog, all driven by Timer1 on a clock stepped by hand.
#include <gtest/gtest.h>

#include "codec/status_reply.h"
#include "tests/protocol/panel_fixture.h"

namespace ravlo::testing {
namespace {

// The wire bytes are header, receiver ID, mask low byte, mask high byte, command, parameter and
// the XOR of the five bytes after the header. For receiver 12 that is 0x0C ^ 0x00 ^ 0x01 ^ 0xDD ^
// 0x32 = 0xE2.
struct FrameRow {
  const char* name;
  int32_t id;
  TChannelMask mask;
  uint8_t command, parameter;
  Bytes wire;
  bool queriesAfter;  // whether idle ticks after the command poll this receiver
};

// One QueueCommand gives two sends, the first on the next tick. Pending flag and count are back at
// rest after the second, and only then do idle ticks query.
TEST(CommandFrame, QueuedCommandGoesOutTwiceOnConsecutiveTicksWithTheseBytes) {
  const FrameRow rows[] = {
      {"Up for receiver 5, channel 1",
       5,
       0x0001,
       kCmdMotion,
       kParamUp,
       {0x9A, 0x05, 0x01, 0x00, 0x0A, 0xDD, 0xD3},
       true},
      {"Up for Group with no channels",
       0,
       0x0000,
       kCmdMotion,
       kParamUp,
       {0x9A, 0x00, 0x00, 0x00, 0x0A, 0xDD, 0xD7},
       false},
      {"receiver 12, channel 9, go to 50 %",
       12,
       0x0100,
       kCmdGoToPosition,
       50,
       {0x9A, 0x0C, 0x00, 0x01, 0xDD, 0x32, 0xE2},
       true},
  };
  for (const FrameRow& row : rows) {
    SCOPED_TRACE(row.name);
    Panel p;
    p.OpenPort();
    p.Select(row.id, row.mask);
    ASSERT_TRUE(CommandGate(p.ctx));
    QueueCommand(p.state, row.command, row.parameter);

    // Timer1 ticks at 150 ms, so 149 stops just short of the first tick.
    p.clock.advance(149);
    EXPECT_TRUE(p.line.written.empty());  // queueing sends nothing by itself
    p.clock.advance(1);
    EXPECT_EQ(p.TakeFrames(), std::vector<Bytes>{row.wire});
    p.Ticks();
    EXPECT_EQ(p.TakeFrames(), std::vector<Bytes>{row.wire});
    EXPECT_FALSE(p.state.CommandPending);
    EXPECT_EQ(p.state.RepeatCount, 0);

    p.Ticks(3);
    const auto after = p.TakeFrames();
    if (row.queriesAfter) {
      EXPECT_EQ(after, std::vector<Bytes>(3, Frame(uint8_t(row.id), row.mask, kCmdStatusQuery, 0)));
    } else {
      EXPECT_TRUE(after.empty());
    }
  }
}

TEST(CommandFrame, IdleTickPollsTheOneChosenChannel) {
  Panel p;
  p.OpenPort();
  p.Select(5, 0x0001);
  p.Ticks(4);
  // Raw bytes pin the query's layout without going through MakeFrame; the check byte is 0x05 ^
  // 0x01 ^ 0xCC = 0xC8.
  const Bytes query{0x9A, 0x05, 0x01, 0x00, 0xCC, 0x00, 0xC8};
  EXPECT_EQ(p.TakeFrames(), std::vector<Bytes>(4, query));
}

// Queueing does not restart the repeat count. After Up has gone out once the count is 1, so the
// next tick sends Stop as the second and last send, and the third tick is idle.
TEST(Scheduler, CommandQueuedBetweenTheTwoSendsGoesOutOnce) {
  Panel p;
  p.OpenPort();
  p.Select(5, 0x0001);
  QueueCommand(p.state, kCmdMotion, kParamUp);
  p.Ticks();
  QueueCommand(p.state, kCmdMotion, kParamStop);
  p.Ticks(2);
  EXPECT_EQ(p.TakeFrames(), (std::vector<Bytes>{Frame(5, 1, kCmdMotion, kParamUp),
                                                Frame(5, 1, kCmdMotion, kParamStop),
                                                Frame(5, 1, kCmdStatusQuery, 0)}));
}

// Only one command can be queued, so Stop overwrites Up. Nothing had been sent yet, so Stop gets
// both sends.
TEST(Scheduler, SecondCommandBeforeTheFirstTickReplacesTheFirst) {
  Panel p;
  p.OpenPort();
  p.Select(5, 0x0001);
  QueueCommand(p.state, kCmdMotion, kParamUp);
  QueueCommand(p.state, kCmdMotion, kParamStop);
  p.Ticks(3);
  const Bytes stop = Frame(5, 1, kCmdMotion, kParamStop);
  EXPECT_EQ(p.TakeFrames(), (std::vector<Bytes>{stop, stop, Frame(5, 1, kCmdStatusQuery, 0)}));
}

// The port must be open and PortReady set. Until then ticks neither send nor count, so the command
// keeps both its sends, and they show the user no message.
TEST(Scheduler, QueuedCommandWaitsUntilThePortIsOpenAndReady) {
  Panel p;
  p.Select(12, 0x0100);
  QueueCommand(p.state, kCmdGoToPosition, 50);  // the slider queues without the gate
  p.Ticks(4);
  p.OpenPort(/*ready=*/false);
  p.Ticks(4);
  EXPECT_TRUE(p.line.written.empty());
  EXPECT_TRUE(p.state.CommandPending);
  EXPECT_EQ(p.state.RepeatCount, 0);
  EXPECT_TRUE(p.controls.messages.empty());
  EXPECT_TRUE(p.dialogs.empty());

  p.state.PortReady = true;
  p.Ticks(2);
  const Bytes go{0x9A, 0x0C, 0x00, 0x01, 0xDD, 0x32, 0xE2};
  EXPECT_EQ(p.TakeFrames(), (std::vector<Bytes>{go, go}));
}

// Two channels keep queries out of the frames. The closed port holds the count at 1, so just one
// more Down follows after reopening, although three ticks pass.
TEST(Scheduler, PortClosedBetweenTheTwoSendsHoldsTheSecondSend) {
  Panel p;
  p.OpenPort();
  p.Select(5, 0x0003);
  QueueCommand(p.state, kCmdMotion, kParamDown);
  p.Ticks();
  p.comm.SetPortOpen(false);
  p.Ticks(3);
  EXPECT_EQ(p.state.RepeatCount, 1);
  p.comm.SetPortOpen(true);
  p.Ticks(3);
  const Bytes down = Frame(5, 3, kCmdMotion, kParamDown);
  EXPECT_EQ(p.TakeFrames(), (std::vector<Bytes>{down, down}));
}

// Queueing fixes only command and parameter. ID and mask are read at each send, so the two sends
// of one command can go to different receivers.
TEST(Scheduler, FrameCarriesTheSelectionOfTheMomentOfSending) {
  Panel p;
  p.OpenPort();
  p.Select(5, 0x0001);
  QueueCommand(p.state, kCmdMotion, kParamUp);
  p.Select(7, 0x0003);
  p.Ticks();
  p.Select(8, 0x8000);
  p.Ticks();
  EXPECT_EQ(p.TakeFrames(), (std::vector<Bytes>{Frame(7, 0x0003, kCmdMotion, kParamUp),
                                                Frame(8, 0x8000, kCmdMotion, kParamUp)}));
}

// Channels are counted across both mask bytes: 0x0101 has one bit in each and is not polled, while
// 0x0100 and 0x8000 are single channels in the high byte.
TEST(StatusQuery, SentOnlyForOneReceiverWithExactlyOneChannel) {
  struct Row {
    int32_t id;
    TChannelMask mask;
    bool query;
  };
  const Row rows[] = {
      {5, 0x0001, true},  {5, 0x0003, false}, {5, 0x0100, true},
      {5, 0x0300, false}, {5, 0x0007, false}, {5, 0x8000, true},
      {5, 0x0101, false}, {5, 0x0000, false}, {0, 0x0001, false},  // Group is never polled
      {99, 0x0080, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message() << "id " << row.id << " mask 0x" << std::hex << row.mask);
    Panel p;
    p.OpenPort();
    p.Select(row.id, row.mask);
    p.Ticks(2);
    const auto frames = p.TakeFrames();
    if (row.query) {
      EXPECT_EQ(frames,
                std::vector<Bytes>(2, Frame(uint8_t(row.id), row.mask, kCmdStatusQuery, 0)));
    } else {
      EXPECT_TRUE(frames.empty());
    }
  }
}

// The query rule only has to tell one channel from none or several, so past 2 the test asks for no
// exact number. 0x0101 fails if the scan stops at the low byte.
TEST(StatusQuery, ChannelCountIsExactUpToTwoAndRunsOnIntoTheHighByte) {
  constexpr int kAboveTwo = -1;  // beyond 2 the scan only tells that there are more
  const std::pair<TChannelMask, int> rows[] = {
      {0x0000, 0},         {0x0001, 1},         {0x8000, 1},         {0x0081, 2},
      {0x0101, 2},         {0x8080, 2},         {0x0007, kAboveTwo}, {0x00FF, kAboveTwo},
      {0xFF00, kAboveTwo}, {0x0107, kAboveTwo}, {0x0103, kAboveTwo}, {0xFFFF, kAboveTwo}};
  for (const auto& [mask, count] : rows) {
    if (count == kAboveTwo) {
      EXPECT_GT(CountChannelsForQuery(mask), 2) << std::hex << mask;
    } else {
      EXPECT_EQ(CountChannelsForQuery(mask), count) << std::hex << mask;
    }
  }
}

// The order is port, ID box, channel, and a failure shows one message and ends the checks. Group
// passes without channels, but a single receiver needs at least one.
TEST(CommandGate, ChecksInOrderAndShowsTheFirstFailure) {
  const std::string port = "    Please Select CommPort !    ";
  const std::string id = "    Please Select ID !    ";
  const std::string channel = "    Please Select Channel !    ";
  struct Row {
    const char* name;
    bool open, ready;
    int32_t receiver;
    TChannelMask mask;
    bool idText;
    std::string message;  // empty: the gate passes
  };
  const Row rows[] = {
      {"port closed", false, true, 5, 0x0001, true, port},
      {"port open but not ready", true, false, 5, 0x0001, true, port},
      {"port closed beats the empty ID box", false, false, 5, 0x0000, false, port},
      {"empty ID box", true, true, 5, 0x0000, false, id},
      {"receiver without channels", true, true, 5, 0x0000, true, channel},
      {"Group without channels", true, true, 0, 0x0000, true, ""},
      {"receiver with a channel", true, true, 5, 0x0001, true, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Panel p(/*withTimer1=*/false);
    if (row.open) p.OpenPort(row.ready);
    // Rows with a closed port skip OpenPort, which otherwise sets this flag, so the first row can
    // be ready while closed.
    p.state.PortReady = row.ready;
    p.Select(row.receiver, row.mask);
    // This must follow Select, which fills the box.
    if (!row.idText) p.controls.SetText(ControlId::ComboBox1, "");

    const bool passed = CommandGate(p.ctx);
    EXPECT_EQ(passed, row.message.empty());
    if (row.message.empty()) {
      EXPECT_TRUE(p.controls.messages.empty());
    } else {
      EXPECT_EQ(p.controls.messages, std::vector<std::string>{row.message});
    }
    // The gate only checks; queueing is left to its caller, even when it passes.
    EXPECT_FALSE(p.state.CommandPending);
  }
}

TEST(Timer1, TickReenablesTheTimerAt150Ms) {
  Panel p;
  p.timer1->setEnabled(false);
  p.timer1->setInterval(1000);
  // The handler is called directly because the disabled timer would not tick.
  Timer1Timer(p.ctx);
  EXPECT_TRUE(p.timer1->enabled());
  EXPECT_EQ(p.timer1->interval(), 150);
}

// The position display shown and all four limit-point buttons lit, as replies leave them.
void ShowEverything(Panel& p) {
  for (ControlId id :
       {ControlId::Edit4, ControlId::Label4, ControlId::Label8, ControlId::Image_Place,
        ControlId::Image_Place_en, ControlId::Image_Place_zhi_zhen})
    p.controls.Show(id);
  // 0x3E is the position bit 0x02 plus all four limit points, and ExpectReset looks for the same
  // value. Neither ReplySeen nor the watchdog count is touched, so this does not pass for a reply.
  p.state.StatusByte = 0x3E;
  ShowLimitPointStatus(p.controls, p.state.StatusByte);
}

// With reset false everything must still be shown, which lets a test prove that the fifth tick has
// not reset yet. ImageEnXWD stays hidden either way.
void ExpectReset(const Panel& p, bool reset) {
  for (ControlId id :
       {ControlId::Edit4, ControlId::Label4, ControlId::Label8, ControlId::Image_Place,
        ControlId::Image_Place_en, ControlId::Image_Place_zhi_zhen})
    EXPECT_EQ(p.controls.Visible(id), !reset) << ControlName(id);
  EXPECT_EQ(p.state.StatusByte, reset ? 0 : 0x3E);
  for (int n = 1; n <= 4; ++n) {
    EXPECT_EQ(p.controls.Visible(Image_XWD(n)), reset) << n;
    EXPECT_EQ(p.controls.Visible(ImageSelectXWD(n)), !reset) << n;
    EXPECT_FALSE(p.controls.Visible(ImageEnXWD(n))) << n;
    EXPECT_EQ(p.controls.FontColor(Label_XWD(n)), reset ? TColor::clActiveBorder : TColor::clWhite);
    EXPECT_EQ(p.controls.Cursor(Label_XWD(n)), reset ? TCursor::crDefault : TCursor::crHandPoint);
  }
}

// Six ticks of 150 ms make 900 ms. The reset also puts the count back to 0, so the next one needs
// six more ticks.
TEST(ReplyWatchdog, ResetsOnTheSixthTickWithoutAReplyAndEverySixthAfter) {
  Panel p;  // port closed: the watchdog runs all the same
  ShowEverything(p);
  p.Ticks(5);
  ExpectReset(p, false);
  p.Ticks();
  ExpectReset(p, true);
  EXPECT_EQ(p.state.ReplyWatchdog, 0);

  ShowEverything(p);
  p.Ticks(5);
  ExpectReset(p, false);
  p.Ticks();
  ExpectReset(p, true);
}

// The tick that finds the reply sets the count to 0, and the reset comes on the sixth tick after
// it. The reply carries 0x3E, so ExpectReset finds the status it wants.
TEST(ReplyWatchdog, ValidReplyStartsTheCountAgain) {
  Panel p;
  p.OpenPort();
  p.Select(5, 0x0003);  // two channels: commands only, no queries
  ShowEverything(p);
  p.Ticks(5);
  // A reply arrives through the component's poll before the sixth tick.
  p.Receive([] {
    auto r = MakeReply(40, 0x3E);
    Bytes b(r.begin(), r.end());
    b.push_back(0x00);
    return b;
  }());
  p.Ticks();
  EXPECT_EQ(p.state.ReplyWatchdog, 0);
  ExpectReset(p, false);
  p.Ticks(5);
  ExpectReset(p, false);
  p.Ticks();
  ExpectReset(p, true);
  EXPECT_TRUE(p.TakeFrames().empty());
}

TEST(ReplyWatchdog, InvalidReplyDoesNotCount) {
  Panel p;
  p.OpenPort();
  ShowEverything(p);
  p.Ticks(5);
  auto r = MakeReply(40, 0x3E);
  // The flipped bit turns the check byte 40 ^ 0x3E = 0x16 into 0x17. An accepted reply would have
  // restarted the count, and the sixth tick would not reset.
  r[9] ^= 0x01;
  Bytes b(r.begin(), r.end());
  b.push_back(0x00);
  p.Receive(b);
  p.Ticks();
  ExpectReset(p, true);
}

}  // namespace
}  // namespace ravlo::testing
