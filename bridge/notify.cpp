#include "bridge/notify.h"

#include <systemd/sd-daemon.h>

#include <cstdint>
#include <limits>

#include "bridge/config.h"
#include "link/clock.h"

namespace ravlo::bridge {

ServiceNotifier::ServiceNotifier() {
  uint64_t usec = 0;
  // sd_watchdog_enabled: > 0 with the time when this process is to ping, 0 when not, < 0 on
  // a malformed setting (taken as none).
  if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0)
    intervalMs_ = std::max<int64_t>(1, int64_t(usec / 2000));
  lastPingMs_ = link::NowMs();
}

void ServiceNotifier::Ready(const std::string& status) {
  // sd_notify: > 0 when sent, 0 without a service manager, < 0 on an error (nothing to do).
  sd_notify(0, Cat("READY=1\nSTATUS=", status).c_str());
}

void ServiceNotifier::Status(const std::string& status) {
  sd_notify(0, Cat("STATUS=", status).c_str());
}

void ServiceNotifier::Reloading() {
  sd_notify(0, "RELOADING=1");
}

void ServiceNotifier::Stopping() {
  sd_notify(0, "STOPPING=1");
}

void ServiceNotifier::Service(int64_t nowMs) {
  if (intervalMs_ == 0 || nowMs - lastPingMs_ < intervalMs_) return;
  sd_notify(0, "WATCHDOG=1");
  lastPingMs_ = nowMs;
}

int64_t ServiceNotifier::NextWakeMs() const {
  if (intervalMs_ == 0) return std::numeric_limits<int64_t>::max();
  return lastPingMs_ + intervalMs_;
}

}  // namespace ravlo::bridge
