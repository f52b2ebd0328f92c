// Status replies through the component's poll: validation, the position display, position
// tracking and the limit-point buttons.
#include <gtest/gtest.h>

#include <stdexcept>

#include "codec/status_reply.h"
#include "tests/protocol/panel_fixture.h"
#include "ui/control_table.h"

namespace ravlo::testing {
namespace {

// Pointer positions drawn below follow left = 339 + 2 * percent, so 50 gives 439 and 255 gives
// 849.
constexpr ControlId kPointer = ControlId::Image_Place_zhi_zhen;
// The bar is 2 * percent wide but stops at 210, so 110 gives 210 and not 220.
constexpr ControlId kBar = ControlId::Image_Place_en;

// A reply as the transmitter sends it: the 10 examined bytes and one more.
Bytes Reply(uint8_t position, uint8_t status) {
  // The eleventh byte takes no part in validation, but the handler reads nothing until it has
  // come.
  const auto r = MakeReply(position, status);
  Bytes b(r.begin(), r.end());
  b.push_back(0x00);
  return b;
}

// Without Timer1 no queries or watchdog run, so what changes after Deliver comes from the reply
// alone. Deliver polls once by hand, and the handler has finished when it returns.
struct ReplyPanel : Panel {
  ReplyPanel() : Panel(/*withTimer1=*/false) { OpenPort(); }
  void Deliver(const Bytes& bytes) {
    Receive(bytes);
    comm.PollPort();
  }
};

bool Lit(const Controls& c, int n) {
  return c.Visible(ImageSelectXWD(n)) && !c.Visible(Image_XWD(n)) && !c.Visible(ImageEnXWD(n)) &&
         c.FontColor(Label_XWD(n)) == TColor::clWhite &&
         c.Cursor(Label_XWD(n)) == TCursor::crHandPoint;
}
// This is not the plain negation of Lit: a button caught halfway, say with the right image but the
// old cursor, must fail both.
bool Unlit(const Controls& c, int n) {
  return !c.Visible(ImageSelectXWD(n)) && c.Visible(Image_XWD(n)) && !c.Visible(ImageEnXWD(n)) &&
         c.FontColor(Label_XWD(n)) == TColor::clActiveBorder &&
         c.Cursor(Label_XWD(n)) == TCursor::crDefault;
}

TEST(StatusReply, ByteLayoutOfTheFirstTenBytes) {
  const Bytes wire{0xD8, 0, 0, 0, 0, 0, 0, 0x32, 0x02, 0x30};
  // The check byte is position XOR status, here 0x32 ^ 0x02 = 0x30, with the header left out. The
  // bytes are literal because other tests here build their input with MakeReply itself.
  const auto made = MakeReply(0x32, 0x02);
  EXPECT_EQ(Bytes(made.begin(), made.end()), wire);
}

// Bit 0x02 says that the reply holds a position, and bits 0x04 to 0x20 light limit points 1 to 4.
// So 0x26 draws the position and lights buttons 1 and 4, while 0x3C lacks 0x02 and hides the
// display with all four lit.
TEST(StatusReply, ValidReplyDrawsPositionAndLimitPoints) {
  struct Row {
    const char* name;
    uint8_t position, status;
    bool shown;
    int pointerLeft, barWidth;
    const char* readout;
    std::array<bool, 4> lit;
  };
  // A reply without a position hides the pointer and bar but does not move or resize them, so that
  // row expects the control table's values.
  const int startLeft = Spec(kPointer).left, startBar = Spec(kBar).width;
  const Row rows[] = {
      {"50 %", 50, 0x02, true, 439, 100, " 50 %", {false, false, false, false}},
      {"0 %", 0, 0x02, true, 339, 0, " 0 %", {false, false, false, false}},
      {"100 %", 100, 0x02, true, 539, 200, " 100 %", {false, false, false, false}},
      {"110 %: pointer beyond the track, bar capped",
       110,
       0x02,
       true,
       559,
       210,
       " 110 %",
       {false, false, false, false}},
      {"255 %", 255, 0x02, true, 849, 210, " 255 %", {false, false, false, false}},
      {"no position, all limit points",
       50,
       0x3C,
       false,
       startLeft,
       startBar,
       "",
       {true, true, true, true}},
      {"position and limit point 2", 30, 0x0A, true, 399, 60, " 30 %", {false, true, false, false}},
      {"every bit", 20, 0xFF, true, 379, 40, " 20 %", {true, true, true, true}},
      {"limit points 1 and 4", 75, 0x26, true, 489, 150, " 75 %", {true, false, false, true}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ReplyPanel p;
    p.controls.Show(ControlId::Edit4);  // as the track's hover leaves it
    p.Deliver(Reply(row.position, row.status));

    EXPECT_EQ(p.state.StatusByte, row.status);
    EXPECT_TRUE(p.state.ReplySeen);
    for (ControlId id :
         {ControlId::Label4, ControlId::Label8, ControlId::Image_Place, kBar, kPointer})
      EXPECT_EQ(p.controls.Visible(id), row.shown) << ControlName(id);
    // Shown replies leave the readout box as it was; hiding ones hide it with the rest.
    EXPECT_EQ(p.controls.Visible(ControlId::Edit4), row.shown);
    EXPECT_EQ(p.controls.Left(kPointer), row.pointerLeft);
    EXPECT_EQ(p.controls.Width(kBar), row.barWidth);
    EXPECT_EQ(p.controls.Text(ControlId::Edit4), row.readout);
    for (int n = 1; n <= 4; ++n) {
      EXPECT_TRUE(row.lit[size_t(n - 1)] ? Lit(p.controls, n) : Unlit(p.controls, n)) << n;
    }
    EXPECT_EQ(p.comm.RThreshold(), 1u);
  }
}

// If one of these reads were accepted, status 0x3E would light all four buttons. The preset
// Tracking and SettleCount reveal a handler that touches the state before it has validated.
TEST(StatusReply, RejectedReadsChangeNothing) {
  Bytes badCheck = Reply(50, 0x3E);
  badCheck[9] ^= 0x80;
  Bytes badHeader = Reply(50, 0x3E);
  badHeader[0] = 0xD9;
  Bytes noiseFirst{0x00};  // a valid reply one byte into the read: no search for the header
  for (uint8_t b : Reply(50, 0x3E)) noiseFirst.push_back(b);
  Bytes headerLast = Reply(50, 0x3E);  // the check byte moved out of the first ten
  // The header still fits, but byte 7 is now 0, byte 8 is 50 and byte 9 is 0x3E. The check fails
  // because 0 ^ 0x32 is 0x32.
  headerLast.insert(headerLast.begin() + 1, 0x00);

  const std::pair<const char*, Bytes> rows[] = {{"bad check byte", badCheck},
                                                {"wrong header", badHeader},
                                                {"one byte of noise before the reply", noiseFirst},
                                                {"a stray byte inside the reply", headerLast}};
  for (const auto& [name, bytes] : rows) {
    SCOPED_TRACE(name);
    ReplyPanel p;
    p.state.Tracking = true;
    p.state.SettleCount = 3;
    const int changesBefore = p.controls.changes;
    p.Deliver(bytes);
    EXPECT_EQ(p.controls.changes, changesBefore);
    EXPECT_EQ(p.state.StatusByte, 0);
    EXPECT_FALSE(p.state.ReplySeen);
    EXPECT_TRUE(p.state.Tracking);
    EXPECT_EQ(p.state.SettleCount, 3);
    EXPECT_TRUE(p.line.incoming.empty());  // the whole read is gone
    EXPECT_EQ(p.comm.RThreshold(), 1u);
  }
}

TEST(StatusReply, WaitsForTheEleventhByte) {
  ReplyPanel p;
  const Bytes reply = Reply(50, 0x02);
  p.Deliver(Bytes(reply.begin(), reply.begin() + 10));
  EXPECT_FALSE(p.state.ReplySeen);
  // An incomplete reply stays in the input, so a later poll sees it joined with the bytes that
  // follow.
  EXPECT_EQ(p.line.incoming.size(), 10u);
  EXPECT_EQ(p.comm.RThreshold(), 1u);
  p.comm.PollPort();  // fires again while the bytes wait; still not enough
  EXPECT_FALSE(p.state.ReplySeen);

  p.Deliver(Bytes{reply[10]});
  EXPECT_TRUE(p.state.ReplySeen);
  EXPECT_EQ(p.controls.Left(kPointer), 439);
  EXPECT_TRUE(p.line.incoming.empty());
}

TEST(StatusReply, ReplyCutAtEveryPointArrivesWhole) {
  const Bytes reply = Reply(50, 0x06);
  for (size_t cut = 1; cut < reply.size(); ++cut) {
    SCOPED_TRACE(cut);
    ReplyPanel p;
    p.Deliver(Bytes(reply.begin(), reply.begin() + long(cut)));
    EXPECT_FALSE(p.state.ReplySeen);
    p.Deliver(Bytes(reply.begin() + long(cut), reply.end()));
    EXPECT_TRUE(p.state.ReplySeen);
    EXPECT_EQ(p.controls.Left(kPointer), 439);
    EXPECT_TRUE(Lit(p.controls, 1));
  }
}

// One read takes all 22 bytes and the handler examines the first ten. The second reply, which
// would put the pointer at 339 + 140 = 479, is lost with the rest.
TEST(StatusReply, OnlyTheFirstReplyOfAReadCounts) {
  ReplyPanel p;
  Bytes two = Reply(50, 0x02);
  const Bytes second = Reply(70, 0x22);
  two.insert(two.end(), second.begin(), second.end());
  p.Deliver(two);
  EXPECT_EQ(p.controls.Left(kPointer), 439);
  EXPECT_EQ(p.state.StatusByte, 0x02);
  EXPECT_TRUE(p.line.incoming.empty());
  p.state.ReplySeen = false;
  p.comm.PollPort();  // the second reply went with the read
  EXPECT_FALSE(p.state.ReplySeen);
  EXPECT_EQ(p.controls.Left(kPointer), 439);
}

TEST(StatusReply, ReadShorterThanAReplyIsDropped) {
  // With a fetch size below ten bytes the read cannot hold a reply; nothing past it is read.
  ReplyPanel p;
  // Eleven waiting bytes are enough to start the read, but it fetches 5 and leaves 6. The header
  // is gone with those five.
  p.comm.SetInputLen(5);
  p.Deliver(Reply(50, 0x02));
  EXPECT_FALSE(p.state.ReplySeen);
  EXPECT_EQ(p.line.incoming.size(), 6u);
  EXPECT_EQ(p.comm.RThreshold(), 1u);
}

// Tracking: the pointer holds the user's target.
struct TrackingPanel : ReplyPanel {
  // The handler derives the target from the pointer's left edge, so placing the pointer sets the
  // target: 459 stands for (459 - 339) / 2 = 60.
  explicit TrackingPanel(int targetLeft, bool dragging = false) {
    controls.SetLeft(kPointer, targetLeft);
    state.Tracking = true;
    state.Dragging = dragging;
  }
};

// Left 459 and 460 both mean target 60, since 121 / 2 truncates, so 61 ends tracking and 62 does
// not. Left 461 means 61, and 59 is two away from it.
TEST(Tracking, EndsWhenThePositionIsWithinOneOfTheTarget) {
  struct Row {
    int pointerLeft;  // target = (left - 339) / 2, truncated
    uint8_t position;
    bool ends;
  };
  const Row rows[] = {{459, 58, false}, {459, 59, true}, {459, 60, true},  {459, 61, true},
                      {459, 62, false}, {460, 61, true}, {460, 62, false}, {461, 59, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message()
                 << "left " << row.pointerLeft << " position " << int(row.position));
    TrackingPanel p(row.pointerLeft);
    p.Deliver(Reply(row.position, 0x42));  // moving, so only the window can end tracking
    EXPECT_EQ(p.state.Tracking, !row.ends);
    EXPECT_EQ(p.controls.Left(kPointer), row.pointerLeft);  // this reply never moves it
    EXPECT_EQ(p.controls.Width(kBar), 2 * row.position);
    EXPECT_EQ(p.controls.Text(ControlId::Edit4), ' ' + std::to_string(row.position) + " %");
  }
}

// A reply without bit 0x40 counts as still. Positions 10 to 12 are far from the target 60, so only
// the count can end tracking. The fifth still reply ends it but leaves the pointer in place; the
// next one draws 13 at 365.
TEST(Tracking, FifthStillReplyEndsItAndTheSixthMovesThePointer) {
  TrackingPanel p(459);
  p.Deliver(Reply(10, 0x02));
  p.Deliver(Reply(10, 0x02));
  p.Deliver(Reply(10, 0x02));
  EXPECT_EQ(p.state.SettleCount, 3);
  p.Deliver(Reply(11, 0x42));  // one moving reply starts the count again
  EXPECT_EQ(p.state.SettleCount, 0);
  for (int i = 1; i <= 4; ++i) {
    p.Deliver(Reply(12, 0x02));
    EXPECT_TRUE(p.state.Tracking) << i;
    EXPECT_EQ(p.state.SettleCount, i);
  }
  p.Deliver(Reply(12, 0x02));
  EXPECT_FALSE(p.state.Tracking);
  EXPECT_EQ(p.state.SettleCount, 0);
  EXPECT_EQ(p.controls.Left(kPointer), 459);
  p.Deliver(Reply(13, 0x02));
  EXPECT_EQ(p.controls.Left(kPointer), 339 + 26);
}

// During a drag a still reply neither ends tracking nor raises the count, but a moving one still
// clears it. The bar keeps following the replies: 20 gives width 40.
TEST(Tracking, WhileDraggingNoReplyEndsIt) {
  TrackingPanel p(459, /*dragging=*/true);
  p.state.SettleCount = 3;
  p.Deliver(Reply(60, 0x02));  // on target and still
  EXPECT_TRUE(p.state.Tracking);
  EXPECT_EQ(p.state.SettleCount, 3);
  p.Deliver(Reply(60, 0x42));
  EXPECT_EQ(p.state.SettleCount, 0);
  for (int i = 0; i < 8; ++i) p.Deliver(Reply(20, 0x02));
  EXPECT_TRUE(p.state.Tracking);
  EXPECT_EQ(p.state.SettleCount, 0);
  EXPECT_EQ(p.controls.Left(kPointer), 459);
  EXPECT_EQ(p.controls.Width(kBar), 40);
}

// Without bit 0x02 the position byte is ignored, though 60 is exactly the target. The reply counts
// neither as still nor as moving, so the count stays 2.
TEST(Tracking, ReplyWithoutPositionLeavesTrackingAlone) {
  TrackingPanel p(459);
  p.state.SettleCount = 2;
  p.Deliver(Reply(60, 0x00));
  EXPECT_TRUE(p.state.Tracking);
  EXPECT_EQ(p.state.SettleCount, 2);
  EXPECT_FALSE(p.controls.Visible(kPointer));
}

// Outside tracking, still and moving replies both move the pointer. A leftover count of 4 would
// let the first still reply of the next tracking pass for the fifth.
TEST(Following, EveryPositionReplyMovesThePointerAndClearsTheCount) {
  ReplyPanel p;
  p.state.SettleCount = 4;  // left over from tracking
  p.Deliver(Reply(30, 0x02));
  EXPECT_EQ(p.state.SettleCount, 0);
  EXPECT_EQ(p.controls.Left(kPointer), 399);
  p.Deliver(Reply(31, 0x42));
  EXPECT_EQ(p.controls.Left(kPointer), 401);
}

// The window's controls, with one that fails while the reply handler draws.
class FailingControls final : public Controls {
 public:
  // Both references must outlive this object. Calls other than SetText go straight through, so the
  // inner fake still records what was drawn.
  explicit FailingControls(FakeControls& inner, TComm& comm) : in_(inner), comm_(comm) {}
  bool Visible(ControlId id) const override { return in_.Visible(id); }
  void SetVisible(ControlId id, bool v) override { in_.SetVisible(id, v); }
  int Left(ControlId id) const override { return in_.Left(id); }
  int Top(ControlId id) const override { return in_.Top(id); }
  int Width(ControlId id) const override { return in_.Width(id); }
  void SetLeft(ControlId id, int v) override { in_.SetLeft(id, v); }
  void SetTop(ControlId id, int v) override { in_.SetTop(id, v); }
  void SetWidth(ControlId id, int v) override { in_.SetWidth(id, v); }
  TColor FontColor(ControlId id) const override { return in_.FontColor(id); }
  void SetFontColor(ControlId id, TColor v) override { in_.SetFontColor(id, v); }
  TCursor Cursor(ControlId id) const override { return in_.Cursor(id); }
  void SetCursor(ControlId id, TCursor v) override { in_.SetCursor(id, v); }
  void BringToFront(ControlId id) override { in_.BringToFront(id); }
  bool Enabled(ControlId id) const override { return in_.Enabled(id); }
  void SetEnabled(ControlId id, bool v) override { in_.SetEnabled(id, v); }
  std::string Text(ControlId id) const override { return in_.Text(id); }
  void SetText(ControlId id, const std::string& v) override {
    // The threshold is recorded before the throw, so a failed draw reports it too. The failure
    // happens once, because the flag is cleared first.
    thresholdWhileDrawing = comm_.RThreshold();
    if (failNext) {
      failNext = false;
      throw std::runtime_error("drawing failed");
    }
    in_.SetText(id, v);
  }
  std::vector<std::string> Items(ControlId id) const override { return in_.Items(id); }
  void SetItems(ControlId id, const std::vector<std::string>& v) override { in_.SetItems(id, v); }
  int ItemIndex(ControlId id) const override { return in_.ItemIndex(id); }
  void SetItemIndex(ControlId id, int i) override { in_.SetItemIndex(id, i); }
  void ShowMessage(const std::string& t) override { in_.ShowMessage(t); }
  void ShowErrorReport(const std::string& t) override { in_.ShowErrorReport(t); }

  bool failNext = false;
  // 99 is neither threshold the test expects, so a handler that never reached SetText could not
  // pass the check for 0.
  uint32_t thresholdWhileDrawing = 99;

 private:
  FakeControls& in_;
  TComm& comm_;
};

TEST(ReceiveThreshold, ZeroWhileTheHandlerRunsAndOneAgainEvenAfterAnError) {
  ReplyPanel p;
  FailingControls controls(p.controls, p.comm);
  PanelContext ctx{p.state, p.comm, controls, nullptr};
  p.comm.OnReceiveData = [&](TComm&) { Comm1ReceiveData(ctx); };

  p.Receive(Reply(50, 0x02));
  controls.failNext = true;
  EXPECT_THROW(p.comm.PollPort(), std::runtime_error);
  EXPECT_EQ(controls.thresholdWhileDrawing, 0u);
  EXPECT_EQ(p.comm.RThreshold(), 1u);  // later replies are still reported

  // The failed reply had already left the line: were its bytes still in front, the pointer would
  // stand at 439, not at 339 + 120 = 459.
  p.Deliver(Reply(60, 0x02));
  EXPECT_EQ(p.controls.Left(kPointer), 459);
  EXPECT_EQ(p.controls.Text(ControlId::Edit4), " 60 %");
}

TEST(ReceiveHandlers, ErrorAndModemEventsChangeNothing) {
  ReplyPanel p;
  const int before = p.controls.changes;
  Comm1ReceiveError(p.ctx, 0xFFFFFFFF);
  Comm1ModemStateChange(p.ctx, 0x138);
  EXPECT_EQ(p.controls.changes, before);
  EXPECT_EQ(p.state.StatusByte, 0);
}

}  // namespace
}  // namespace ravlo::testing
