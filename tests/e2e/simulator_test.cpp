// The simulator alone, driven through its pseudo-terminal from the panel's side.
#include "sim/simulator.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec/status_reply.h"
#include "sim/console.h"
#include "sim/network_line.h"
#include "sim/options.h"
#include "tests/e2e/test_line.h"

namespace ravlo::sim {
namespace {

using ravlo::testing::TestLine;
using Bytes = std::vector<uint8_t>;

// A motor that answers to one channel of one receiver. Position is in percent of the travel, with
// 0 at the top and 100 at the bottom.
Motor PairedMotor(uint8_t id, int channel, double position = 0) {
  Motor m;
  m.pairings = {{id, channel}};
  m.position = position;
  return m;
}

// Has no pairings and is in programming mode, so it hears nothing but a Learn until it is paired.
Motor LearnableMotor() {
  Motor m;
  m.programming = true;
  return m;
}

TCommandFrame Query(uint8_t id, uint16_t mask) {
  return MakeFrame(id, mask, kCmdStatusQuery, 0);
}
TCommandFrame Motion(uint8_t id, uint16_t mask, uint8_t p) {
  return MakeFrame(id, mask, kCmdMotion, p);
}

// Puts a simulator and a panel-side TestLine on the two ends of one pseudo-terminal. Frames travel
// over the real terminal, but motors and held-back replies follow simulated time, which a test
// moves on with advance(); that is why exact milliseconds can be checked.
class SimulatorTest : public ::testing::Test {
 protected:
  void start(std::vector<Motor> motors, bool lineSpeed = false) {
    SimConfig config;
    config.motors = std::move(motors);
    config.lineSpeed = lineSpeed;
    // The simulator has to exist first, since the next line opens the device it made. A second
    // start() in one test replaces both objects, so counters and motors begin afresh.
    sim_ = std::make_unique<Simulator>(config);
    line_ = std::make_unique<TestLine>(sim_->slavePath());
    // Leaves only start() on failure, not the test that called it.
    ASSERT_TRUE(line_->isOpen());
  }
  // Writes the frame and lets the simulator hear it (once per copy).
  void send(const TCommandFrame& frame, int copies = 1) {
    for (int i = 0; i < copies; ++i) {
      ASSERT_TRUE(line_->write(frame));
      // Each copy is taken in before the next is written, so when send() returns the simulator has
      // acted on every copy, and a reply that isn't held back is already on the line.
      ASSERT_TRUE(sim_->receiveFrames(1, 2000));
    }
  }
  // Queries and reads one whole reply.
  Bytes query(uint8_t id, uint16_t mask) {
    // Only for queries that get an answer. The result is shorter than kReplyLength when too few
    // bytes arrive, so callers check its size before they index it.
    send(Query(id, mask));
    return line_->read(kReplyLength);
  }
  // Refers into the current simulator: a later start() makes such a reference invalid.
  Motor& motor(size_t i) { return sim_->motors()[i]; }

