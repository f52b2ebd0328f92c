#pragma once
// A timer that fires on the user-interface thread. The component and the window take their
// timers from a TimerSource, so tests can step time by hand instead of sleeping.
#include <functional>
#include <memory>

namespace ravlo {

class Timer {
 public:
  virtual ~Timer() = default;
  virtual void setInterval(int milliseconds) = 0;
  virtual int interval() const = 0;
  // An enabled timer with an interval above 0 fires every interval.
  virtual void setEnabled(bool enabled) = 0;
  virtual bool enabled() const = 0;
};

class TimerSource {
 public:
  virtual ~TimerSource() = default;
  // The timer starts disabled with interval 0.
  virtual std::unique_ptr<Timer> createTimer(std::function<void()> onTimer) = 0;
};

// Timers on the Qt event loop of the calling thread (QTimer, precise).
std::unique_ptr<TimerSource> createEventLoopTimerSource();

}  // namespace ravlo
