#pragma once
// Why a port could not be opened, in words a user can act on. One file per operating system
// (open_failure_posix.cpp, open_failure_win32.cpp). The panel and ravlo print the same line:
//   COM5 (/dev/ttyUSB0): permission denied: /dev/ttyUSB0 is root:dialout 0660 (crw-rw----);
//   you are alice in alice, users (not in dialout: sudo adduser alice dialout, then log in again)
#include <string>
#include <vector>

#include "serial/serial_platform.h"

namespace ravlo {

// One line of text for a failed platform call: "busy: another program has the port open", "the
// device has gone". port is what was opened, a port table name or a device path: a refusal of
// the device then says whose it is, its mode and who asked (see DescribeAccess), where the
// system tells; without it, or on Windows, it is "permission denied" alone.
std::string DescribeFailure(const PlatformResult& result, const std::string& port = {});

// The port as the user knows it and, where the system says, what it stands for:
// "COM5 (/dev/ttyUSB0)"; the name alone when the port table has no such entry.
std::string PortLabel(const std::string& name);

// A device this user may not open, as stat and the user's credentials describe it (POSIX).
struct DeviceAccess {
  std::string device;               // "/dev/ttyUSB0"
  std::string owner;                // "root"; the number for a user without a name
  std::string group;                // "dialout"; the number for a group without a name
  bool groupNamed = true;           // the group has a name (adduser takes only names)
  unsigned mode = 0;                // st_mode: the type and the permission bits
  std::string user;                 // who asks: "alice", or the number
  std::vector<std::string> groups;  // the user's groups now, the effective one first
  bool ownsDevice = false;          // the user is the owner
  bool inGroup = false;             // the device's group is one of groups
  bool groupListsUser = false;      // the group database has the user in the device's group
};

// "permission denied: /dev/ttyUSB0 is root:dialout 0660 (crw-rw----); you are alice in alice,
// users (not in dialout: sudo adduser alice dialout, then log in again)", with what stands
// between the user and the device at the end: no membership of its group, a membership the
// group database has but this login does not yet, or a mode that does not let the user's class
// (owner, group) read and write.
std::string DescribeAccess(const DeviceAccess& access);

}  // namespace ravlo
