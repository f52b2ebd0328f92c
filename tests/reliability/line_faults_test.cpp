// The panel against a misbehaving line: a megabyte of noise among valid replies, and an
// adapter pulled out while the panel polls, then plugged in again.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "serial/port_discovery.h"
#include "tests/reliability/sim_rig.h"

namespace ravlo::testing {
namespace {

using sim::Fault;

sim::SimConfig OneMotor() {
  sim::SimConfig config;
  config.motors = {PairedMotor(5, 1, 40)};
  config.travelSeconds = 2;
  config.seed = 7;
  return config;
}

TEST(LineNoise, AMegabyteOfNoiseAmongRepliesIsJudgedReadByReadAndTheTickKeepsItsPace) {
  SimRig rig(OneMotor());
  ASSERT_TRUE(rig.published);
  rig.ChoosePort("COM5");
  ASSERT_TRUE(rig.comm.PortOpen());
  rig.ChooseReceiver(5, 1);

  // Around the handler: each read it takes is judged by its first 10 bytes alone.
  uint64_t validTaken = 0, otherReads = 0, randomBytes = 0;
  rig.comm.OnReceiveData = [&](TComm&) {
    const uint64_t readsBefore = rig.log.reads;
    const uint8_t statusBefore = rig.state.StatusByte;
    rig.state.ReplySeen = false;
    Comm1ReceiveData(rig.ctx);
    ASSERT_EQ(rig.comm.RThreshold(), 1u);
    if (rig.log.reads == readsBefore) return;
    const std::vector<uint8_t>& read = rig.log.lastRead;
    if (read.size() >= size_t(kReplySize) && IsValidReply(read.data())) {
      ++validTaken;
      ASSERT_TRUE(rig.state.ReplySeen);
      ASSERT_EQ(rig.state.StatusByte, read[8]);
    } else {
      ++otherReads;
      randomBytes += read.size();
      ASSERT_FALSE(rig.state.ReplySeen);
      ASSERT_EQ(rig.state.StatusByte, statusBefore);
    }
  };

  // Mostly pure noise, with stretches where every second reply is valid; a query every tick.
  constexpr uint64_t kNoiseGoal = 1 << 20;
  int64_t ticksBefore = rig.ticks, startMs = rig.clock.now();
  uint64_t heardBefore = rig.simulator->framesHeard();
  for (int phase = 0; randomBytes < kNoiseGoal; ++phase) {
    const bool mixed = phase % 4 == 3;
    rig.simulator->setFault(Fault::Noise, !mixed);
    rig.simulator->setFault(Fault::NoiseMixed, mixed);
    ASSERT_TRUE(rig.Run(60 * kTickIntervalMs)) << "the line stalled in phase " << phase;
    ASSERT_TRUE(rig.comm.PortOpen());
    if (HasFatalFailure()) return;
  }
  // One tick and one query per 150 ms of the clock: nothing hung, nothing skipped a beat.
  const int64_t elapsed = rig.clock.now() - startMs;
  EXPECT_EQ(rig.ticks - ticksBefore, elapsed / kTickIntervalMs);
  EXPECT_EQ(rig.simulator->framesHeard() - heardBefore, uint64_t(elapsed / kTickIntervalMs));
  EXPECT_GE(randomBytes, kNoiseGoal);
  EXPECT_GT(validTaken, 1000u);
  EXPECT_GT(otherReads, validTaken);
  EXPECT_EQ(rig.UserMessages(), 0u);

  // Quiet again: the next valid reply shows the motor where it is.
  rig.simulator->setFault(Fault::Noise, false);
  rig.simulator->setFault(Fault::NoiseMixed, false);
  ASSERT_TRUE(rig.Run(450));
  EXPECT_EQ(rig.controls.Text(ControlId::Edit4), " 40 %");
  EXPECT_TRUE(rig.controls.Visible(ImageSelectXWD(1)));
}

TEST(Unplug, ThePortClosesWithinOnePollQuietlyAndChoosingItAgainAfterReplugResumesQueries) {
  SimRig rig(OneMotor());
  ASSERT_TRUE(rig.published);
  rig.ChoosePort("COM5");
  ASSERT_TRUE(rig.comm.PortOpen());
  rig.ChooseReceiver(5, 1);
  ASSERT_TRUE(rig.Run(600));
  ASSERT_EQ(rig.controls.Text(ControlId::Edit4), " 40 %");

  rig.simulator->unplug();
  rig.clock.advance(TComm::kPollIntervalMs);
  EXPECT_FALSE(rig.comm.PortOpen()) << "still open one poll after the unplug";
  EXPECT_LE(rig.UserMessages(), 1u);

  // Closed for good: the polls and ticks that follow touch the serial layer no more.
  const uint64_t callsAfterClose = rig.log.calls;
  rig.clock.advance(10'000);
  EXPECT_EQ(rig.log.calls, callsAfterClose) << "the panel keeps working a dead line";
  EXPECT_LE(rig.UserMessages(), 1u);

  // The port list still works while the adapter is out, and again once it is back.
  std::vector<std::string> ports;
  EXPECT_TRUE(EnumComPorts(ports));
  ASSERT_TRUE(rig.simulator->replug());
  ASSERT_TRUE(EnumComPorts(ports));
  EXPECT_NE(std::find(ports.begin(), ports.end(), "COM5"), ports.end());

  const size_t messagesBefore = rig.UserMessages();
  rig.ChoosePort("COM5");
  ASSERT_TRUE(rig.comm.PortOpen());
  EXPECT_EQ(rig.UserMessages(), messagesBefore);
  rig.framesExpected = rig.simulator->framesHeard();
  const uint64_t heardBefore = rig.simulator->framesHeard();
  ASSERT_TRUE(rig.Run(900));
  EXPECT_EQ(rig.simulator->framesHeard() - heardBefore, 6u);  // a query every tick
  EXPECT_EQ(rig.simulator->heard().back().words, "receiver 5, channels 1: status query");
  EXPECT_EQ(rig.controls.Text(ControlId::Edit4), " 40 %");
}

}  // namespace
}  // namespace ravlo::testing
