// A system without the daemon: no port is held, and every verb opens its port itself.
#include "client/daemon.h"

namespace ravlo::client {

std::vector<DaemonRecord> RunningDaemons() {
  return {};
}

bool IsHeld(const DaemonRecord&, const std::string&, const std::string&) {
  return false;
}

DaemonRoute FindDaemon(const std::string&) {
  return {};
}

}  // namespace ravlo::client
