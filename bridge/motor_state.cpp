/*
 * Turns link replies and misses into a motor's retained values and reports which changed.
 * Commanded() records a direction, Update() refreshes the position and its trend, and StateWord()
 * combines them into the state word. The caller supplies both times, which must come from the same
 * clock.
 */
#include "bridge/motor_state.h"

namespace ravlo::bridge {

void MotorStatus::Commanded(const link::MotorCommand& command, int64_t nowMs) {
  towards_ = command.Towards(config_.invert);
  // With a known position the target decides: from 30, a command to 70 gives +1, to 30 gives 0.
  if (command.action == link::Action::Position && position_)
    towards_ = command.value > *position_ ? +1 : command.value < *position_ ? -1 : 0;
  commandedMs_ = nowMs;
}

MotorChanges MotorStatus::Update(const link::MotorState& state, int64_t nowMs) {
  MotorChanges changes;
  const auto set = [](std::string& held, const std::string& value) {
    if (held == value) return false;
    held = value;
    return true;
  };
  link::MotorView view = link::ViewOf(config_.Polled(), state);
  view.address = config_.Commanded();
  if (state.misses >= link::kMissesForNoReply) {
    changes.availability = set(availability_, "offline");
    // The attributes (once there are any) say it is not replying; last_seen stays.
    if (attributes_ && *attributes_ != view) {
      attributes_ = view;
      changes.attributes = true;
    }
    // Position and state keep their last values while the motor is offline.
    return changes;
  }
  // A single miss changes nothing yet; only a reply brings news.
  if (state.misses != 0 || !state.replied) return changes;
  changes.availability = set(availability_, "online");
  if (view.position) {
    // Must run before position_ is overwritten below, or the two would never differ.
    if (position_ && *position_ != *view.position) trend_ = *view.position > *position_ ? +1 : -1;
    if (position_ != view.position) {
      position_ = view.position;
      changes.position = true;
    }
  }
  // After a command at 5000, a standing reply at 6000 still keeps the direction; one at 6001
  // clears it.
  if (!view.moving && nowMs - commandedMs_ > kCommandSettleMs) {
    towards_ = 0;
    trend_ = 0;
  }
  changes.state = set(state_, StateWord(view));

  if (attributes_ != view || nowMs - attributesMs_ >= kLastSeenRefreshMs) {
    attributes_ = view;
    attributesMs_ = nowMs;
    changes.attributes = true;
  }
  return changes;
}

std::string MotorStatus::StateWord(const link::MotorView& view) const {
  const int openEnd = link::OpenEnd(config_.invert);
  if (view.moving) {
    const int way = towards_ != 0 ? towards_ : trend_;
    if (way == 0) return state_ == "opening" || state_ == "closing" ? state_ : "opening";
    // With the open end at 100, way +1 makes both comparisons false, hence equal: opening.
    const bool towardsOpen = (way < 0) == (openEnd == 0);
    return towardsOpen ? "opening" : "closing";
  }
  if (view.position) {
    if (*view.position == openEnd) return "open";
    if (*view.position == 100 - openEnd) return "closed";
  }
  return "stopped";
}

}  // namespace ravlo::bridge
