// The transmitter link on an in-memory line, time stepped by hand one tick at a time. A small
// transmitter in the fixture answers status queries for the motors it knows.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <vector>

#include "codec/status_reply.h"
#include "link/motor_view.h"
#include "link/transmitter_link.h"
#include "tests/support/fake_serial_platform.h"

namespace ravlo::link {
namespace {

using Frame = std::array<uint8_t, kFrameSize>;
using testing::FakeLine;
using testing::FakeSerialPlatform;

constexpr MotorAddress kMotor5{5, 0x0001};
constexpr MotorAddress kMotor12{12, 0x0100};

class LinkRig : public ::testing::Test {
 protected:
  // One tick: what the line brought is taken, the tick runs, and the transmitter answers
  // the query it just heard (if it knows the motor and answering is on).
  std::vector<Frame> Tick() {
    link.Service(now);
    now += kTickMs;
    std::vector<Frame> frames = TakeFrames();
    for (const Frame& f : frames) {
      auto d = DecodeFrame(f.data());
      if (!d || d->command != kCmdStatusQuery || !answering) continue;
      auto motor = motors.find(MotorAddress{d->receiverId, d->mask});
      if (motor != motors.end()) Answer(motor->second.first, motor->second.second);
    }
    return frames;
  }
  // Between two ticks: only what the line brought is taken.
  void Read() { link.Service(now - kTickMs / 2); }
  std::vector<Frame> TakeFrames() {
    std::vector<Frame> frames;
    EXPECT_EQ(line.written.size() % kFrameSize, 0u);
    for (size_t i = 0; i + kFrameSize <= line.written.size(); i += kFrameSize) {
      Frame f;
      std::copy_n(line.written.begin() + std::ptrdiff_t(i), kFrameSize, f.begin());
      frames.push_back(f);
    }
    line.written.clear();
    return frames;
  }
  void Answer(uint8_t position, uint8_t status) {
    auto reply = MakeReply(position, status);
    line.incoming.insert(line.incoming.end(), reply.begin(), reply.end());
    line.incoming.push_back(0x00);  // the trailing byte that makes 11
  }
  static Frame Query(MotorAddress m) { return MakeFrame(m.id, m.mask, kCmdStatusQuery, 0).bytes; }

