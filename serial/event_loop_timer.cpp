#include <QTimer>
#include <algorithm>
#include <chrono>

#include "serial/timer.h"

namespace ravlo {
namespace {

int64_t SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A single-shot QTimer armed anew for each tick, at the time TickGrid gives: a periodic QTimer
// that fires late catches up on its grid at once, and its next tick then comes early.
class EventLoopTimer final : public Timer {
 public:
  explicit EventLoopTimer(std::function<void()> onTimer) : onTimer_(std::move(onTimer)) {
    timer_.setTimerType(Qt::PreciseTimer);
    timer_.setSingleShot(true);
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
    timer_.start(interval_);
  }
  void Fire() {
    const uint64_t generation = generation_;
    onTimer_();
    if (generation != generation_) return;  // the handler stopped or restarted the timer
    // Timed after the handler, which writes the frame: a tick held up before its write moves
    // the grid on by what it lost.
    const int64_t due = grid_.Next(SteadyNs(), interval_ * kNsPerMs, kTickSlackMs * kNsPerMs);
    // Rounded up: a QTimer never fires before its time, so the tick is never early either.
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
