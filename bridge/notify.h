#pragma once
// What the daemon tells the service manager (systemd, Type=notify), through libsystemd's
// sd_notify: READY once it is set up, a watchdog ping from its loop, STOPPING on the way out,
// and a STATUS line. Without NOTIFY_SOCKET (not started by systemd) every call does nothing.
#include <cstdint>
#include <string>

namespace ravlo::bridge {

class ServiceNotifier {
 public:
  ServiceNotifier();
  void Ready(const std::string& status);
  void Status(const std::string& status);
  void Stopping();
  // The config is being read again; Ready() says when that is over.
  void Reloading();
  // Pings the watchdog when half its time has gone since the last ping.
  void Service(int64_t nowMs);
  // When Service() next has work; INT64_MAX without a watchdog.
  int64_t NextWakeMs() const;

 private:
  int64_t intervalMs_ = 0;  // half the watchdog's time; 0 without one
  int64_t lastPingMs_ = 0;
};

}  // namespace ravlo::bridge