  FakeLine line;
  FakeSerialPlatform platform{line};
  TransmitterLink link{platform};
  int64_t now = 0;
  bool answering = true;
  std::map<MotorAddress, std::pair<uint8_t, uint8_t>> motors;  // position, status bits
};

TEST_F(LinkRig, EachCommandGoesOutOnTwoConsecutiveTicksAsItsExactFrame) {
  struct Case {
    MotorAddress motor;
    uint8_t command, parameter;
    Frame bytes;
  };
  const Case cases[] = {
      {kMotor5, kCmdMotion, kParamUp, {0x9A, 0x05, 0x01, 0x00, 0x0A, 0xDD, 0xD3}},
      {{0, 0}, kCmdMotion, kParamUp, {0x9A, 0x00, 0x00, 0x00, 0x0A, 0xDD, 0xD7}},
      {kMotor12, kCmdGoToPosition, 50, {0x9A, 0x0C, 0x00, 0x01, 0xDD, 0x32, 0xE2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Describe(c.motor));
    link.Queue(c.motor, c.command, c.parameter);
    EXPECT_EQ(Tick(), std::vector<Frame>{c.bytes});
    EXPECT_FALSE(link.CommandsDone());
    EXPECT_EQ(Tick(), std::vector<Frame>{c.bytes});
    EXPECT_TRUE(link.CommandsDone());
    EXPECT_TRUE(Tick().empty());  // nothing watched: the line stays quiet
  }
}

// A loaded machine runs the loop late. A tick a little late keeps the grid; a later one is
// made up 5 ms a tick, so two frames never go out closer than 145 ms, and a long stall is not
// made up at all.
TEST_F(LinkRig, ALateTickIsMadeUpALittleAtATimeAndFramesNeverComeCloserThanTheTickAllows) {
  for (uint8_t id = 1; id <= 12; ++id) link.Queue({id, 0x0001}, kCmdMotion, kParamUp);
  const std::pair<int64_t, int64_t> stalls[] = {{140, 170}, {1480, 1700}};
  std::vector<int64_t> sent;
  for (int64_t t = 0; t <= 2000; ++t) {  // the loop looks every millisecond, but not in a stall
    if (std::any_of(std::begin(stalls), std::end(stalls),
                    [t](const auto& s) { return t >= s.first && t < s.second; }))
      continue;
    link.Service(t);
    if (!TakeFrames().empty()) sent.push_back(t);
  }
  // 170: 20 ms late, made up by 750; 1700: after a stall, the grid moves on.
  EXPECT_EQ(sent, (std::vector<int64_t>{0, 170, 315, 460, 605, 750, 900, 1050, 1200, 1350, 1700,
                                        1850, 2000}));

  // A tick held up between its start and its write: the clock read after the write says by
  // how much.
  int64_t heldUp = 0;
  link.clock = [&] { return now + heldUp; };
  sent.clear();
  for (now = 2001; now <= 2500; ++now) {
    heldUp = now == 2150 ? 20 : 0;
    link.Service(now);
    if (!TakeFrames().empty()) sent.push_back(now + heldUp);
  }
  EXPECT_EQ(sent, (std::vector<int64_t>{2150 + 20, 2315, 2460}));
}

TEST_F(LinkRig, ABurstOfCommandsKeepsOnePerMotorAndSendsTheLastOne) {
  for (int i = 0; i < 1000; ++i) {
    link.Queue(kMotor5, kCmdGoToPosition, uint8_t(i % 101));
    link.Queue(kMotor12, kCmdMotion, i % 2 ? kParamDown : kParamUp);
    ASSERT_LE(link.PendingCount(), 2u);
  }
  const Frame last5 = MakeFrame(5, 0x0001, kCmdGoToPosition, 999 % 101).bytes;
  const Frame last12 = MakeFrame(12, 0x0100, kCmdMotion, kParamDown).bytes;
  std::vector<Frame> sent;
  for (int t = 0; t < 6; ++t)
    for (const Frame& f : Tick()) sent.push_back(f);
  EXPECT_EQ(sent, (std::vector<Frame>{last5, last5, last12, last12}));
  EXPECT_EQ(link.Counters().replaced, 1998u);
}

TEST_F(LinkRig, ACommandForAMotorHalfSentFinishesAndTheNewerOneFollowsTwice) {
  link.Queue(kMotor5, kCmdMotion, kParamUp);
  const Frame up = MakeFrame(5, 1, kCmdMotion, kParamUp).bytes;
  const Frame stop = MakeFrame(5, 1, kCmdMotion, kParamStop).bytes;
  EXPECT_EQ(Tick(), std::vector<Frame>{up});
  link.Queue(kMotor5, kCmdMotion, kParamStop);
  EXPECT_EQ(Tick(), std::vector<Frame>{up});
  EXPECT_EQ(Tick(), std::vector<Frame>{stop});
  EXPECT_EQ(Tick(), std::vector<Frame>{stop});
}

TEST_F(LinkRig, RepliesAreDecodedIntoTheQueriedMotorsState) {
  motors[kMotor5] = {40, kStatusPositionValid | LimitPointBit(1) | LimitPointBit(2)};
  motors[kMotor12] = {75, kStatusPositionValid | kStatusMotion | LimitPointBit(4)};
  link.Watch(kMotor5);
  link.Watch(kMotor12);
  int updates = 0;
  link.onUpdate = [&](MotorAddress, const MotorState&) { ++updates; };
  EXPECT_EQ(Tick(), std::vector<Frame>{Query(kMotor5)});
  EXPECT_EQ(Tick(), std::vector<Frame>{Query(kMotor12)});
  Tick();
  const MotorState* s5 = link.State(kMotor5);
  const MotorState* s12 = link.State(kMotor12);
  ASSERT_TRUE(s5 && s12 && s5->replied && s12->replied);
  EXPECT_EQ(s5->last.position, 40);
  EXPECT_TRUE(s5->last.positionValid);
  EXPECT_EQ(s5->last.limitPoints, 0b0011);
  EXPECT_FALSE(s5->moving());
  EXPECT_EQ(s12->last.position, 75);
  EXPECT_EQ(s12->last.limitPoints, 0b1000);
  EXPECT_TRUE(s12->moving());
  EXPECT_EQ(updates, 2);  // the third reply waits for the next look at the line
  EXPECT_EQ(link.Counters().misses, 0u);
}

// The round's reply is taken at the next tick (the owner need not wake for it); one for a motor
// that is asked about, busy or followed is waited for as it comes, and taken between ticks.
TEST_F(LinkRig, OnlyRepliesSomebodyWaitsForAreTakenAsTheyCome) {
  motors[kMotor5] = {40, kStatusPositionValid};
  link.Watch(kMotor5);
  const auto ask = [&](auto setUp) {
    setUp();
    Tick();
    const bool prompt = link.AwaitsPromptReply();
    EXPECT_EQ(link.NextWakeMs(now - kTickMs), prompt ? now - kTickMs + 20 : now);
    EXPECT_EQ(link.NextWakeMs(now - kTickMs, true), now);  // the owner polls the line
    const uint64_t replies = link.Counters().replies;
    Read();
    const bool takenBetween = link.Counters().replies > replies;
    Tick();  // the next tick takes it whichever it was
    EXPECT_EQ(link.Counters().misses, 0u);
    return prompt && takenBetween;
  };
  EXPECT_FALSE(ask([] {}));  // the round
  EXPECT_TRUE(ask([&] { link.Prioritize(kMotor5); }));
  link.Follow(kMotor5, true);
  EXPECT_TRUE(ask([] {}));
  link.Follow(kMotor5, false);
  motors[kMotor5] = {40, kStatusPositionValid | kStatusMotion};
  Tick();
  EXPECT_TRUE(ask([] {}));  // moving
}

TEST_F(LinkRig, OneQueryAtATimeAMissAfterTwoTicksAndALateReplyIsDropped) {
  link.Watch(kMotor5);
  link.Watch(kMotor12);
  answering = false;
  EXPECT_EQ(Tick(), std::vector<Frame>{Query(kMotor5)});  // tick 0
  EXPECT_TRUE(Tick().empty());                            // tick 1: still waiting
  EXPECT_EQ(link.State(kMotor5)->misses, 0u);
  EXPECT_TRUE(Tick().empty());  // tick 2: gave up, and a quiet tick follows
  EXPECT_EQ(link.State(kMotor5)->misses, 1u);
  Answer(40, kStatusPositionValid);  // motor 5's reply, too late
  // Tick 3: motor 5 is asked again at once, and the late reply is not taken for it.
  EXPECT_EQ(Tick(), std::vector<Frame>{Query(kMotor5)});
  EXPECT_FALSE(link.State(kMotor5)->replied);
  EXPECT_EQ(link.Counters().lateBytes, 11u);
  Answer(60, kStatusPositionValid);
  Read();
  ASSERT_TRUE(link.State(kMotor5)->replied);
  EXPECT_EQ(link.State(kMotor5)->last.position, 60);
  EXPECT_EQ(link.State(kMotor5)->misses, 0u);
}

TEST_F(LinkRig, AMotorThatStopsAnsweringIsAskedAgainAtOnceUntilItCountsAsSilent) {
  link.Watch(kMotor5);
  link.Watch(kMotor12);
  answering = false;
  // Three queries to motor 5, each given up after two ticks and a quiet one: not replying
  // after 9 ticks, whatever the number of motors. Then motor 12 has its turn.
  std::vector<std::vector<Frame>> sent;
  for (int i = 0; i < 10; ++i) sent.push_back(Tick());
  const std::vector<Frame> none;
  const std::vector<Frame> q5{Query(kMotor5)};
  const std::vector<Frame> q12{Query(kMotor12)};
  EXPECT_EQ(sent,
            (std::vector<std::vector<Frame>>{q5, none, none, q5, none, none, q5, none, none, q12}));
  EXPECT_EQ(link.State(kMotor5)->misses, kMissesForNoReply);
  EXPECT_FALSE(ViewOf(kMotor5, *link.State(kMotor5)).replying);
}

TEST_F(LinkRig, AMotorAskedAgainTakesTheRoundsTurnsNotTheMovingMotorsNorTheCommands) {
  constexpr MotorAddress kMotor6{6, 0x0001};
  motors[kMotor12] = {75, kStatusPositionValid | kStatusMotion};  // 5 and 6 never answer
  link.Watch(kMotor12);
  link.Watch(kMotor5);
  link.Watch(kMotor6);
  std::vector<std::vector<Frame>> sent;
  for (int i = 0; i < 14; ++i) sent.push_back(Tick());
  const std::vector<Frame> none, q12{Query(kMotor12)}, q5{Query(kMotor5)}, q6{Query(kMotor6)};
  // Moving motor 12 keeps every other query; motor 5 takes the round's turns until it has
  // missed three times, and only then motor 6 has its turn.
  EXPECT_EQ(sent, (std::vector<std::vector<Frame>>{q12, q5, none, none, q12, q5, none, none, q12,
                                                   q5, none, none, q12, q6}));
  EXPECT_EQ(link.State(kMotor5)->misses, kMissesForNoReply);
  // A command waiting goes before any query.
  link.Queue(kMotor12, kCmdMotion, kParamUp);
  EXPECT_EQ(Tick(), std::vector<Frame>{MakeFrame(12, 0x0100, kCmdMotion, kParamUp).bytes});
}

TEST_F(LinkRig, AMotorThatMissedIsAskedAgainBeforeAWaitingCommandNeverBetweenItsCopies) {
  link.Watch(kMotor5);
  answering = false;
  const Frame up12 = MakeFrame(12, 0x0100, kCmdMotion, kParamUp).bytes;
  const Frame down12 = MakeFrame(12, 0x0100, kCmdMotion, kParamDown).bytes;
  const Frame up6 = MakeFrame(6, 0x0001, kCmdMotion, kParamUp).bytes;
  EXPECT_EQ(Tick(), std::vector<Frame>{Query(kMotor5)});  // tick 0
  link.Queue(kMotor12, kCmdMotion, kParamUp);
  link.Queue({6, 0x0001}, kCmdMotion, kParamUp);
  EXPECT_EQ(Tick(), std::vector<Frame>{up12});            // the query waits, a command goes
  EXPECT_EQ(Tick(), std::vector<Frame>{up12});            // tick 2: missed; the second copy
  EXPECT_EQ(Tick(), std::vector<Frame>{Query(kMotor5)});  // before the waiting command
  link.Queue(kMotor12, kCmdMotion, kParamDown);
  EXPECT_EQ(Tick(), std::vector<Frame>{up6});
  EXPECT_EQ(Tick(), std::vector<Frame>{up6});  // tick 5: missed again
  EXPECT_EQ(Tick(), std::vector<Frame>{Query(kMotor5)});
  EXPECT_EQ(Tick(), std::vector<Frame>{down12});
  EXPECT_EQ(Tick(), std::vector<Frame>{down12});  // tick 8: the third miss
  EXPECT_EQ(link.State(kMotor5)->misses, kMissesForNoReply);
  // Silent now: it waits its turn behind the commands like any motor.
  link.Queue(kMotor12, kCmdMotion, kParamUp);
  EXPECT_EQ(Tick(), std::vector<Frame>{up12});
}

TEST_F(LinkRig, AReplyIsTakenOnlyOnceElevenBytesHaveComeAndABadOneIsAMiss) {
  link.Watch(kMotor5);
  answering = false;
  Tick();
  auto reply = MakeReply(30, kStatusPositionValid);
  line.incoming.assign(reply.begin(), reply.end());  // 10 bytes: not yet
  Read();
  EXPECT_FALSE(link.State(kMotor5)->replied);
  line.incoming.push_back(0x00);
  Read();
  ASSERT_TRUE(link.State(kMotor5)->replied);
  EXPECT_EQ(link.State(kMotor5)->last.position, 30);

  Tick();  // the next query
  reply = MakeReply(31, kStatusPositionValid);
  reply[9] ^= 0xFF;  // wrong check byte
  line.incoming.assign(reply.begin(), reply.end());
  line.incoming.push_back(0x00);
  Tick();
  Tick();
  EXPECT_EQ(link.State(kMotor5)->last.position, 30);
  EXPECT_EQ(link.State(kMotor5)->misses, 1u);
}

// Query counts per motor over a run in which every query is answered at once.
TEST_F(LinkRig, AMovingMotorIsPolledMoreOftenAndEveryStandingOneStillInTurn) {
  std::vector<MotorAddress> all;
  for (uint8_t id = 1; id <= 16; ++id) {
    all.push_back({id, 0x0001});
    motors[all.back()] = {50, kStatusPositionValid};
    link.Watch(all.back());
  }
  motors[all[3]] = {50, kStatusPositionValid | kStatusMotion};
  std::map<MotorAddress, std::vector<int>> queried;  // the ticks each motor was queried on
  for (int t = 0; t < 200; ++t)
    for (const Frame& f : Tick()) queried[{f[1], uint16_t(f[2] | f[3] << 8)}].push_back(t);
  auto maxGap = [](const std::vector<int>& ticks) {
    int gap = 0;
    for (size_t i = 1; i < ticks.size(); ++i) gap = std::max(gap, ticks[i] - ticks[i - 1]);
    return gap;
  };
  EXPECT_LE(maxGap(queried[all[3]]), 3);  // the moving one at least every 450 ms
  for (const MotorAddress& m : all) {
    SCOPED_TRACE(Describe(m));
    EXPECT_GE(queried[m].size(), 5u);
    EXPECT_LE(maxGap(queried[m]), 32);
  }
  motors[all[3]] = {50, kStatusPositionValid};  // it stopped: all stand
  queried.clear();
  for (int t = 0; t < 100; ++t)
    for (const Frame& f : Tick()) queried[{f[1], uint16_t(f[2] | f[3] << 8)}].push_back(t);
  for (const MotorAddress& m : all) EXPECT_LE(maxGap(queried[m]), 17) << Describe(m);
}

// A motor a client asks about jumps the queue once; one nobody asks about any more is no longer
// polled, and a reply to its query in flight goes to nobody.
TEST_F(LinkRig, APrioritizedMotorIsQueriedNextAndAnUnwatchedOneNoMore) {
  std::vector<MotorAddress> all;
  for (uint8_t id = 1; id <= 8; ++id) {
    all.push_back({id, 0x0001});
    motors[all.back()] = {50, kStatusPositionValid};
    link.Watch(all.back());
  }
  std::vector<MotorAddress> order;
  const auto queried = [&](const std::vector<Frame>& frames) {
    for (const Frame& f : frames) order.push_back({f[1], uint16_t(f[2] | f[3] << 8)});
  };
  for (int t = 0; t < 3; ++t) queried(Tick());  // 1, 2, 3
  link.Prioritize(all[6]);
  link.Prioritize(all[6]);        // asked twice: still once
  link.Prioritize({42, 0x0001});  // not watched: nothing
  for (int t = 0; t < 3; ++t) queried(Tick());
  EXPECT_EQ(order, (std::vector<MotorAddress>{all[0], all[1], all[2], all[6], all[3], all[4]}));

  // Unwatched while its query waits for the reply: the reply belongs to nobody.
  answering = false;
  order.clear();
  queried(Tick());
  ASSERT_EQ(order, std::vector<MotorAddress>{all[5]});
  int updates = 0;
  link.onUpdate = [&](MotorAddress, const MotorState&) { ++updates; };
  link.Unwatch(all[5]);
  link.Unwatch({42, 0x0001});  // never watched: nothing
  Answer(50, kStatusPositionValid);
  answering = true;
  order.clear();
  for (int t = 0; t < 16; ++t) queried(Tick());
  EXPECT_EQ(link.State(all[5]), nullptr);
  EXPECT_EQ(std::count(order.begin(), order.end(), all[5]), 0);
  for (size_t i = 0; i < all.size(); ++i) {
    if (i == 5) continue;
    EXPECT_GE(std::count(order.begin(), order.end(), all[i]), 1) << i;
  }
  EXPECT_EQ(link.Counters().lateBytes, 11u);
  // One quiet tick after the drop, then a query a tick; each answered but the last, whose reply
  // is read on the next tick.
  EXPECT_EQ(order.size(), 15u);
  EXPECT_EQ(updates, 14);
}

// At the line's limit: busy motors first, followed ones next, the rest in turn.
TEST_F(LinkRig, ThePollingOrderPutsBusyMotorsFirstFollowedOnesNextAndTheRestInTurn) {
  constexpr int kMotors = 40;
  std::vector<MotorAddress> all;
  for (uint8_t id = 1; id <= kMotors; ++id) {
    all.push_back({id, 0x0001});
    motors[all.back()] = {50, kStatusPositionValid};
    link.Watch(all.back());
  }
  std::map<MotorAddress, std::vector<int>> queried;  // the ticks each motor was asked on
  int tick = 0;
  const auto run = [&](int ticks) {
    queried.clear();
    for (int end = tick + ticks; tick < end; ++tick)
      for (const Frame& f : Tick())
        if (f[4] == kCmdStatusQuery) queried[{f[1], uint16_t(f[2] | f[3] << 8)}].push_back(tick);
  };
  const auto maxGap = [&](MotorAddress m) {  // the longest wait, the run's ends included
    const std::vector<int>& at = queried[m];
    if (at.empty()) return 1 << 30;
    int gap = 0;
    for (size_t i = 1; i < at.size(); ++i) gap = std::max(gap, at[i] - at[i - 1]);
    return gap;
  };

  // Nothing busy, nothing followed: each in turn, once in as many ticks as there are motors.
  run(3 * kMotors);
  for (const MotorAddress& m : all) EXPECT_EQ(maxGap(m), kMotors) << Describe(m);

  // One moving, one followed by two clients.
  const MotorAddress moving = all[3], followed = all[20];
  motors[moving] = {50, kStatusPositionValid | kStatusMotion};
  link.Follow(followed, true);
  link.Follow(followed, true);
  link.Follow({99, 0x0001}, true);  // not watched: nothing
  run(8 * kMotors);
  EXPECT_LE(maxGap(moving), 2);
  EXPECT_LE(maxGap(followed), kFollowedTicks + 4);
  EXPECT_GE(maxGap(followed), kFollowedTicks);  // no more often than it is due
  for (const MotorAddress& m : all) EXPECT_LE(maxGap(m), 4 * kMotors) << Describe(m);

  // A command to a standing motor: it is asked on the tick after its two copies, and stays
  // busy for 3 s though its replies say it stands.
  const MotorAddress commanded = all[30];
  link.Queue(commanded, kCmdMotion, kParamStop);
  const int sentAt = tick;
  run(kRecentCommandTicks);
  ASSERT_FALSE(queried[commanded].empty());
  EXPECT_EQ(queried[commanded].front(), sentAt + 2);
  EXPECT_GE(queried[commanded].size(), size_t(kRecentCommandTicks / 5));
  run(4 * kMotors);  // no longer busy: back in the round
  EXPECT_GT(maxGap(commanded), 4 * 2 + 2);

  // One client lets go: still followed; the second does too: in the round only (whose turns
  // the moving motor halves).
  link.Follow(followed, false);
  run(4 * kMotors);
  EXPECT_LE(maxGap(followed), kFollowedTicks + 4);
  link.Follow(followed, false);
  link.Follow(followed, false);  // once too often: nothing
  run(4 * kMotors);
  EXPECT_EQ(maxGap(followed), 2 * kMotors);
}

TEST_F(LinkRig, ACommandMakesItsMotorsCountAsMovingUntilAReplySaysOtherwise) {
  motors[kMotor5] = {10, kStatusPositionValid};
  link.Watch(kMotor5);
  link.Watch(kMotor12);
  link.Queue({0, 0}, kCmdMotion, kParamDown);  // the group reaches both
  Tick();
  EXPECT_TRUE(link.State(kMotor5)->moving());
  EXPECT_TRUE(link.State(kMotor12)->moving());
  Tick();
  Tick();  // query 5, answered standing
  Tick();
  EXPECT_FALSE(link.State(kMotor5)->moving());
}

TEST_F(LinkRig, AVanishedDeviceEndsTheLink) {
  link.Watch(kMotor5);
  Tick();
  line.gone = true;
  link.Queue(kMotor5, kCmdMotion, kParamUp);
  Tick();
  ASSERT_TRUE(link.Failure().has_value());
  EXPECT_TRUE(link.Failure()->deviceGone);
  line.gone = false;
  EXPECT_TRUE(Tick().empty());
}

}  // namespace
}  // namespace ravlo::link
