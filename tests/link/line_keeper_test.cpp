// The line keeper with a scripted opener and in-memory lines, its clock stepped by hand: when
// it tries again, what it says, when it gives up, and that the link goes on over a new line.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "link/line_keeper.h"
#include "tests/support/fake_serial_platform.h"

namespace ravlo::link {
namespace {

using testing::FakeLine;
using testing::FakeSerialPlatform;

constexpr MotorAddress kMotor{5, 0x0001};

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// What the next open brings: a line, a fault that may mend, or one that will not.
enum class Outcome { Opens, Busy, Denied };

class KeeperRig : public ::testing::Test {
 protected:
  LineKeeper::Options Options(bool reopen = true) {
    LineKeeper::Options o;
    o.reopen = reopen;
    o.opener = [this](const std::string& port) {
      tries.push_back(now);
      OpenedLine opened;
      opened.label = port + " (/dev/pts/9)";
      const Outcome outcome = script.empty() ? Outcome::Busy : script.front();
      if (!script.empty()) script.pop_front();
      if (outcome == Outcome::Opens) {
        lines.push_back(std::make_unique<FakeLine>());
        lines.back()->open = true;
        opened.line = std::make_unique<FakeSerialPlatform>(*lines.back());
      } else {
        opened.reason = outcome == Outcome::Busy ? "busy: another program has the port open"
                                                 : "permission denied";
        opened.lasting = outcome == Outcome::Denied;
      }
      return opened;
    };
    return o;
  }
  void Attach(LineKeeper& keeper) {
    keeper.onLog = [this](const std::string& line) { log.push_back(line); };
  }
  // Steps the clock in 50 ms steps to `until`, servicing the keeper at each.
  void RunTo(LineKeeper& keeper, int64_t until) {
    for (; now <= until; now += 50) keeper.Service(now);
  }

