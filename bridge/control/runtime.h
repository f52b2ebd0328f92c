#pragma once
// Where a running daemon can be found. Each `ravlo bridge` keeps three files in its runtime
// folder, named after its bridge_id:
//   <id>.sock  the control socket (mode 0660, the group of the transmitter's device);
//   <id>.lock  locked (flock) for as long as the daemon runs: a lock nobody holds means the
//              daemon has gone, whatever files it left;
//   <id>.json  its record: the port as configured, the device it stands for, the process.
//
// The runtime folder is $RAVLO_RUNTIME_DIR when that is set; else, for the daemon,
// $RUNTIME_DIRECTORY (set by systemd for a service with RuntimeDirectory=ravlo, that is
// /run/ravlo), /run/ravlo for root, or $XDG_RUNTIME_DIR/ravlo for a user (/tmp/ravlo-<uid>
// without one). Clients look in $XDG_RUNTIME_DIR/ravlo (or /tmp/ravlo-<uid>) and /run/ravlo.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ravlo::bridge::control {

constexpr const char* kRuntimeDirVariable = "RAVLO_RUNTIME_DIR";

// The folder a daemon puts its files in (not created here).
std::string DaemonRuntimeDirectory();
// The folders a client looks in, in order, without repeats.
std::vector<std::string> ClientRuntimeDirectories();

struct DaemonRecord {
  std::string bridgeId;
  std::string port;    // as configured: "COM5", "/dev/ttyUSB0", "tcp://hall-pi:4001"
  std::string device;  // what it stands for: a device path or the URL; "" when unknown
  uint64_t rdev = 0;   // the device's number, 0 when unknown (or a URL)
  long pid = 0;
  std::string socket;      // the control socket's path
  std::string sharedPort;  // the port it publishes for the panel, "" for none
  std::string folder;      // where the record was found
};

// The device a port text stands for, as the open would find it: a port table name's target, a
// path, or the URL itself; rdev from stat() when it is a device. Nothing is opened.
struct PortIdentity {
  std::string device;
  uint64_t rdev = 0;
};
PortIdentity IdentifyPort(const std::string& port);

// Whether the record's daemon holds the port the text names (by name, device number or URL).
bool Holds(const DaemonRecord& record, const std::string& port);

// The records of the daemons that run now (their lock is held), from every client folder.
std::vector<DaemonRecord> RunningDaemons();

// The daemon that holds the port, if one runs.
std::optional<DaemonRecord> DaemonHolding(const std::string& port);

// The daemon's side: takes <id>.lock in folder (creating the folder), false with why when
// another daemon holds it. The lock lasts until the descriptor closes.
class DaemonLock {
 public:
  DaemonLock() = default;
  ~DaemonLock();
  DaemonLock(const DaemonLock&) = delete;
  DaemonLock& operator=(const DaemonLock&) = delete;
  bool Take(const std::string& folder, const std::string& bridgeId, std::string* why);
  // Writes (or rewrites) the record, atomically; false with why.
  bool Publish(const DaemonRecord& record, std::string* why);

 private:
  int fd_ = -1;
  std::string lockPath_, recordPath_;
};

}  // namespace ravlo::bridge::control
