/*
 * Runs timers on simulated time. Each timer registers a pointer to its own entry with the clock
 * and removes it on destruction, so the clock must outlive its timers. advance() steps from one
 * due time to the next and calls the callbacks synchronously.
 */
#include "tests/support/manual_clock.h"

#include <algorithm>
#include <limits>

namespace ravlo::testing {

struct ManualClock::Entry {
  std::function<void()> onTimer;
  int interval = 0;
  bool enabled = false;
  int64_t due = 0;
};

class ManualTimer final : public Timer {
 public:
  ManualTimer(ManualClock& clock, std::function<void()> onTimer) : clock_(clock) {
    entry_.onTimer = std::move(onTimer);
    clock_.entries_.push_back(&entry_);
  }
  ~ManualTimer() override {
    auto& v = clock_.entries_;
    v.erase(std::remove(v.begin(), v.end(), &entry_), v.end());
  }
  void setInterval(int ms) override {
    // Setting the same interval again does not restart the countdown.
    if (ms == entry_.interval) return;
    entry_.interval = ms;
    entry_.due = clock_.now_ + ms;
  }
  int interval() const override { return entry_.interval; }
  void setEnabled(bool on) override {
    if (on == entry_.enabled) return;
    entry_.enabled = on;
    if (on) entry_.due = clock_.now_ + entry_.interval;
  }
  bool enabled() const override { return entry_.enabled; }

 private:
  ManualClock& clock_;
  ManualClock::Entry entry_;
};

std::unique_ptr<Timer> ManualClock::createTimer(std::function<void()> onTimer) {
  return std::make_unique<ManualTimer>(*this, std::move(onTimer));
}

void ManualClock::advance(int64_t ms) {
  const int64_t end = now_ + ms;
  for (;;) {
    Entry* next = nullptr;
    for (Entry* e : entries_) {
      if (!e->enabled || e->interval <= 0 || e->due > end) continue;
      // The strict comparison lets the earlier-created timer win a tie.
      if (!next || e->due < next->due) next = e;
    }
    if (!next) break;
    now_ = next->due;
    // Rescheduled before the callback, which may change or destroy the timer. With interval 100,
    // advance(250) from 0 fires at 100 and 200 and leaves 300 due.
    next->due += next->interval;
    next->onTimer();  // may create or destroy timers; the loop looks again from scratch
  }
  now_ = end;
}

}  // namespace ravlo::testing
