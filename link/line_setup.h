#pragma once
// Opening the transmitter's line by the name a user gives: a port table name ("COM5") or a
// device path ("/dev/ttyUSB0", "/dev/serial/by-id/..."), exclusive, 2400 bit/s 8N1 with no
// handshaking and DTR/RTS off, as the panel opens it. One file per operating system
// (line_open_posix.cpp, line_open_win32.cpp) does the naming and the error texts.
#include <memory>
#include <string>
#include <vector>

#include "serial/open_failure.h"
#include "serial/serial_platform.h"

namespace ravlo::link {

struct OpenedLine {
  std::unique_ptr<SerialPlatform> line;  // open and set up; null on failure
  std::string label;                     // "COM5 (/dev/pts/3)", "/dev/ttyUSB0"
  std::string reason;                    // why it failed: "busy: another program has it open"
  // The fault will not mend by waiting (permission denied, not a terminal, not offered as a
  // port, a malformed tcp:// URL): a keeper stops retrying. A busy, missing or unplugged
  // device, a name not (yet) in the table, or a refused or unreachable host may come back.
  bool lasting = false;
};

OpenedLine OpenLine(const std::string& port);

// What the port leads to now, cheaply: the device a name or path leads to and which node it
// is, empty while it leads nowhere (unplugged, not in the table) and for a network port. A
// keeper waiting to reopen looks at it a few times a second: an adapter plugged in again shows
// as a change, and is tried at once instead of at the end of the wait.
std::string PortFingerprint(const std::string& port);

// The line format the transmitter speaks, written into an open line; purges both queues.
PlatformResult SetUpLine(SerialPlatform& line);

// One line of text for a failed platform call, as the panel words it.
using ravlo::DescribeFailure;

struct ListedPort {
  std::string name;    // "COM5"
  std::string device;  // what the name points at; empty when the system does not say
};
// The ports the panel would list, in its order.
std::vector<ListedPort> ListPorts();

}  // namespace ravlo::link
