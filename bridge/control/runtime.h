#pragma once
// The daemon's side of its runtime folder (client/runtime.h says what is kept there): the lock
// it holds for as long as it runs, and the record it publishes for the clients.
#include <string>

#include "client/runtime.h"

namespace ravlo::bridge::control {

// Takes <id>.lock in folder (creating the folder), false with why when another daemon holds
// it. The lock lasts until the descriptor closes.
class DaemonLock {
 public:
  DaemonLock() = default;
  ~DaemonLock();
  DaemonLock(const DaemonLock&) = delete;
  DaemonLock& operator=(const DaemonLock&) = delete;
  bool Take(const std::string& folder, const std::string& bridgeId, std::string* why);
  // Writes (or rewrites) the record, atomically; false with why.
  bool Publish(const client::DaemonRecord& record, std::string* why);

 private:
  int fd_ = -1;
  std::string lockPath_, recordPath_;
};

}  // namespace ravlo::bridge::control