  int64_t now = 0;
  std::deque<Outcome> script;
  std::vector<int64_t> tries;
  std::vector<std::string> log;
  std::vector<std::unique_ptr<FakeLine>> lines;
};

TEST_F(KeeperRig, WaitDoublesFromOneSecondToThirtyAndTheSameLinkGoesOn) {
  script = {Outcome::Opens, Outcome::Busy, Outcome::Busy, Outcome::Busy,
            Outcome::Busy,  Outcome::Busy, Outcome::Busy, Outcome::Opens};
  LineKeeper keeper("COM5", Options());
  Attach(keeper);
  keeper.link().Watch(kMotor);
  RunTo(keeper, 1000);
  ASSERT_TRUE(keeper.IsOpen());
  lines[0]->gone = true;  // the adapter is pulled at 1000 ms
  RunTo(keeper, 80000);
  // Gone at 1050: tries at +1, then +2, +4, +8, +16, +30, +30 s.
  const std::vector<int64_t> expected = {0, 2050, 4050, 8050, 16050, 32050, 62050, 92050};
  EXPECT_EQ(std::vector<int64_t>(tries.begin(), tries.begin() + 7),
            std::vector<int64_t>(expected.begin(), expected.begin() + 7));
  RunTo(keeper, 93000);
  ASSERT_EQ(tries.size(), 8u);
  EXPECT_EQ(tries[7], 92050);
  ASSERT_TRUE(keeper.IsOpen());
  EXPECT_NE(keeper.link().State(kMotor), nullptr);  // still watched
  ASSERT_GE(log.size(), 8u);
  EXPECT_EQ(log[0], "COM5 (/dev/pts/9): the device has gone; opening it again in 1 s");
  EXPECT_EQ(log[1],
            "COM5 (/dev/pts/9): busy: another program has the port open; opening it again in 2 s");
  EXPECT_TRUE(EndsWith(log[5], "; opening it again in 30 s")) << log[5];
  EXPECT_EQ(log.back(), "COM5 (/dev/pts/9): open again");
  // The new line carries the link's queries.
  RunTo(keeper, 94000);
  EXPECT_FALSE(lines[1]->written.empty());
}

// A network port has no fingerprint that says its far end is back: it is tried every second,
// and the same failure is logged once a minute, not at every try.
TEST_F(KeeperRig, AWaitCappedAtASecondTriesEverySecondAndLogsOnceAMinute) {
  script = {Outcome::Opens};
  LineKeeper::Options options = Options();
  options.mostWaitMs = kReopenFirstMs;
  LineKeeper keeper("tcp://127.0.0.1:4001", std::move(options));
  Attach(keeper);
  RunTo(keeper, 100);
  ASSERT_TRUE(keeper.IsOpen());
  lines[0]->gone = true;  // gone at 150; refused from then on
  RunTo(keeper, 90000);
  ASSERT_GE(tries.size(), 80u);
  for (size_t i = 2; i < tries.size(); ++i) EXPECT_EQ(tries[i] - tries[i - 1], 1000) << i;
  script = {Outcome::Opens};
  RunTo(keeper, 91100);
  EXPECT_TRUE(keeper.IsOpen());
  // The loss, the first refusal, the same refusal a minute later, and the open.
  ASSERT_EQ(log.size(), 4u) << log.back();
  EXPECT_TRUE(EndsWith(log[0], "the device has gone; opening it again in 1 s")) << log[0];
  EXPECT_EQ(log[1], log[2]);
  EXPECT_EQ(log[3], "tcp://127.0.0.1:4001 (/dev/pts/9): open again");
}

TEST_F(KeeperRig, ALineThatFailsSoonKeepsTheGrownWaitOneThatRanLongStartsOver) {
  script = {Outcome::Opens, Outcome::Busy, Outcome::Opens, Outcome::Opens};
  LineKeeper keeper("COM5", Options());
  Attach(keeper);
  RunTo(keeper, 100);
  lines[0]->gone = true;  // gone at once: 1 s, then busy: 2 s, then open again
  RunTo(keeper, 5000);
  ASSERT_EQ(tries.size(), 3u);
  lines[1]->gone = true;  // soon after it opened: the wait grows on, to 4 s
  RunTo(keeper, 10000);
  EXPECT_TRUE(EndsWith(log.back(), ": open again")) << log.back();
  EXPECT_NE(log[log.size() - 2].find("opening it again in 4 s"), std::string::npos);
  RunTo(keeper, 60000);  // runs for 50 s
  lines[2]->gone = true;
  RunTo(keeper, 60200);
  EXPECT_NE(log.back().find("opening it again in 1 s"), std::string::npos) << log.back();
}

TEST_F(KeeperRig, AFaultThatWillNotMendEndsTheTryingUnlessThePortOpenedBefore) {
  script = {Outcome::Denied};
  LineKeeper never("COM5", Options());
  Attach(never);
  RunTo(never, 60000);
  EXPECT_EQ(tries.size(), 1u);
  EXPECT_TRUE(never.GaveUp());
  EXPECT_EQ(never.Failure(), "COM5 (/dev/pts/9): permission denied");
  EXPECT_EQ(log.back(), "COM5 (/dev/pts/9): permission denied; not trying again");

  // A port that worked may work again: a replugged adapter is root's for a moment.
  now = 0;
  tries.clear();
  script = {Outcome::Opens, Outcome::Denied, Outcome::Opens};
  LineKeeper once("COM5", Options());
  Attach(once);
  RunTo(once, 100);
  lines.back()->gone = true;
  RunTo(once, 5000);
  EXPECT_EQ(tries.size(), 3u);
  EXPECT_TRUE(once.IsOpen());
  EXPECT_FALSE(once.GaveUp());
}

TEST_F(KeeperRig, WithoutReopenTheFirstFailureIsTheLastAndTheCallerSaysIt) {
  script = {Outcome::Busy};
  LineKeeper quiet("COM5", Options(false));
  Attach(quiet);
  EXPECT_FALSE(quiet.OpenNow(now));
  EXPECT_EQ(quiet.Failure(), "COM5 (/dev/pts/9): busy: another program has the port open");
  EXPECT_TRUE(log.empty());  // OpenNow leaves the telling to its caller

  script = {Outcome::Opens};
  LineKeeper once("COM5", Options(false));
  Attach(once);
  ASSERT_TRUE(once.OpenNow(now));
  lines.back()->gone = true;
  RunTo(once, 5000);
  EXPECT_TRUE(once.GaveUp());
  EXPECT_EQ(tries.size(), 2u);
  EXPECT_TRUE(log.empty());
}

TEST_F(KeeperRig, APortThatChangesIsTriedAtOnceWithoutGrowingTheWait) {
  // The adapter is pulled at 1000 ms and its node goes; a busy try at 2050 makes the wait
  // 2 s. The node is back at 3000 (tried within a look, busy: the wait stays 2 s), then its
  // owner is set at 3500 (tried again, opens). A port that keeps its node waits its time.
  std::string node = "/dev/ttyUSB0 0:5:1 0:20:8592";
  LineKeeper::Options o = Options();
  o.fingerprint = [&](const std::string&) { return node; };
  script = {Outcome::Opens, Outcome::Busy, Outcome::Busy, Outcome::Opens};
  LineKeeper keeper("COM5", o);
  Attach(keeper);
  RunTo(keeper, 1000);
  lines[0]->gone = true;
  node.clear();
  RunTo(keeper, 2950);
  node = "/dev/ttyUSB0 0:6:1 0:0:8576";
  RunTo(keeper, 3450);
  node = "/dev/ttyUSB0 0:6:1 0:20:8592";
  RunTo(keeper, 4000);
  ASSERT_EQ(tries.size(), 4u);
  EXPECT_EQ(tries[1], 2050);
  EXPECT_GE(tries[2], 3000);
  EXPECT_LE(tries[2], 3000 + kProbeMs);
  EXPECT_GE(tries[3], 3500);
  EXPECT_LE(tries[3], 3500 + kProbeMs);
  EXPECT_TRUE(keeper.IsOpen());
  EXPECT_NE(log[2].find("opening it again in 2 s"), std::string::npos) << log[2];

  // Unchanged, or gone: only the wait's end (4 s, as it failed soon after opening) brings a try.
  lines.back()->gone = true;
  RunTo(keeper, 4900);
  const size_t before = tries.size();
  script = {Outcome::Busy};
  RunTo(keeper, 5950);
  node.clear();
  RunTo(keeper, 7900);
  EXPECT_EQ(tries.size(), before);
  RunTo(keeper, 8200);
  EXPECT_EQ(tries.size(), before + 1);
  EXPECT_LE(keeper.NextWakeMs(now), now + kProbeMs) << "a waiting keeper wakes for its next look";
}

TEST_F(KeeperRig, AnOpenInTheBackgroundNeverHoldsTheCaller) {
  std::atomic<bool> release{false};
  LineKeeper::Options o = Options();
  const auto scripted = o.opener;
  o.opener = [&](const std::string& port) {
    for (int i = 0; i < 500 && !release; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return scripted(port);
  };
  o.openInBackground = true;
  script = {Outcome::Opens};
  LineKeeper keeper("tcp://127.0.0.1:4001", o);
  const auto start = std::chrono::steady_clock::now();
  keeper.Service(0);
  keeper.Service(50);
  EXPECT_FALSE(keeper.IsOpen());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  release = true;
  for (int i = 0; i < 500 && !keeper.IsOpen(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    keeper.Service(100);
  }
  EXPECT_TRUE(keeper.IsOpen());
}

}  // namespace
}  // namespace ravlo::link