  // Members are destroyed in reverse order, so the panel's end closes before the simulator goes.
  std::unique_ptr<Simulator> sim_;
  std::unique_ptr<TestLine> line_;
};

TEST(DescribeFrameTest, SaysWhatTheFrameMeans) {
  struct Row {
    TCommandFrame frame;
    const char* words;
  };
  // Bit n-1 of the mask stands for channel n: 0x0103 has bits 0, 1 and 8 set and reads as channels
  // 1, 2 and 9. Receiver 0 is the group, and a motion parameter of 3 means a run to limit point 3.
  const Row rows[] = {
      {Motion(5, 0x0001, kParamUp), "receiver 5, channels 1: Up"},
      {Motion(0, 0x0000, kParamStop), "group, channels none: Stop"},
      {Motion(12, 0x0103, kParamDown), "receiver 12, channels 1,2,9: Down"},
      {Motion(7, 0x8000, kParamLearn), "receiver 7, channels 16: Learn"},
      {Motion(7, 0x0001, kParamDelete), "receiver 7, channels 1: Delete"},
      {Motion(5, 0x0001, 3), "receiver 5, channels 1: limit point 3"},
      {MakeFrame(12, 0x0100, kCmdGoToPosition, 50), "receiver 12, channels 9: go to 50 %"},
      {Query(5, 0x0001), "receiver 5, channels 1: status query"},
      {MakeFrame(5, 0x0001, 0x42, 0x07), "receiver 5, channels 1: unknown command 0x42 0x07"},
  };
  for (const Row& row : rows) {
    // The words are made from the decoded bytes, so each row also checks that DecodeFrame() takes
    // the frame back apart correctly.
    auto decoded = DecodeFrame(row.frame.data());
    ASSERT_TRUE(decoded);
    EXPECT_EQ(DescribeFrame(*decoded), row.words);
  }
}

TEST_F(SimulatorTest, StatusQueryGetsElevenBytesWithAValidReplyAndTheRightBits) {
  Motor plain = PairedMotor(5, 1, 40);
  Motor withPoints = PairedMotor(5, 2, 70);
  // Index 0 holds limit point 1, so this motor has points 1 and 3, and 2 and 4 are not stored.
  withPoints.limitPoints = {uint8_t(25), std::nullopt, uint8_t(60), std::nullopt};
  Motor noEnds = PairedMotor(5, 3, 10);
  noEnds.endLimitsSet = false;
  start({plain, withPoints, noEnds});

  struct Row {
    uint16_t mask;
    uint8_t position;
    uint8_t status;
  };
  // Each mask reaches exactly one motor. The third has no end limits: its position byte still
  // carries 10, but the missing valid bit says that it doesn't count.
  const Row rows[] = {
      {0x0001, 40, kStatusPositionValid},
      {0x0002, 70, kStatusPositionValid | LimitPointBit(1) | LimitPointBit(3)},
      {0x0004, 10, 0x00},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.mask);
    const Bytes reply = query(5, row.mask);
    ASSERT_EQ(reply.size(), size_t(kReplyLength));
    EXPECT_TRUE(IsValidReply(reply.data()));
    EXPECT_EQ(reply[7], row.position);
    EXPECT_EQ(reply[8], row.status);
  }

