#include <QTimer>
#include <algorithm>
#include <chrono>

#include "timing/timer.h"

namespace ravlo {
namespace {

int64_t SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A QTimer on the grid TickGrid keeps. On the grid it runs periodic: Qt keeps its timeouts to
// the nanosecond, so the ticks do not wander. A periodic QTimer that fires late catches up at
// once, though, and its next tick comes early: after a late tick the timer is armed as a
// single shot for each tick until TickGrid is back on its grid.
class EventLoopTimer final : public Timer {
 public:
  explicit EventLoopTimer(std::function<void()> onTimer) : onTimer_(std::move(onTimer)) {
    timer_.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer_, &QTimer::timeout, [this] { Fire(); });
  }
  void setInterval(int ms) override {
    if (ms == interval_) return;
    interval_ = ms;
    apply();
  }
  int interval() const override { return interval_; }
  void setEnabled(bool on) override {
    if (on == enabled_) return;
    enabled_ = on;
    apply();
  }
  bool enabled() const override { return enabled_; }

 private:
  static constexpr int64_t kNsPerMs = 1'000'000;

  // Starts the grid from now, or stops.
  void apply() {
    ++generation_;
    timer_.stop();
    if (!enabled_ || interval_ <= 0) return;
    grid_.Start(SteadyNs() + interval_ * kNsPerMs);
    Periodic();
  }
  void Periodic() {
    timer_.setSingleShot(false);
    timer_.start(interval_);
  }
  void Fire() {
    // Timed as it fires, as a periodic QTimer would be: the handler's own work (the window's
    // updates) does not move the grid, only a late wake-up does.
    const int64_t ran = SteadyNs();
    const uint64_t generation = generation_;
    onTimer_();
    if (generation != generation_) return;  // the handler stopped or restarted the timer
    const int64_t onGrid = grid_.due() + interval_ * kNsPerMs;
    const int64_t due = grid_.Next(ran, interval_ * kNsPerMs, kTickSlackMs * kNsPerMs);
    if (due == onGrid) {
      if (timer_.isSingleShot()) Periodic();  // back on the grid: from this tick on
      return;
    }
    // Rounded up: a QTimer never fires before its time, so the tick is never early either.
    timer_.setSingleShot(true);
    timer_.start(int((std::max<int64_t>(0, due - SteadyNs()) + kNsPerMs - 1) / kNsPerMs));
  }

  std::function<void()> onTimer_;
  QTimer timer_;
  int interval_ = 0;
  bool enabled_ = false;
  TickGrid grid_;            // in steady-clock nanoseconds
  uint64_t generation_ = 0;  // counts apply(), which the handler may call
};

class EventLoopTimerSource final : public TimerSource {
 public:
  std::unique_ptr<Timer> createTimer(std::function<void()> onTimer) override {
    return std::make_unique<EventLoopTimer>(std::move(onTimer));
  }
};

}  // namespace

std::unique_ptr<TimerSource> createEventLoopTimerSource() {
  return std::make_unique<EventLoopTimerSource>();
}

}  // namespace ravlo
