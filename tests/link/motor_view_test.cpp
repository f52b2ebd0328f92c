// The one motor view every face reports from: what "replying" and "moving" mean, the one JSON
// object every face writes of it, and the address as text.
#include <gtest/gtest.h>

#include "link/motor_view.h"
#include "link/motor_view_json.h"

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

// The view's seven fields always, and read back; a face's own fields only where given, under
// their one name each, and reason saying why a motor is not replying.
TEST(MotorView, OneJsonObjectForEveryFaceWithItsOwnFieldsWhereGiven) {
  MotorView v;
  v.address = {5, 0x0001};
  v.replying = true;
  v.positionValid = true;
  v.position = 40;
  v.limitPoints = {2, 4};
  EXPECT_EQ(ViewJson(v).dump(),
            R"({"id":5,"channels":[1],"position":40,"position_valid":true,"limit_points":[2,4],)"
            R"("moving":false,"replying":true})");
  EXPECT_EQ(ViewFromJson(ViewJson(v)), v);

  ViewExtras all;
  all.name = "living_room";
  all.state = "stopped";
  all.portOpen = true;
  all.lastSeen = "2025-05-01T10:00:00Z";
  const nlohmann::ordered_json full = ViewJson(v, all);
  std::vector<std::string> keys;
  for (const auto& [key, value] : full.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "id", "channels", "position", "position_valid",
                                            "limit_points", "moving", "replying", "state", "reason",
                                            "last_seen"}));

  struct Case {
    bool replying, portOpen;
    const char* reason;  // null: JSON null
  };
  for (const Case& c : {Case{true, true, nullptr}, Case{false, true, "no_reply"},
                        Case{false, false, "adapter_offline"}}) {
    v.replying = c.replying;
    ViewExtras e;
    e.portOpen = c.portOpen;
    e.lastSeen = "";  // none heard yet
    const nlohmann::ordered_json j = ViewJson(v, e);
    EXPECT_EQ(j["reason"], c.reason ? nlohmann::ordered_json(c.reason) : nullptr) << j;
    EXPECT_TRUE(j["last_seen"].is_null());
  }
}

TEST(MotorView, AddressAsText) {
  EXPECT_EQ(AddressText({5, 0x0001}), "5:1");
  EXPECT_EQ(AddressText({12, 0x0300}), "12:9,10");
  EXPECT_EQ(AddressText({99, 0x8000}), "99:16");
  EXPECT_EQ(AddressText({0, 0}), "group");
}

}  // namespace
}  // namespace ravlo::link
