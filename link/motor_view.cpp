/*
 * Reduces a watched motor's running state to what is reported of it, and turns reply bits and
 * addresses into numbers and text.
 */
#include "link/motor_view.h"

namespace ravlo::link {

MotorView ViewOf(MotorAddress address, const MotorState& state) {
  MotorView view;
  view.address = address;
  view.replying = state.replied && state.misses < kMissesForNoReply;
  // The last reply's position and limit points stay in the view even after misses have turned
  // replying false.
  if (state.replied) {
    view.positionValid = state.last.positionValid;
    if (state.last.positionValid) view.position = state.last.position;
    view.limitPoints = LimitPoints(state.last.limitPoints);
  }
  view.moving = view.replying && state.moving();
  return view;
}

bool Answered(const MotorState& state) {
  return state.replied || state.misses >= kMissesForNoReply;
}

std::vector<int> LimitPoints(uint8_t bits) {
  std::vector<int> points;
  // Bit 0 is point 1, so 0x05 gives {1, 3}; bits above the fourth are ignored.
  for (int n = 1; n <= 4; ++n)
    if (bits & (1u << (n - 1))) points.push_back(n);
  return points;
}

std::string AddressText(MotorAddress address) {
  if (address.id == 0) return "group";
  return std::to_string(address.id).append(":").append(ChannelList(address.mask));
}

}  // namespace ravlo::link