  // The motion bit while the motor runs, gone once it stands again.
  send(Motion(5, 0x0001, kParamDown));
  // The full travel takes 20 s, so 1000 ms are 5 %, and Down raises the position from 40 to 45.
  sim_->advance(1000);
  Bytes reply = query(5, 0x0001);
  EXPECT_EQ(reply[8], kStatusPositionValid | kStatusMotion);
  EXPECT_EQ(reply[7], 45);
  send(Motion(5, 0x0001, kParamStop));
  reply = query(5, 0x0001);
  EXPECT_EQ(reply[8], kStatusPositionValid);
  EXPECT_TRUE(IsValidReply(reply.data()));
}

TEST_F(SimulatorTest, QueriesForNobodyPairedGetNoReply) {
  start({PairedMotor(5, 1, 40)});
  send(Query(5, 0x0002));  // channel 2 of receiver 5: nobody
  send(Query(6, 0x0001));  // receiver 6: nobody
  send(Query(0, 0x0001));  // the group has no single status
  // send() has already waited for each query to be heard, so a wrong reply would have been counted
  // by now.
  EXPECT_EQ(sim_->repliesSent(), 0u);
  // The next answered query's reply is the first thing on the line.
  const Bytes reply = query(5, 0x0001);
  ASSERT_EQ(reply.size(), size_t(kReplyLength));
  EXPECT_TRUE(IsValidReply(reply.data()));
}

TEST_F(SimulatorTest, UpAndDownMoveOverSimulatedTime) {
  start({PairedMotor(5, 1, 50)});
  send(Motion(5, 0x0001, kParamDown), 2);  // both copies, as the panel sends them
  sim_->advance(5000);                     // a quarter of the 20 s travel
  // 5 s of 20 s are 25 %, from 50 to 75. The second copy must not restart the move or add to it.
  EXPECT_NEAR(motor(0).position, 75, 0.01);
  EXPECT_TRUE(motor(0).moving());
  // 10 more seconds would be another 50 % and lead to 125, so this goes well past the end and
  // tests the stop at 100.
  sim_->advance(10000);  // stops at the end, never beyond
  EXPECT_DOUBLE_EQ(motor(0).position, 100);
  EXPECT_FALSE(motor(0).moving());

  send(Motion(5, 0x0001, kParamUp), 2);
  // 4 s are 20 %, which brings the motor from 100 back up to 80.
  sim_->advance(4000);
  EXPECT_NEAR(motor(0).position, 80, 0.01);
  send(Motion(5, 0x0001, kParamStop), 2);
  sim_->advance(4000);
  EXPECT_NEAR(motor(0).position, 80, 0.01);
  EXPECT_FALSE(motor(0).moving());

  // A motor on another channel of the same receiver does not hear it.
  send(Motion(5, 0x0002, kParamDown));
  sim_->advance(1000);
  EXPECT_NEAR(motor(0).position, 80, 0.01);
}

TEST_F(SimulatorTest, GoToPositionMovesThereAndIgnoresValuesAbove100) {
  Motor noEnds = PairedMotor(5, 2, 50);
  noEnds.endLimitsSet = false;
  start({PairedMotor(5, 1, 10), noEnds});
  // The mask covers channels 1 and 2, so both motors hear the frame and only the end limits make
  // the difference.
  send(MakeFrame(5, 0x0003, kCmdGoToPosition, 30), 2);
  // As long as the full travel, so it is enough for any move. This one needs 4 s, from 10 to 30,
  // and the motor must then stand exactly on its target.
  sim_->advance(20000);
  EXPECT_DOUBLE_EQ(motor(0).position, 30);
  EXPECT_DOUBLE_EQ(motor(1).position, 50);  // without end limits it does not know where 30 is
  // The motor stands still at 30, so any movement after this frame could only come from the value
  // 150.
  send(MakeFrame(5, 0x0001, kCmdGoToPosition, 150));
  EXPECT_FALSE(motor(0).moving());
}

TEST_F(SimulatorTest, LearnPairsOnlyMotorsInProgrammingModeAndTheCopyIsHarmless) {
  start({LearnableMotor(), PairedMotor(5, 1)});
  // The first copy pairs channels 1 and 2 and ends programming mode; the second then finds no
  // motor to teach, so no pairing is added twice.
  send(Motion(7, 0x0003, kParamLearn), 2);
  EXPECT_EQ(motor(0).pairings, (std::vector<Pairing>{{7, 1}, {7, 2}}));
  EXPECT_FALSE(motor(0).programming);
  EXPECT_EQ(motor(1).pairings, (std::vector<Pairing>{{5, 1}}));  // not in programming mode
  // Asks through channel 2, the second of the channels just learnt, to show that the new pairing
  // works and isn't merely listed.
  const Bytes reply = query(7, 0x0002);
  ASSERT_EQ(reply.size(), size_t(kReplyLength));
  EXPECT_TRUE(IsValidReply(reply.data()));

  // The group cannot be learnt; the motor stays in programming mode for a real Learn.
  motor(1).programming = true;
  send(Motion(0, 0x0000, kParamLearn));
  EXPECT_TRUE(motor(1).programming);
}

TEST_F(SimulatorTest, DeleteUnpairsMotorsInProgrammingModeFromThoseChannels) {
  Motor twoChannels = PairedMotor(7, 1);
  twoChannels.pairings.push_back({7, 2});
  twoChannels.programming = true;
  start({twoChannels, PairedMotor(7, 1)});
  // The first copy removes 7:1 and ends programming mode, and the second changes nothing. The
  // other motor has the same pairing but isn't in programming mode, so it keeps it.
  send(Motion(7, 0x0001, kParamDelete), 2);
  EXPECT_EQ(motor(0).pairings, (std::vector<Pairing>{{7, 2}}));
  EXPECT_FALSE(motor(0).programming);
  EXPECT_EQ(motor(1).pairings, (std::vector<Pairing>{{7, 1}}));

  // Delete for the group clears every pairing of a motor in programming mode.
  motor(0).programming = true;
  send(Motion(0, 0x0000, kParamDelete));
  EXPECT_TRUE(motor(0).pairings.empty());
}

TEST_F(SimulatorTest, RunToLimitPointUsesOnlyStoredPoints) {
  Motor m = PairedMotor(5, 1, 0);
  m.limitPoints = {uint8_t(25), std::nullopt, uint8_t(60), std::nullopt};
  start({m});
  // Parameter 3 selects limitPoints[2], which is 60.
  send(Motion(5, 0x0001, 3), 2);
  sim_->advance(20000);
  EXPECT_DOUBLE_EQ(motor(0).position, 60);
  send(Motion(5, 0x0001, 2));  // not stored: nothing happens
  EXPECT_FALSE(motor(0).moving());

  // Storing the current position as point 2 makes it known and reported.
  ASSERT_TRUE(sim_->storeLimitPoint(0, 2));
  EXPECT_EQ(query(5, 0x0001)[8],
            kStatusPositionValid | LimitPointBit(1) | LimitPointBit(2) | LimitPointBit(3));
  // Moves away to point 1 at 25 first; otherwise the run to point 2 would start where it ends and
  // prove nothing.
  send(Motion(5, 0x0001, 1));
  sim_->advance(20000);
  EXPECT_DOUBLE_EQ(motor(0).position, 25);
  send(Motion(5, 0x0001, 2));
  sim_->advance(20000);
  EXPECT_DOUBLE_EQ(motor(0).position, 60);
}

TEST_F(SimulatorTest, GroupReachesEveryPairedMotor) {
  start({PairedMotor(5, 1, 50), PairedMotor(12, 9, 50), LearnableMotor()});
  send(Motion(0, 0x0000, kParamDown), 2);
  // 2 s are 10 % of the travel. The two paired motors differ in receiver and channel, yet both go
  // from 50 to 60.
  sim_->advance(2000);
  EXPECT_NEAR(motor(0).position, 60, 0.01);
  EXPECT_NEAR(motor(1).position, 60, 0.01);
  EXPECT_DOUBLE_EQ(motor(2).position, 0);  // not paired: out of reach
}

TEST_F(SimulatorTest, BadBytesAreSkippedAndTheNextGoodFrameIsDecoded) {
  const TCommandFrame up = Motion(5, 0x0001, kParamUp);
  const Bytes upBytes(up.bytes.begin(), up.bytes.end());
  auto join = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  Bytes badCheck = upBytes;
  // Flips one bit in the last of the seven bytes, the check byte, so the rest of the frame still
  // looks right.
  badCheck[6] ^= 0x01;
  struct Row {
    const char* name;
    Bytes bytes;
    uint64_t skipped;
  };
  // After a false start the search must go on from the next byte. In the cut-off row, seven bytes
  // counted from the first 0x9A would take in four bytes of the good frame; only the three stray
  // bytes may be dropped.
  const std::vector<Row> rows = {
      {"noise before", join({{0x00, 0x13, 0xD8}, upBytes}), 3},
      {"bad check before", join({badCheck, upBytes}), 7},
      {"cut-off frame before", join({{0x9A, 0x05, 0x01}, upBytes}), 3},
      {"header inside the bad frame", join({{0x9A, 0x9A}, upBytes}), 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new simulator for each row, so that framesHeard() and bytesSkipped() count from zero.
    start({PairedMotor(5, 1, 50)});
    // The bad and the good bytes go out in one write, so the decoder has to find the frame's start
    // within the data.
    ASSERT_TRUE(line_->write(row.bytes));
    ASSERT_TRUE(sim_->receiveFrames(1, 2000));
    EXPECT_EQ(sim_->framesHeard(), 1u);
    EXPECT_EQ(sim_->bytesSkipped(), row.skipped);
    ASSERT_FALSE(sim_->heard().empty());
    EXPECT_EQ(sim_->heard().back().words, "receiver 5, channels 1: Up");
    EXPECT_TRUE(motor(0).moving());
  }
}

TEST_F(SimulatorTest, AFrameSplitAcrossWritesIsDecodedWhole) {
  start({PairedMotor(5, 1, 50)});
  const TCommandFrame q = Query(5, 0x0001);
  ASSERT_TRUE(line_->write(Bytes(q.bytes.begin(), q.bytes.begin() + 3)));
  // Takes in the first three bytes, which are not yet a frame. They have to be kept until the
  // other four arrive.
  ASSERT_TRUE(sim_->receive(2000));
  EXPECT_EQ(sim_->framesHeard(), 0u);
  ASSERT_TRUE(line_->write(Bytes(q.bytes.begin() + 3, q.bytes.end())));
  ASSERT_TRUE(sim_->receiveFrames(1, 2000));
  EXPECT_EQ(line_->read(kReplyLength).size(), size_t(kReplyLength));
}

TEST_F(SimulatorTest, RepeatedCopiesAreCountedOnOneEntry) {
  start({PairedMotor(5, 1)});
  send(Motion(5, 0x0001, kParamUp), 2);
  ASSERT_EQ(sim_->heard().size(), 1u);
  // Two equal frames with no simulated time between them make one entry with a count of 2.
  EXPECT_EQ(sim_->heard().back().copies, 2);
  sim_->advance(1000);  // later, the same frame is a new send
  send(Motion(5, 0x0001, kParamUp));
  EXPECT_EQ(sim_->heard().size(), 2u);
}

// --- faults ---------------------------------------------------------------------------------

TEST_F(SimulatorTest, DropRepliesSendsNothingUntilSwitchedOff) {
  start({PairedMotor(5, 1, 40)});
  sim_->setFault(Fault::DropReplies, true);
  send(Query(5, 0x0001));
  // send() returns only after the query was heard, and this simulator doesn't pace its bytes, so a
  // reply would be readable by now.
  EXPECT_FALSE(line_->readableNow());
  sim_->setFault(Fault::DropReplies, false);
  const Bytes reply = query(5, 0x0001);  // the first bytes on the line are the next reply
  ASSERT_EQ(reply.size(), size_t(kReplyLength));
  EXPECT_TRUE(IsValidReply(reply.data()));
}

TEST_F(SimulatorTest, CorruptCheckInvertsOnlyTheCheckByte) {
  start({PairedMotor(5, 1, 40)});
  sim_->setFault(Fault::CorruptCheck, true);
  const Bytes reply = query(5, 0x0001);
  ASSERT_EQ(reply.size(), size_t(kReplyLength));
  EXPECT_EQ(reply[0], kReplyHeader);
  EXPECT_FALSE(IsValidReply(reply.data()));
  // The reply that should have been sent, built apart from the simulator: position 40, then
  // receiver 5 and mask 0x0001 among the data bytes.
  const auto good = MakeReply(40, kStatusPositionValid, {5, 0x01, 0x00, 0, 0, 0});
  // The cast is needed because ~ works on int: for 0x5A it gives a negative number, and only the
  // cast brings it back to 0xA5.
  EXPECT_EQ(reply[9], uint8_t(~good[9]));
  // Compares bytes 0 to 8, everything before the check byte, so nothing else in the reply may have
  // changed.
  EXPECT_TRUE(std::equal(good.begin(), good.begin() + 9, reply.begin()));
}

TEST_F(SimulatorTest, SplitReplySendsTenBytesThenTheEleventhAfterTheGap) {
  start({PairedMotor(5, 1, 40)});
  sim_->setFault(Fault::SplitReply, true);
  sim_->setSplitGapMs(120);
  send(Query(5, 0x0001));
  const Bytes first = line_->read(10);
  ASSERT_EQ(first.size(), 10u);
  // Ten bytes are enough for a valid reply, since the check doesn't cover the trailer. A reader
  // needn't wait for the late eleventh byte.
  EXPECT_TRUE(IsValidReply(first.data()));
  // 119 ms and then 1 more make the 120 ms gap, so the byte must come neither early nor late.
  sim_->advance(119);
  EXPECT_FALSE(line_->readableNow());  // the simulator still holds the 11th byte
  sim_->advance(1);
  EXPECT_EQ(line_->read(1), Bytes{kReplyTrailer});
}

// At 2400 bit/s a byte takes 4.17 ms: the query has come in whole after 29 ms, and the reply's
// bytes follow one by one, the last 75 ms after the query was written.
TEST_F(SimulatorTest, AtLineSpeedTheReplyStartsAfterTheQueryAndComesAByteAtATime) {
  start({PairedMotor(5, 1, 40)}, true);
  send(Query(5, 0x0001));
  // The checks fall at 32, 33, 73 and 74 ms of simulated time: nothing yet, the header, the next
  // nine bytes, and the trailer.
  sim_->advance(32);
  EXPECT_FALSE(line_->readableNow());
  sim_->advance(1);
  EXPECT_EQ(line_->read(1), Bytes{kReplyHeader});
  sim_->advance(40);
  EXPECT_EQ(line_->read(9).size(), 9u);
  EXPECT_FALSE(line_->readableNow());
  sim_->advance(1);
  EXPECT_EQ(line_->read(1), Bytes{kReplyTrailer});
}

TEST_F(SimulatorTest, DelayReplyHoldsEveryReplyBackInOrder) {
  start({PairedMotor(5, 1, 40), PairedMotor(5, 2, 70)});
  sim_->setFault(Fault::DelayReply, true);
  sim_->setReplyDelayMs(500);
  send(Query(5, 0x0001));
  // The first reply is due at 500 ms. The second query comes at 150 ms, so its reply is due at
  // 650. The steps below stop at 499, 500, 649 and 650 ms, which shows that each delay runs from
  // its own query.
  sim_->advance(150);
  send(Query(5, 0x0002));
  sim_->advance(349);
  EXPECT_FALSE(line_->readableNow());
  sim_->advance(1);
  const Bytes first = line_->read(kReplyLength);
  ASSERT_EQ(first.size(), size_t(kReplyLength));
  EXPECT_EQ(first[7], 40);
  sim_->advance(149);
  EXPECT_FALSE(line_->readableNow());
  sim_->advance(1);
  const Bytes second = line_->read(kReplyLength);
  ASSERT_EQ(second.size(), size_t(kReplyLength));
  EXPECT_EQ(second[7], 70);
}

TEST_F(SimulatorTest, NoiseReplacesRepliesAndMixedNoiseAlternatesWithValidOnes) {
  start({PairedMotor(5, 1, 40)});
  sim_->setFault(Fault::Noise, true);
  for (int i = 0; i < 5; ++i) {
    const Bytes r = query(5, 0x0001);
    ASSERT_EQ(r.size(), size_t(kReplyLength));
    // Noise has the length of a reply, so a reader can tell it only by its content; the first byte
    // already differs.
    EXPECT_NE(r[0], kReplyHeader);
  }
  // Switched off first, so that the alternation seen next comes from the mixed fault alone.
  sim_->setFault(Fault::Noise, false);
  sim_->setFault(Fault::NoiseMixed, true);
  int valid = 0;
  for (int i = 0; i < 6; ++i) {
    const Bytes r = query(5, 0x0001);
    ASSERT_EQ(r.size(), size_t(kReplyLength));
    const bool ok = IsValidReply(r.data());
    // The mixed fault starts with noise: replies 0, 2 and 4 are bad, and 1, 3 and 5 are valid,
    // which makes three of six.
    EXPECT_EQ(ok, i % 2 == 1) << i;
    valid += ok;
  }
  EXPECT_EQ(valid, 3);
}

TEST_F(SimulatorTest, UnplugHangsTheLineUpAndReplugOpensANewOneWithTheSameMotors) {
  start({PairedMotor(5, 1, 40)});
  const std::string oldPath = sim_->slavePath();
  std::string seenOld, seenNew;
  // Set before the replug, because the callback runs during it and is given the old and the new
  // path.
  sim_->onReplug = [&](const std::string& o, const std::string& n) {
    seenOld = o;
    seenNew = n;
  };
  sim_->unplug();
  EXPECT_FALSE(sim_->plugged());
  EXPECT_TRUE(line_->hungUp());
  Bytes none;
  // Passes if the write fails or if the line reports the hang-up, since either one tells the panel
  // that the device is gone.
  EXPECT_FALSE(line_->write(Query(5, 0x0001)) && !line_->hungUp(0));
  sim_->advance(1000);  // runs quietly while unplugged

  ASSERT_TRUE(sim_->replug());
  EXPECT_EQ(seenOld, oldPath);
  EXPECT_EQ(seenNew, sim_->slavePath());
  // The old descriptor stays hung up after a replug; the panel has to open the new path itself.
  line_->reopen(sim_->slavePath());
  ASSERT_TRUE(line_->isOpen());
  const Bytes reply = query(5, 0x0001);
  ASSERT_EQ(reply.size(), size_t(kReplyLength));
  EXPECT_EQ(reply[7], 40);
  EXPECT_FALSE(sim_->replug());  // already plugged
}

// --- options and run-time commands -------------------------------------------------------------

TEST(SimOptionsTest, BuildsTheStartingMotorsAndSettings) {
  // Mixes "--option value" with "--option=value". The "-" in the limits leaves point 2 unset,
  // 12:10 finds a motor by its second pairing, and #3 is the third motor counted from 1, here the
  // one from --learnable.
  const Options o =
      ParseOptions({"--motor", "5:1", "--motor=12:9,10@40", "--limits", "5:1=25,-,60",
                    "--learnable", "--program", "12:10", "--no-ends", "#3", "--name", "COM7",
                    "--travel", "2.5", "--fault", "split-reply", "--delay=800", "--quiet"});
  ASSERT_EQ(o.error, "");
  const auto& m = o.config.motors;
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0].pairings, (std::vector<Pairing>{{5, 1}}));
  EXPECT_EQ(m[0].limitPoints[0], 25);
  EXPECT_FALSE(m[0].limitPoints[1]);
  EXPECT_EQ(m[0].limitPoints[2], 60);
  EXPECT_EQ(m[1].pairings, (std::vector<Pairing>{{12, 9}, {12, 10}}));
  EXPECT_DOUBLE_EQ(m[1].position, 40);
  EXPECT_TRUE(m[1].programming);
  EXPECT_TRUE(m[2].pairings.empty());
  EXPECT_TRUE(m[2].programming);
  EXPECT_FALSE(m[2].endLimitsSet);
  EXPECT_EQ(o.config.portName, "COM7");
  EXPECT_DOUBLE_EQ(o.config.travelSeconds, 2.5);
  EXPECT_EQ(o.config.faults, std::vector<Fault>{Fault::SplitReply});
  EXPECT_EQ(o.config.replyDelayMs, 800);
  EXPECT_EQ(o.view, ViewMode::Quiet);
}

