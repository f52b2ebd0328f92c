#include <QTimer>

#include "serial/timer.h"

namespace ravlo {
namespace {

class EventLoopTimer final : public Timer {
 public:
  explicit EventLoopTimer(std::function<void()> onTimer) {
    timer_.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer_, &QTimer::timeout, [cb = std::move(onTimer)] { cb(); });
  }
  void setInterval(int ms) override {
    interval_ = ms;
    apply();
  }
  int interval() const override { return interval_; }
  void setEnabled(bool on) override {
    enabled_ = on;
    apply();
  }
  bool enabled() const override { return enabled_; }

 private:
  void apply() {
    if (enabled_ && interval_ > 0) {
      if (!timer_.isActive() || timer_.interval() != interval_) timer_.start(interval_);
    } else {
      timer_.stop();
    }
  }
  QTimer timer_;
  int interval_ = 0;
  bool enabled_ = false;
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
