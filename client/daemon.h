#pragma once
// The running daemons (`ravlo bridge`) as a client sees them: which ports they hold, and a
// connection to the control socket of the one that holds a port. Daemons run on Linux only: one
// source file per build (daemon_posix.cpp, daemon_none.cpp), chosen by CMake; on a system
// without them no port is held and nothing is connected.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/wire.h"

namespace ravlo::client {

// What a daemon publishes about itself in its runtime folder (client/runtime.h).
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

// The records of the daemons that run now, from every folder a client looks in.
std::vector<DaemonRecord> RunningDaemons();
// Whether the record's daemon holds the port a port list entry names (its name, or its device
// path when there is one).
bool IsHeld(const DaemonRecord& record, const std::string& name, const std::string& device);

// A connection to a daemon's control socket: requests one way, replies the other.
class Connection {
 public:
  virtual ~Connection() = default;
  // "ravlo bridge hall (/run/ravlo/hall.sock)"
  virtual const std::string& Label() const = 0;
  // Sends the request; false once the daemon has gone.
  virtual bool Send(const Request& request) = 0;
  // The next line from the daemon within timeoutMs, as a reply; nullopt on a time-out, for a
  // line that is no reply this side knows, and once the daemon has closed the connection
  // (closed is then set).
  virtual std::optional<Reply> Next(int timeoutMs, bool& closed) = 0;
};

struct DaemonRoute {
  std::unique_ptr<Connection> connection;  // null when no daemon holds the port, or on a refusal
  std::string refusal;  // why the daemon's socket cannot be used ("...: permission denied")
};
// The daemon that holds the port (a name, a device path or a URL), connected.
DaemonRoute FindDaemon(const std::string& port);

}  // namespace ravlo::client
