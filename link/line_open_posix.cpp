// Opening a line on POSIX systems: names through the port table, device paths and network
// ports (tcp://host:port) as they are.
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "link/line_setup.h"
#include "serial/port_discovery.h"
#include "serial/port_table.h"

namespace ravlo::link {
namespace fs = std::filesystem;
namespace {

bool StartsWith(const std::string& s, const char* prefix) {
  return s.rfind(prefix, 0) == 0;
}

// A /dev/ttyS* device is used only when the kernel reports a UART there that is not the
// system console: the panel lists no other.
bool RefusedUart(const std::string& device) {
  std::error_code ec;
  const fs::path real = fs::canonical(device, ec);
  if (ec || !fs::is_character_file(real, ec)) return false;
  if (!StartsWith(real.filename().string(), "ttyS")) return false;
  for (const std::string& listed : ListSerialHardware(KernelTree{}))
    if (fs::equivalent(listed, real, ec)) return false;
  return true;
}

// Whether a failed open stays failed however long one waits: the thing named is there but is
// no port, or this user may not have it, or the URL is malformed. A busy, missing or unplugged
// device and a host that refuses, does not answer or does not resolve may all come back.
bool Lasting(const PlatformResult& r) {
  if (r.call == "ParseNetworkPort") return true;
  if (r.deviceGone || r.call == "getaddrinfo" || r.call == "connect") return false;
  switch (r.code) {
    case EACCES:
    case EPERM:
    case ENOTTY:
    case EISDIR:
    case ENOTDIR:
    case ELOOP:
    case ENAMETOOLONG:
    case EINVAL:
      return true;
    default:
      return false;
  }
}

// device: the path opened, which a refusal describes.
std::string Describe(const PlatformResult& r, const std::string& device) {
  if (r.call == "IsPortDevice")
    return "not offered as a port: the system console, or neither a serial line nor a "
           "pseudo-terminal";
  return DescribeFailure(r, device);
}

}  // namespace

OpenedLine OpenLine(const std::string& port) {
  OpenedLine opened;
  std::string device;
  std::unique_ptr<SerialPlatform> line;
  const bool isPath = port.find('/') != std::string::npos;
  if (isPath) {  // a device path or a network port's URL, opened as it is
    device = port;
    opened.label = port;
    line = createDevicePathSerialPlatform();
  } else {
    const std::optional<std::string> found = ResolvePortName(port);
    if (const std::optional<std::string> target = NoPortEntryTarget(port)) {
      opened.label = port + " (" + *target + ")";
      opened.reason =
          "not offered as a port: the port table entry leads to the system console, "
          "or to neither a serial line nor a pseudo-terminal";
      opened.lasting = true;
      return opened;
    }
    if (!found) {  // it may be published yet: a simulator or an adapter on its way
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
    line = createSystemSerialPlatform();
  }
  // The platform layer checks the rest (a network URL's form, a tty and no console there,
  // exclusive use); a UART nothing answers at is turned away here, as the panel lists none.
  if (RefusedUart(device)) {
    opened.reason = "not offered as a port: the system console, or no UART answers there";
    opened.lasting = true;
    return opened;
  }
  const PlatformResult r = line->open(isPath ? device : port);
  if (!r) {
    opened.reason = Describe(r, device);
    opened.lasting = Lasting(r);
    return opened;
  }
  if (const PlatformResult s = SetUpLine(*line); !s) {
    opened.reason = Describe(s, device);
    opened.lasting = Lasting(s);
    return opened;
  }
  opened.line = std::move(line);
  return opened;
}

std::string PortFingerprint(const std::string& port) {
  if (port.find("://") != std::string::npos) return {};
  std::string device = port;
  if (port.find('/') == std::string::npos) {
    const std::optional<std::string> found = ResolvePortName(port);
    if (!found) return {};
    device = *found;
  }
  struct stat st {};
  if (::stat(device.c_str(), &st) != 0) return {};
  return device + " " + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" +
         std::to_string(st.st_rdev) + " " + std::to_string(st.st_uid) + ":" +
         std::to_string(st.st_gid) + ":" + std::to_string(st.st_mode);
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
