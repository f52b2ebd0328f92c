#pragma once
// What only some systems have: the verb 'bridge' (the daemon) and the daemons' control sockets,
// through which the other verbs reach a port a daemon holds; Linux. One source file per build
// (extra_verbs_bridge.cpp, extra_verbs_none.cpp), chosen by CMake.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace ravlo::cli {

std::vector<std::string> ExtraVerbNames();

// Adds the verbs to app. After parsing, the function returned runs the verb chosen and gives
// its exit code, or nullopt when none of them was chosen.
std::function<std::optional<int>()> AddExtraVerbs(CLI::App& app);

// A connection to the daemon that holds a port: JSON lines both ways.
class DaemonLine {
 public:
  virtual ~DaemonLine() = default;
  // "ravlo bridge hall (/run/ravlo/hall.sock)"
  virtual const std::string& Label() const = 0;
  // Sends one request line; false when the daemon has gone.
  virtual bool Send(const std::string& line) = 0;
  // The next line from the daemon within timeoutMs; nullopt on time-out, and once the daemon
  // has closed the connection (closed is then set).
  virtual std::optional<std::string> Next(int timeoutMs, bool& closed) = 0;
};

struct DaemonRoute {
  std::unique_ptr<DaemonLine> line;  // null when no daemon holds the port, or on a refusal
  std::string refusal;  // why the daemon's socket cannot be used ("...: permission denied")
};
// The daemon that holds the port (a name, a device path or a URL), connected.
DaemonRoute FindDaemon(const std::string& port);

struct HeldPort {
  std::string port, device;  // as the daemon's config names it, and what it stands for
  std::string bridgeId, socket, sharedPort;
  uint64_t rdev = 0;
};
// The ports running daemons hold.
std::vector<HeldPort> HeldPorts();
// Whether the held port is the one a port list entry names.
bool IsHeld(const HeldPort& held, const std::string& name, const std::string& device);

}  // namespace ravlo::cli
