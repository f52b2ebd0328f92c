#pragma once
// A timer that fires on the user-interface thread. The component and the window take their
// timers from a TimerSource, so tests can step time by hand instead of sleeping.
#include <cstdint>
#include <functional>
#include <memory>

namespace ravlo {

class Timer {
 public:
  virtual ~Timer() = default;
  virtual void setInterval(int milliseconds) = 0;
  virtual int interval() const = 0;
  // An enabled timer with an interval above 0 fires every interval, on the grid NextTickDue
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

// When the tick after one due at `due` that ran at `ran` falls due (any one unit of time). A
// tick run up to `slack` late keeps the grid; a later one moves the grid on from itself, so
// that two ticks never run closer together than the interval less the slack (a transmitter
// takes one frame a tick), and the ticks a stall took are not made up in a burst.
constexpr int64_t NextTickDue(int64_t due, int64_t ran, int64_t interval, int64_t slack) {
  return ran - due <= slack ? due + interval : ran + interval;
}

// Timers on the Qt event loop of the calling thread (QTimer, precise).
std::unique_ptr<TimerSource> createEventLoopTimerSource();

}  // namespace ravlo
