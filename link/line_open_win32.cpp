// Opening a line on Windows: COM names as the registry's serial device map lists them.
#include <string.h>
#include <windows.h>

#include "link/line_setup.h"
#include "serial/port_discovery.h"

namespace ravlo::link {
namespace {

// Whether a failed open stays failed however long one waits. A port another program holds
// answers ERROR_ACCESS_DENIED (or a sharing violation) and one unplugged ERROR_FILE_NOT_FOUND:
// both may mend. A name that is no device, or a device that is no serial port, will not.
bool Lasting(const PlatformResult& r) {
  if (r.deviceGone) return false;
  switch (DWORD(r.code)) {
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_DIRECTORY:
    case ERROR_INVALID_FUNCTION:
    case ERROR_INVALID_PARAMETER:
    case ERROR_NOT_SUPPORTED:
      return true;
    default:
      return false;
  }
}

}  // namespace

OpenedLine OpenLine(const std::string& port) {
  OpenedLine opened;
  std::string name = port;
  // "\\.\COM5" is the same port as "COM5"; the platform layer adds the prefix itself.
  if (name.rfind("\\\\.\\", 0) == 0) name = name.substr(4);
  opened.label = name;
  std::unique_ptr<SerialPlatform> line = createSystemSerialPlatform();
  if (const PlatformResult r = line->open(name); !r) {
    opened.reason = DescribeFailure(r);
    opened.lasting = Lasting(r);
    return opened;
  }
  if (const PlatformResult s = SetUpLine(*line); !s) {
    opened.reason = DescribeFailure(s);
    opened.lasting = Lasting(s);
    return opened;
  }
  opened.line = std::move(line);
  return opened;
}

std::string PortFingerprint(const std::string& port) {
  std::string name = port;
  if (name.rfind("\\\\.\\", 0) == 0) name = name.substr(4);
  std::vector<std::string> names;
  EnumComPorts(names);
  for (const std::string& n : names)
    if (_stricmp(n.c_str(), name.c_str()) == 0) return n;
  return {};
}

std::vector<ListedPort> ListPorts() {
  std::vector<std::string> names;
  EnumComPorts(names);
  std::vector<ListedPort> ports;
  for (const std::string& n : names) ports.push_back({n, ""});
  return ports;
}

}  // namespace ravlo::link
