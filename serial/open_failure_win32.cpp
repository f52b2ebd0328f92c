// Open failures in words on Windows: GetLastError values.
#include <windows.h>

#include "serial/open_failure.h"

namespace ravlo {

// A port's name is all Windows says of it: port is not looked into.
std::string DescribeFailure(const PlatformResult& r, const std::string& /*port*/) {
  if (r.deviceGone) return "the device has gone";
  switch (r.code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return "no such port";
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_BUSY:
      return "busy: another program has the port open";
    default:
      return "error " + std::to_string(r.code) + " (" + r.call + ")";
  }
}

std::string PortLabel(const std::string& name) {
  return name;
}

}  // namespace ravlo
