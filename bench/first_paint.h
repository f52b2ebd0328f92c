#pragma once
// Prints "painted <ns>" (CLOCK_MONOTONIC) once the watched window's first frame has been
// painted and handed to the window system: the report is queued behind the paint event, so it
// runs after the paint and the flush of the backing store. With RAVLO_BENCH_QUIT_AFTER_PAINT=1
// in the environment the program ends right after the report (for running under a profiler).
#include <QCoreApplication>
#include <QEvent>
#include <QMetaObject>
#include <QObject>
#include <QWidget>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "bench/bench_util.h"

namespace ravlo::bench {

class FirstPaintReporter final : public QObject {
 public:
  explicit FirstPaintReporter(QWidget* window, std::function<void()> afterReport = {})
      : afterReport_(std::move(afterReport)) {
    window->installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Paint && !seen_) {
      seen_ = true;
      watched->removeEventFilter(this);
      QMetaObject::invokeMethod(
          this,
          [this] {
            std::printf("painted %lld\n", static_cast<long long>(NowNs()));
            std::fflush(stdout);
            if (afterReport_) afterReport_();
            const char* quit = std::getenv("RAVLO_BENCH_QUIT_AFTER_PAINT");
            if (quit && std::strcmp(quit, "1") == 0) QCoreApplication::quit();
          },
          Qt::QueuedConnection);
    }
    return false;
  }

 private:
  std::function<void()> afterReport_;
  bool seen_ = false;
};

}  // namespace ravlo::bench
