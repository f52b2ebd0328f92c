#pragma once
// A timer that fires on the user-interface thread. The component and the window take their
// timers from a TimerSource, so tests can step time by hand instead of sleeping.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>

namespace ravlo {

class Timer {
 public:
  virtual ~Timer() = default;
  virtual void setInterval(int milliseconds) = 0;
  virtual int interval() const = 0;
  // An enabled timer with an interval above 0 fires every interval, on the grid TickGrid
  // keeps: never sooner than kTickSlackMs before a whole interval after the last firing.
  virtual void setEnabled(bool enabled) = 0;
  virtual bool enabled() const = 0;
};

class TimerSource {
 public:
  virtual ~TimerSource() = default;
  // The timer starts disabled with interval 0.
  virtual std::unique_ptr<Timer> createTimer(std::function<void()> onTimer) = 0;
};

// A tick may run this much after it fell due and still keep the grid.
constexpr int kTickSlackMs = 5;

// The grid of a periodic tick (in any one unit of time). A tick that runs late is made up
// a little at a time: the next falls due on the grid, but never sooner than the interval less
// the slack after the late one, so that two ticks never run closer together than that (a
// transmitter takes one frame a tick) and the ticks still come at the interval's rate on
// average. A stall that took a whole tick or more is not made up: the grid moves on.
class TickGrid {
 public:
  // The first tick falls due at `first`.
  void Start(int64_t first) { grid_ = due_ = first; }
  // The tick that fell due ran at `ran` (its work done): when the next one falls due.
  int64_t Next(int64_t ran, int64_t interval, int64_t slack) {
    grid_ += interval;
    if (ran >= grid_) grid_ = ran + interval;
    due_ = std::max(grid_, ran + interval - slack);
    return due_;
  }
  int64_t due() const { return due_; }

 private:
  int64_t grid_ = 0;  // where the tick would be had none been late
  int64_t due_ = 0;
};

// Timers on the Qt event loop of the calling thread (QTimer, precise).
std::unique_ptr<TimerSource> createEventLoopTimerSource();

}  // namespace ravlo
