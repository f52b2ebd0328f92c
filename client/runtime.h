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
// POSIX only; the daemon's side (its lock, the record written) is bridge/control/runtime.h.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client/daemon.h"

namespace ravlo::client {

constexpr const char* kRuntimeDirVariable = "RAVLO_RUNTIME_DIR";
// The system service's folder, made by systemd under /run, where only root writes.
constexpr const char* kSystemRuntimeDir = "/run/ravlo";

// The folder a daemon puts its files in (not created here).
std::string DaemonRuntimeDirectory();
// The folders a client looks in, in order, without repeats.
std::vector<std::string> ClientRuntimeDirectories();
// Whether a folder can be trusted with the daemons' files: a real folder, not a link, owned by
// this user or root and writable by nobody else; false with why (when why is set).
bool TrustedFolder(const std::string& folder, std::string* why);

// The device a port text stands for, as the open would find it: a port table name's target, a
// path, or the URL itself; rdev from stat() when it is a device. Nothing is opened.
struct PortIdentity {
  std::string device;
  uint64_t rdev = 0;
};
PortIdentity IdentifyPort(const std::string& port);

// Whether the record's daemon holds the port the text names (by name, device number or URL).
bool Holds(const DaemonRecord& record, const std::string& port);

// The daemon that holds the port, if one runs.
std::optional<DaemonRecord> DaemonHolding(const std::string& port);

// A record as its <id>.json file holds it (one line of JSON), and back; nullopt for a file
// that is not one. folder is left for the reader to fill in.
std::string RecordJson(const DaemonRecord& record);
std::optional<DaemonRecord> ParseRecord(const std::string& text);

}  // namespace ravlo::client