// The messages are what a script or a user reads on stderr: each names the option and the fault.
TEST(SimOptionsTest, RejectsWhatItCannotUnderstand) {
  struct Row {
    std::vector<std::string> args;
    std::string error;
  };
  // For a value that is out of range or malformed the message quotes the whole value, while an
  // unknown option is named without its "=1". #2 fails because --learnable made only one motor.
  const Row rows[] = {
      {{"--motor", "0:1"},
       "--motor wants ID:CH[,CH...][@POSITION], not \"0:1\": receiver ID 0 is out of range 1 to "
       "99"},
      {{"--motor", "5:17"},
       "--motor wants ID:CH[,CH...][@POSITION], not \"5:17\": channel 17 is out of range 1 to "
       "16"},
      {{"--motor", "5:1@101"}, "--motor wants ID:CH[,CH...][@POSITION], not \"5:1@101\""},
      {{"--motor", "5"}, "--motor wants ID:CH[,CH...][@POSITION], not \"5\""},
      {{"--limits", "5:1=30"}, "--limits: no motor 5:1"},
      {{"--motor", "5:1", "--limits", "5:1=1,2,3,4,5"}, "--limits: at most four limit points"},
      {{"--name", "ttyS0"}, "--name wants COMn, not \"ttyS0\""},
      {{"--travel", "0"}, "--travel wants seconds (0.1 to 3600), not \"0\""},
      {{"--fault", "explode"}, "unknown fault \"explode\""},
      {{"--motor"}, "--motor wants a value"},
      {{"--quiet=yes"}, "--quiet takes no value"},
      {{"stray"}, "unexpected argument \"stray\""},
      {{"--bogus=1", "--motor", "5:1"}, "unknown option --bogus"},
      {{"--listen", "localhost:4001"}, "--listen wants HOST:PORT or PORT, not \"localhost:4001\""},
      {{"--learnable", "--no-ends", "#2"}, "--no-ends: no motor #2"},
      {{"--config", "/nonexistent/sim.conf"},
       "--config /nonexistent/sim.conf: No such file or directory"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.args.front() + " " + row.args.back());
    const Options o = ParseOptions(row.args);
    EXPECT_EQ(o.error, row.error);
    // A file that cannot be read is not a mistake in writing the command line.
    EXPECT_EQ(o.showUsage, row.args.front() != "--config");
  }
}

