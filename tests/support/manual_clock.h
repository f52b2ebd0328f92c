#pragma once
// A TimerSource whose time moves only when a test advances it. Timers fire in time order;
// a timer due at the same moment as another fires in creation order.
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "timing/timer.h"

namespace ravlo::testing {

class ManualClock final : public TimerSource {
 public:
  std::unique_ptr<Timer> createTimer(std::function<void()> onTimer) override;
  // Moves time forward by ms, firing every timer that falls due on the way.
  void advance(int64_t ms);
  int64_t now() const { return now_; }

  struct Entry;

 private:
  friend class ManualTimer;
  int64_t now_ = 0;
  std::vector<Entry*> entries_;
};

}  // namespace ravlo::testing
