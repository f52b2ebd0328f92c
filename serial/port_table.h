#pragma once
// The port table on POSIX systems: a directory whose entries COM1, COM2, ... are symbolic
// links to tty devices, plus the serial hardware the kernel reports, which gets the lowest
// free numbers in a stable order. The directories are $RAVLO_PORTS_DIR alone, or by default
// the user's lasting ~/.config/ravlo/ports, the system's /etc/ravlo/ports, the system service's
// /run/ravlo/ports and the runtime "ravlo-ports" under $XDG_RUNTIME_DIR (or /tmp/ravlo-ports-<uid>
// without one), where the simulator publishes.
#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

namespace ravlo {

constexpr const char* kPortsDirVariable = "RAVLO_PORTS_DIR";
// Where ravlo bridge run as the system service (ravlo-bridge@.service) publishes its shared
// ports; every user's port table reads it.
constexpr const char* kServicePortsDir = "/run/ravlo/ports";

// The port table's directories in the order they are read, a name in an earlier one winning:
// $RAVLO_PORTS_DIR alone when set; else $XDG_CONFIG_HOME/ravlo/ports (~/.config/ravlo/ports,
// the home from $HOME or, when that is unset or empty, the user database; none for a home that
// is not an absolute path or is "/", as a system user's often is), <etc>/ravlo/ports,
// /run/ravlo/ports and the runtime directory: $XDG_RUNTIME_DIR/ravlo-ports, else
// $RUNTIME_DIRECTORY/ports for a systemd service, else /tmp/ravlo-ports-<uid>.
// None is created. A directory that does not exist is skipped.
std::vector<std::string> PortTableDirectories();

// The directory ports are published in: the last of PortTableDirectories (not created).
std::string PortTableDirectory();

// The number n of a name "COMn" (n from 1, no leading zeros), or 0 for any other name.
unsigned PortNumber(const std::string& name);

struct PortEntry {
  std::string name;    // "COM3"
  std::string device;  // what it stands for: the link's target or the hardware device path
};

// All entries: the directories' COMn links (a name from the first directory in which it is a
// port), then the kernel's serial hardware under the
// lowest free numbers. Opens no device. Only links that lead to a tty are listed: a serial
// line or a pty slave, never the system console, /dev/tty, ptmx or a virtual terminal; and
// never a stale link, whose target is missing or is a pty allocated after the link was made
// (its program has gone and the pty number has been reused). Nullopt when the directory
// cannot be read and the kernel reports no serial hardware either.
std::optional<std::vector<PortEntry>> ListPortTable();

// Where the kernel's serial hardware is looked up; tests point it at a fake tree.
struct KernelTree {
  std::string sysfsRoot = "/sys";
  std::string procRoot = "/proc";
  std::string devRoot = "/dev";  // where the device nodes of the listed ttys are
  std::string etcRoot = "/etc";  // holds the system-wide port table, ravlo/ports
};
void SetKernelTree(const KernelTree& tree);

// The kernel's serial hardware as device paths ("/dev/ttyUSB0"), in a stable sorted order:
// USB adapters, ACM devices and UARTs that are really there, never the system console's tty.
std::vector<std::string> ListSerialHardware(const KernelTree& tree);

// The device path a name stands for, or nullopt when the table has no such name.
std::optional<std::string> ResolvePortName(const std::string& name);

// Where a table entry of that name leads when it leads to something that is there but is no
// port (/dev/null, a file, the console): the reason ResolvePortName did not take it. Nullopt
// when there is no such entry or its target is missing (an adapter unplugged).
std::optional<std::string> NoPortEntryTarget(const std::string& name);

// Whether fd, just opened on the device ResolvePortName gave for name, is still what the entry
// stands for: a tty ListPortTable would list and, for a link, the device it leads to now and
// not a pty allocated after it. The table can change between the look-up and the open.
bool OpenedDeviceFitsEntry(const std::string& name, int fd);

// Whether the device st describes (stat of a path, fstat of a descriptor) is one the table
// offers as a port: a serial line or a pty slave, never the system console, /dev/tty, ptmx, a
// virtual terminal or a device that is no tty at all (/dev/null). Judged by device number, so
// a device can be turned away before anything opens it.
bool IsPortDevice(const struct stat& st);

// Publishes device under name in the table directory (creating the directory); with an empty
// name takes the first free "COMn", skipping every name an entry of any of the directories
// holds, whether it leads anywhere now or not (a lasting name whose adapter is unplugged stays
// its own). A name another directory holds is refused. A named entry that is a stale link (see
// ListPortTable) is replaced in one step; any other existing entry is left alone and the call
// fails. Returns the name used, or nullopt on failure.
std::optional<std::string> PublishPort(const std::string& device, const std::string& name = "");

// Removes the table entry name if it still links to device.
void UnpublishPort(const std::string& name, const std::string& device);

}  // namespace ravlo