// "--listen" takes numeric hosts only, so that nothing is looked up before the line is served.
TEST(SimOptionsTest, ListenAddressIsANumericHostAndAPort) {
  struct Row {
    const char* text;
    const char* host;  // nullptr: refused
    const char* port;
  };
  // A port alone gets the loopback address. Ports run from 0 to 65535, and a host must come with a
  // port. An IPv6 address needs brackets, because its own colons would hide where the port begins,
  // and brackets around an IPv4 address are refused.
  const Row rows[] = {
      {"4001", "127.0.0.1", "4001"},    {"0", "127.0.0.1", "0"},
      {"0.0.0.0:0", "0.0.0.0", "0"},    {"127.0.0.5:65535", "127.0.0.5", "65535"},
      {"[::1]:8080", "::1", "8080"},    {"", nullptr, nullptr},
      {"65536", nullptr, nullptr},      {"127.0.0.1", nullptr, nullptr},
      {"127.0.0.1:", nullptr, nullptr}, {":4001", nullptr, nullptr},
      {"4001x", nullptr, nullptr},      {"localhost:4001", nullptr, nullptr},
      {"::1:8080", nullptr, nullptr},   {"[127.0.0.1]:80", nullptr, nullptr},
      {"[::1]", nullptr, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    const auto address = ParseListenAddress(row.text);
    ASSERT_EQ(address.has_value(), row.host != nullptr);
    // A refused row has no host or port to compare; the check above has already settled it.
    if (!address) continue;
    EXPECT_EQ(address->host, row.host);
    EXPECT_EQ(address->port, row.port);
  }
}

TEST(SimOptionsTest, ReadsAConfigFile) {
  const std::string path = ::testing::TempDir() + "/sim_options_test.conf";
  {
    std::FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_TRUE(f);
    std::fputs(
        "# two motors\nmotor 5:1@20\nmotor 6:2  # trailing comment\nlimits 6:2=-,50\n"
        "fault noise\n",
        f);
    // The file must be closed before it is parsed, or the text could still sit in the stream's
    // buffer.
    std::fclose(f);
  }
  const Options o = ParseOptions({"--config", path});
  ASSERT_EQ(o.error, "");
  ASSERT_EQ(o.config.motors.size(), 2u);
  // "-,50" skips point 1 and sets point 2, which is index 1.
  EXPECT_EQ(o.config.motors[1].limitPoints[1], 50);
  EXPECT_EQ(o.config.faults, std::vector<Fault>{Fault::Noise});

  // The file's lines take the place of its --config among the other options.
  const Options around =
      ParseOptions({"--motor", "1:1", "--config", path, "--learnable", "--no-ends", "#4"});
  ASSERT_EQ(around.error, "");
  // The order is 1:1, then 5:1 and 6:2 from the file, then the learnable motor. That makes #4 the
  // last one, at index 3.
  ASSERT_EQ(around.config.motors.size(), 4u);
  EXPECT_EQ(around.config.motors[0].pairings, (std::vector<Pairing>{{1, 1}}));
  EXPECT_EQ(around.config.motors[1].pairings, (std::vector<Pairing>{{5, 1}}));
  EXPECT_TRUE(around.config.motors[3].programming);
  EXPECT_FALSE(around.config.motors[3].endLimitsSet);
  std::remove(path.c_str());
}

TEST(SimOptionsTest, MistakesInAConfigFileNameTheFileAndTheLine) {
  const std::string path = ::testing::TempDir() + "/sim_options_mistakes.conf";
  struct Row {
    const char* text;
    const char* error;  // after "PATH:"
  };
  const Row rows[] = {
      {"motor 5:1\nquiet yes\n", "2: --quiet takes no value"},
      {"--plain=yes\n", "1: --plain takes no value"},
      {"# nothing yet\n\n  motor\n", "3: --motor wants a value"},
      {"travel=0\n", "1: --travel wants seconds (0.1 to 3600), not \"0\""},
      {"bogus 3\n", "1: unknown option --bogus"},
      {"motor 5:1 6:1\n", "1: one option per line, not \"motor 5:1 6:1\""},
      {"motor 5:1\nlimits 9:9=10\n", "2: --limits: no motor 9:9"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    {
      std::FILE* f = std::fopen(path.c_str(), "w");
      ASSERT_TRUE(f);
      std::fputs(row.text, f);
      std::fclose(f);
    }
    // The valid --plain after the file shows that a later option doesn't hide the file's error.
    const Options o = ParseOptions({"--config", path, "--plain"});
    EXPECT_EQ(o.error, path + ":" + row.error);
    EXPECT_FALSE(o.showUsage);
  }
  std::remove(path.c_str());
}

TEST_F(SimulatorTest, RunTimeCommandsAndTheViewShowTheState) {
  start({PairedMotor(5, 1, 50)});
  int selected = 0;
  // The commands are run here without the program: RunCommand() changes the simulator and returns
  // the reply text, and KeyCommand() turns a key into such a command.
  EXPECT_EQ(RunCommand(*sim_, "fault split-reply on", selected).reply, "split-reply on");
  EXPECT_TRUE(sim_->fault(Fault::SplitReply));
  RunCommand(*sim_, KeyCommand('s', selected), selected);  // the key toggles it back off
  EXPECT_FALSE(sim_->fault(Fault::SplitReply));
  RunCommand(*sim_, "program 5:1", selected);
  EXPECT_TRUE(motor(0).programming);
  RunCommand(*sim_, "store #1 4", selected);
  // The motor stands at 50, and point 4 is index 3.
  EXPECT_EQ(motor(0).limitPoints[3], 50);
  // The command only reports the wish to quit; ending the program is left to the caller.
  EXPECT_TRUE(RunCommand(*sim_, KeyCommand('q', selected), selected).quit);
  EXPECT_EQ(RunCommand(*sim_, "store #2 1", selected).reply, "no motor #2");

  send(Motion(5, 0x0001, kParamUp), 2);
  // No simulated time has passed since the Up, so the row shows the motor as moving while it is
  // still at 50.0 % with the bar half filled. "x2" counts the two copies sent.
  const std::string view = RenderView(*sim_, selected);
  EXPECT_NE(view.find("receiver 5, channels 1: Up  x2"), std::string::npos) << view;
  EXPECT_NE(view.find("5:1  [###############...............]  50.0 %  moving up"),
            std::string::npos)
      << view;
  EXPECT_NE(view.find("PROGRAMMING"), std::string::npos);
}

}  // namespace
}  // namespace ravlo::sim
