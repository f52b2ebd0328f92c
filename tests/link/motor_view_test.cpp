// The one motor view every face reports from: what "replying" and "moving" mean, and the
// address as text.
#include <gtest/gtest.h>

#include "link/motor_view.h"

namespace ravlo::link {
namespace {

TEST(MotorView, ReplyingAndMovingMeanTheSameForEveryFace) {
  constexpr MotorAddress kMotor{5, 0x0001};
  MotorState s;
  EXPECT_FALSE(ViewOf(kMotor, s).replying);
  EXPECT_FALSE(Answered(s));

  s.replied = true;
  s.last.positionValid = true;
  s.last.position = 40;
  s.last.limitPoints = 0b1010;
  MotorView v = ViewOf(kMotor, s);
  EXPECT_TRUE(v.replying);
  EXPECT_EQ(v.position, 40);
  EXPECT_EQ(v.limitPoints, (std::vector<int>{2, 4}));
  EXPECT_FALSE(v.moving);

  s.expectMoving = true;  // a command went out, no reply since: moving at once
  EXPECT_TRUE(ViewOf(kMotor, s).moving);
  s.expectMoving = false;
  s.last.moving = true;  // the reply says it runs
  EXPECT_TRUE(ViewOf(kMotor, s).moving);

  s.misses = kMissesForNoReply - 1;
  EXPECT_TRUE(ViewOf(kMotor, s).replying);
  s.misses = kMissesForNoReply;  // three unanswered queries: neither replying nor moving
  v = ViewOf(kMotor, s);
  EXPECT_FALSE(v.replying);
  EXPECT_FALSE(v.moving);
  EXPECT_EQ(v.position, 40);  // the last known position stays

  MotorState silent;
  silent.misses = kMissesForNoReply;
  EXPECT_TRUE(Answered(silent));
  s.last.positionValid = false;
  EXPECT_FALSE(ViewOf(kMotor, s).position);
}

TEST(MotorView, AddressAsText) {
  EXPECT_EQ(AddressText({5, 0x0001}), "5:1");
  EXPECT_EQ(AddressText({12, 0x0300}), "12:9,10");
  EXPECT_EQ(AddressText({99, 0x8000}), "99:16");
  EXPECT_EQ(AddressText({0, 0}), "group");
}

}  // namespace
}  // namespace ravlo::link
