// Open failures in words on POSIX systems: errno values, and the port table's own refusals.
#include <cerrno>
#include <cstring>

#include "serial/open_failure.h"
#include "serial/port_table.h"

namespace ravlo {

std::string DescribeFailure(const PlatformResult& r) {
  if (r.deviceGone && r.call == "connection") return "the connection has closed";
  if (r.deviceGone && r.code == ETIMEDOUT) return "the far end stopped answering";
  if (r.deviceGone) return "the device has gone";
  if (r.call == "ResolvePortName")
    return r.code == ENOTTY
               ? "not a port: the port table entry leads to neither a serial line nor a "
                 "pseudo-terminal"
               : "no such device: the port table entry leads to no terminal now";
  if (r.call == "ParseNetworkPort") return "not a network port: write tcp://host:port";
  if (r.call == "getaddrinfo")
    return r.code == ETIMEDOUT ? "the host name could not be looked up in time"
                               : "the host name does not resolve";
  if (r.call == "connect") {
    switch (r.code) {
      case ECONNREFUSED:
        return "connection refused: nothing listens on that port";
      case ETIMEDOUT:
        return "no answer from the host within 2 s";
      default:
        break;
    }
  }
  switch (r.code) {
    case ENOENT:
      return "no such device";
    case EACCES:
    case EPERM:
      return "permission denied; is the user in the dialout group?";
    case EBUSY:
    case EWOULDBLOCK:
      return "busy: another program has the port open";
    case ENOTTY:
      return "not a terminal";
    default:
      return std::string(std::strerror(r.code)) + " (" + r.call + ")";
  }
}

std::string PortLabel(const std::string& name) {
  std::string label = name;
  if (const std::optional<std::string> device = ResolvePortName(name)) {
    label += " (";
    label += *device;
    label += ')';
  }
  return label;
}

}  // namespace ravlo
