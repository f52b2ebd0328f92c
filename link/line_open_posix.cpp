// Opening a line on POSIX systems: names through the port table, device paths and network
// ports (tcp://host:port) as they are.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "link/line_setup.h"
#include "serial/network_port.h"
#include "serial/port_discovery.h"
#include "serial/port_table.h"

namespace ravlo::link {
namespace fs = std::filesystem;
namespace {

bool StartsWith(const std::string& s, const char* prefix) {
  return s.rfind(prefix, 0) == 0;
}

// The platform layer opens port table names only. A device path gets a private table of
// its own for the moment of the open, so the open itself (checks, exclusive use) is the
// panel's.
PlatformResult OpenDevicePath(SerialPlatform& line, const std::string& device) {
  char pattern[] = "/tmp/ravlo-open-XXXXXX";
  // mkdtemp: the pattern filled in, or null with errno.
  if (::mkdtemp(pattern) == nullptr) return PlatformResult::failure("mkdtemp", errno);
  const std::string dir = pattern;
  const std::string entry = dir + "/COM1";
  PlatformResult result;
  // symlink: 0 on success, -1 with errno.
  if (::symlink(device.c_str(), entry.c_str()) != 0) {
    result = PlatformResult::failure("symlink", errno);
  } else {
    const char* previous = std::getenv(kPortsDirVariable);
    const std::string saved = previous ? previous : "";
    ::setenv(kPortsDirVariable, dir.c_str(), 1);
    result = line.open("COM1");
    if (previous)
      ::setenv(kPortsDirVariable, saved.c_str(), 1);
    else
      ::unsetenv(kPortsDirVariable);
    ::unlink(entry.c_str());
  }
  ::rmdir(dir.c_str());
  return result;
}

// A /dev/ttyS* device is used only when the kernel reports a UART there that is not the
// system console: the panel lists no other.
bool RefusedUart(const std::string& device) {
  std::error_code ec;
  const fs::path real = fs::canonical(device, ec);
  if (ec) return false;
  if (!StartsWith(real.filename().string(), "ttyS")) return false;
  for (const std::string& listed : ListSerialHardware(KernelTree{}))
    if (fs::equivalent(listed, real, ec)) return false;
  return true;
}

}  // namespace

OpenedLine OpenLine(const std::string& port) {
  OpenedLine opened;
  std::string device;
  const bool isPath = port.find('/') != std::string::npos;
  if (isPath) {  // a device path or a network port's URL
    device = port;
    opened.label = port;
  } else {
    const std::optional<std::string> found = ResolvePortName(port);
    if (!found) {
      opened.label = port;
      std::string reason = "no such port in the port table (";
      const std::vector<std::string> dirs = PortTableDirectories();
      for (size_t i = 0; i < dirs.size(); ++i) {
        if (i > 0) reason += ", ";
        reason += dirs[i];
      }
      reason += "; 'ravlo ports' lists them)";
      opened.reason = std::move(reason);
      return opened;
    }
    device = *found;
    opened.label = port + " (" + device + ")";
  }
  // A network port is no file: its URL is checked here and the TCP backend connects in the
  // same open as a device's. A device path must lead to a tty the panel would list.
  if (IsNetworkPortName(device)) {
    if (!ParseNetworkPort(device)) {
      opened.reason = DescribeFailure(PlatformResult::failure("ParseNetworkPort", EINVAL));
      return opened;
    }
  } else {
    struct stat st {};
    // stat: 0 on success, -1 with errno.
    if (::stat(device.c_str(), &st) != 0) {
      opened.reason = DescribeFailure(PlatformResult::failure("stat", errno));
      return opened;
    }
    if (!S_ISCHR(st.st_mode)) {
      opened.reason = DescribeFailure(PlatformResult::failure("stat", ENOTTY));
      return opened;
    }
    if (RefusedUart(device)) {
      opened.reason = "not offered as a port: the system console, or no UART answers there";
      return opened;
    }
  }
  std::unique_ptr<SerialPlatform> line = createSystemSerialPlatform();
  const PlatformResult r = isPath ? OpenDevicePath(*line, device) : line->open(port);
  if (!r) {
    opened.reason = DescribeFailure(r);
    return opened;
  }
  if (const PlatformResult s = SetUpLine(*line); !s) {
    opened.reason = DescribeFailure(s);
    return opened;
  }
  opened.line = std::move(line);
  return opened;
}

std::vector<ListedPort> ListPorts() {
  std::vector<ListedPort> ports;
  const auto table = ListPortTable();
  if (!table) return ports;
  std::vector<std::string> names;
  for (const PortEntry& e : *table) names.push_back(e.name);
  SortPortNames(names);
  for (const std::string& name : names)
    for (const PortEntry& e : *table)
      if (e.name == name) ports.push_back({e.name, e.device});
  return ports;
}

}  // namespace ravlo::link
