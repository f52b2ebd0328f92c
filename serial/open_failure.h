#pragma once
// Why a port could not be opened, in words a user can act on. One file per operating system
// (open_failure_posix.cpp, open_failure_win32.cpp). The panel and ravlo print the same line:
//   COM5 (/dev/ttyUSB0): permission denied; is the user in the dialout group?
#include <string>

#include "serial/serial_platform.h"

namespace ravlo {

// One line of text for a failed platform call: "permission denied; is the user in the
// dialout group?", "busy: another program has the port open", "the device has gone".
std::string DescribeFailure(const PlatformResult& result);

// The port as the user knows it and, where the system says, what it stands for:
// "COM5 (/dev/ttyUSB0)"; the name alone when the port table has no such entry.
std::string PortLabel(const std::string& name);

}  // namespace ravlo
