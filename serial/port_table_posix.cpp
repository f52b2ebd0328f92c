// The port table on POSIX systems: COMn links in a directory plus the kernel's serial
// hardware. Listing reads directories and small sysfs and proc files only; it never opens a
// device.
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "serial/network_port.h"
#include "serial/port_table.h"

namespace ravlo {
namespace fs = std::filesystem;

namespace {

KernelTree& CurrentKernelTree() {
  static KernelTree tree;
  return tree;
}

std::string ReadFirstLine(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

// The ttys the kernel writes its console to; they are never offered as ports.
std::set<std::string> ConsoleTtys(const KernelTree& tree) {
  std::set<std::string> names;
  std::istringstream active(ReadFirstLine(fs::path(tree.sysfsRoot) / "class/tty/console/active"));
  for (std::string name; active >> name;) names.insert(name);
  std::ifstream consoles(fs::path(tree.procRoot) / "consoles");
  for (std::string line; std::getline(consoles, line);) {
    std::istringstream fields(line);
    std::string name;
    if (fields >> name) names.insert(name);
  }
  return names;
}

// A UART's sysfs "type" is 0 when no chip answers at its address.
bool IsRealUart(const fs::path& ttyDir) {
  std::error_code ec;
  if (!fs::exists(ttyDir / "type", ec)) return false;
  const std::string type = ReadFirstLine(ttyDir / "type");
  char* end = nullptr;
  const long value = std::strtol(type.c_str(), &end, 10);
  return end != type.c_str() && value != 0;
}

bool StartsWith(const std::string& s, const char* prefix) {
  return s.rfind(prefix, 0) == 0;
}

// Orders "ttyS2" before "ttyS10": the letters first, then the number at the end.
bool TtyNameLess(const std::string& a, const std::string& b) {
  auto split = [](const std::string& s) {
    size_t i = s.size();
    while (i > 0 && s[i - 1] >= '0' && s[i - 1] <= '9') --i;
    const std::string digits = s.substr(i);
    return std::make_pair(s.substr(0, i),
                          digits.empty() ? -1L : std::strtol(digits.c_str(), nullptr, 10));
  };
  return split(a) < split(b);
}

std::string Canonical(const std::string& path) {
  std::error_code ec;
  const fs::path p = fs::weakly_canonical(path, ec);
  return ec ? path : p.string();
}

// "4:64" as a device number; 0 when the text is not one.
dev_t ParseDeviceNumber(const std::string& text) {
  unsigned maj = 0, min = 0;
  char colon = 0;
  std::istringstream in(text);
  if (!(in >> maj >> colon >> min) || colon != ':') return 0;
  return makedev(maj, min);
}

// What a character device is to the port table.
enum class TtyKind {
  None,    // not a terminal, or one that is never a port (console, /dev/tty, ptmx, pty master)
  Serial,  // a serial line: UART, USB adapter, ACM device, ...
  Pty,     // the slave side of a pseudo-terminal
};

// Tells ttys from other character devices by device number, without opening anything. The
// kernel's own list of tty drivers (<proc>/tty/drivers: name, node, major, minor range, type)
// is the authority: it covers drivers with dynamically assigned majors, and sysfs cannot serve
// since pty slaves have no entry under /sys/dev/char. Only "serial" and "pty:slave" drivers
// make ports; "system" (/dev/tty, /dev/console, ptmx), "console" (the virtual terminals) and
// "pty:master" never do. Without a readable driver list (no /proc) the majors Linux reserves
// for serial ttys and pty slaves stand in. The system console is refused by device number,
// whatever name a link gives it.
class TtyDevices {
 public:
  explicit TtyDevices(const KernelTree& tree) {
    std::ifstream drivers(fs::path(tree.procRoot) / "tty/drivers");
    for (std::string line; std::getline(drivers, line);) {
      std::istringstream fields(line);
      std::vector<std::string> f;
      for (std::string word; fields >> word;) f.push_back(word);
      if (f.size() < 5) continue;
      const std::string& type = f[f.size() - 1];
      const TtyKind kind = type == "serial"      ? TtyKind::Serial
                           : type == "pty:slave" ? TtyKind::Pty
                                                 : TtyKind::None;
      const std::string& minors = f[f.size() - 2];
      Range r{};
      r.kind = kind;
      r.major = unsigned(std::strtoul(f[f.size() - 3].c_str(), nullptr, 10));
      char* end = nullptr;
      r.firstMinor = unsigned(std::strtoul(minors.c_str(), &end, 10));
      r.lastMinor = *end == '-' ? unsigned(std::strtoul(end + 1, nullptr, 10)) : r.firstMinor;
      ranges_.push_back(r);
    }
    if (ranges_.empty()) {
      // Documentation/admin-guide/devices.txt: ttyS, pty slaves, ttyACM, ttyUSB, and the
      // low-density serial ports of SoC UARTs.
      ranges_ = {{4, 64, 255, TtyKind::Serial},  {136, 0, ~0u, TtyKind::Pty},
                 {137, 0, ~0u, TtyKind::Pty},    {138, 0, ~0u, TtyKind::Pty},
                 {139, 0, ~0u, TtyKind::Pty},    {140, 0, ~0u, TtyKind::Pty},
                 {141, 0, ~0u, TtyKind::Pty},    {142, 0, ~0u, TtyKind::Pty},
                 {143, 0, ~0u, TtyKind::Pty},    {166, 0, 255, TtyKind::Serial},
                 {188, 0, 255, TtyKind::Serial}, {204, 0, 255, TtyKind::Serial}};
    }

    std::ifstream consoles(fs::path(tree.procRoot) / "consoles");
    for (std::string line; std::getline(consoles, line);) {
      const size_t last = line.find_last_of(" \t");
      if (dev_t d = ParseDeviceNumber(line.substr(last == std::string::npos ? 0 : last + 1)))
        consoles_.insert(d);
    }
    for (const std::string& name : ConsoleTtys(tree))
      if (dev_t d = ParseDeviceNumber(
              ReadFirstLine(fs::path(tree.sysfsRoot) / "class/tty" / name / "dev")))
        consoles_.insert(d);
    struct stat console {};
    // stat: 0 on success, -1 with errno. In a container /dev/console may be a pty of its own.
    if (::stat((tree.devRoot + "/console").c_str(), &console) == 0 && S_ISCHR(console.st_mode))
      consoles_.insert(console.st_rdev);
  }

  TtyKind kindOf(const struct stat& st) const {
    if (!S_ISCHR(st.st_mode) || consoles_.count(st.st_rdev)) return TtyKind::None;
    const unsigned maj = major(st.st_rdev), min = minor(st.st_rdev);
    // The first matching line decides, as the kernel's own lookup takes the first driver.
    for (const Range& r : ranges_)
      if (r.major == maj && min >= r.firstMinor && min <= r.lastMinor) return r.kind;
    return TtyKind::None;
  }

 private:
  struct Range {
    unsigned major;
    unsigned firstMinor;
    unsigned lastMinor;
    TtyKind kind;
  };
  std::vector<Range> ranges_;
  std::set<dev_t> consoles_;
};

// a strictly later than b. A time with no fraction of a second comes from a filesystem that
// keeps whole seconds; then only whole seconds are compared, so a link made in the same
// second as its pty never looks older than it.
bool Later(const timespec& a, const timespec& b) {
  if (a.tv_nsec == 0 || b.tv_nsec == 0) return a.tv_sec > b.tv_sec;
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

// The staleness rule, one for the listing, the open and the publishing. A link is stale when
// the program that made it has gone: its target is missing (a link loop included), or the
// target is a pty allocated after the link was made. Pty numbers are reused within seconds,
// so a link left by a dead program soon leads to somebody else's terminal. A pty's inode
// change time is its allocation time (devpts makes a new inode for each pty, and reads and
// writes touch only mtime and atime); the link's own change time is when it was made or
// moved into place, which nobody can set back. Both come from the same clock tick counter,
// so a pty and a link made right after it can share a time: only a pty strictly later than
// its link is stale. target is null when the target is missing.
bool IsStaleLink(const struct stat& link, const struct stat* target, const TtyDevices& ttys) {
  if (target == nullptr) return true;
  return ttys.kindOf(*target) == TtyKind::Pty && Later(target->st_ctim, link.st_ctim);
}

enum class EntryState {
  Port,   // a tty that is not the console, and not a stale link
  Stale,  // a link IsStaleLink judges left behind
  Other,  // anything else: a file, a folder, a FIFO, /dev/null, an unreadable target
};

// The text of the link at path when it names a network port ("tcp://hall-pi:4001"); empty
// for anything else.
std::string NetworkTarget(const fs::path& path) {
  std::error_code ec;
  const fs::path target = fs::read_symlink(path, ec);
  if (ec || !IsNetworkPort(target.string())) return {};
  return target.string();
}

// Judges the table entry at path (a link, or a device node put there). A link to a network
// port is no file: it is a port when the URL is well formed, whatever the network says, and
// never stale (only ptys are reused under a dead program's link).
EntryState JudgeEntry(const fs::path& path, const TtyDevices& ttys) {
  struct stat link {};
  struct stat target {};
  // lstat, stat: 0 on success, -1 with errno.
  if (::lstat(path.c_str(), &link) != 0) return EntryState::Other;
  if (S_ISLNK(link.st_mode)) {
    const std::string url = NetworkTarget(path);
    if (!url.empty()) return ParseNetworkPort(url) ? EntryState::Port : EntryState::Other;
  }
  if (::stat(path.c_str(), &target) != 0) {
    const bool missing = errno == ENOENT || errno == ENOTDIR || errno == ELOOP;
    return missing && S_ISLNK(link.st_mode) ? EntryState::Stale : EntryState::Other;
  }
  if (S_ISLNK(link.st_mode) && IsStaleLink(link, &target, ttys)) return EntryState::Stale;
  return ttys.kindOf(target) != TtyKind::None ? EntryState::Port : EntryState::Other;
}

// The directory's COMn entries that are ports, by number; nullopt when the directory cannot
// be read.
std::optional<std::vector<PortEntry>> ListLinks(const std::string& directory,
                                                const TtyDevices& ttys) {
  std::error_code ec;
  fs::directory_iterator it(directory, ec);
  if (ec) return std::nullopt;
  std::vector<std::pair<unsigned, PortEntry>> found;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    const std::string name = it->path().filename().string();
    const unsigned n = PortNumber(name);
    if (n == 0) continue;
    if (JudgeEntry(it->path(), ttys) != EntryState::Port) continue;
    std::error_code linkEc;
    std::string device = it->path().string();
    if (fs::is_symlink(it->symlink_status(linkEc))) {
      fs::path target = fs::read_symlink(it->path(), linkEc);
      if (linkEc) continue;
      if (target.is_relative() && !IsNetworkPort(target.string()))
        target = fs::path(directory) / target;
      device = target.string();
    }
    found.push_back({n, PortEntry{name, device}});
  }
  std::sort(found.begin(), found.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<PortEntry> entries;
  for (auto& f : found) entries.push_back(std::move(f.second));
  return entries;
}

// The entry of the first directory in which name is a port; nullopt when none has one.
std::optional<fs::path> PortEntryPath(const std::string& name, const TtyDevices& ttys) {
  for (const std::string& dir : PortTableDirectories()) {
    const fs::path entry = fs::path(dir) / name;
    if (JudgeEntry(entry, ttys) == EntryState::Port) return entry;
  }
  return std::nullopt;
}

// Whether any directory holds an entry name, of any kind and whether it leads anywhere or not.
bool AnyDirectoryHolds(const std::string& name, const std::string& except = "") {
  for (const std::string& dir : PortTableDirectories()) {
    if (dir == except) continue;
    struct stat st {};
    // lstat: 0 on success, -1 with errno.
    if (::lstat((fs::path(dir) / name).c_str(), &st) == 0) return true;
  }
  return false;
}

// Holds an flock on the table directory, so that judging an entry and replacing it is one
// step for every program that publishes: of two simulators racing for a stale name, the
// second finds the first one's fresh link. The lock is held for a few calls only; a holder
// that never lets go (stopped mid-publish) costs a bounded wait.
class DirectoryLock {
 public:
  explicit DirectoryLock(const fs::path& dir) {
    // open: a descriptor, or -1 with errno.
    fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) return;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    // flock: 0 on success, -1 with errno (EWOULDBLOCK while another holder has it).
    while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      if ((errno != EWOULDBLOCK && errno != EINTR) ||
          std::chrono::steady_clock::now() >= deadline) {
        ::close(fd_);
        fd_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  ~DirectoryLock() {
    if (fd_ >= 0) ::close(fd_);  // the lock goes with the descriptor
  }
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Puts a link name -> device in place of a stale one in one step: a new link under a name
// that is no port name, renamed over the old one, so the name never goes missing and never
// leads anywhere else. The caller holds the directory lock.
bool ReplaceLink(const fs::path& dir, const std::string& name, const std::string& device) {
  static std::atomic<unsigned> serial{0};
  const fs::path temporary = dir / ("." + name + ".new-" + std::to_string(::getpid()) + "-" +
                                    std::to_string(serial.fetch_add(1)));
  // symlink: 0 on success, -1 with errno.
  if (::symlink(device.c_str(), temporary.c_str()) != 0) return false;
  // rename: 0 on success, -1 with errno; replaces the old entry atomically.
  if (::rename(temporary.c_str(), (dir / name).c_str()) != 0) {
    (void)::unlink(temporary.c_str());  // unlink: 0 or -1; nothing more to do either way
    return false;
  }
  return true;
}

// Whether the link at entry names device itself, and device is a pty.
bool LeadsToPtyBeingPublished(const fs::path& entry, const std::string& device,
                              const TtyDevices& ttys) {
  std::error_code ec;
  const fs::path target = fs::read_symlink(entry, ec);
  if (ec || target != fs::path(device)) return false;
  struct stat st {};
  // stat: 0 on success, -1 with errno.
  return ::stat(device.c_str(), &st) == 0 && ttys.kindOf(st) == TtyKind::Pty;
}

}  // namespace

std::vector<std::string> PortTableDirectories() {
  if (const char* dir = std::getenv(kPortsDirVariable); dir && *dir) return {dir};
  std::vector<std::string> dirs;
  // XDG: a relative XDG_CONFIG_HOME or XDG_RUNTIME_DIR is invalid and ignored.
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (config && config[0] == '/') {
    dirs.push_back((fs::path(config) / "ravlo/ports").string());
  } else {
    const char* home = std::getenv("HOME");
    if (!home || !*home) {
      // getpwuid: the user's entry, or null.
      const passwd* user = ::getpwuid(::getuid());
      home = user ? user->pw_dir : nullptr;
    }
    // A system user's home is often "/" or empty: such a user has no folder of its own, and
    // "/.config/ravlo/ports" is nobody's.
    if (home && home[0] == '/' && !fs::path(home).lexically_normal().relative_path().empty())
      dirs.push_back((fs::path(home) / ".config/ravlo/ports").string());
  }
  dirs.push_back((fs::path(CurrentKernelTree().etcRoot) / "ravlo/ports").string());
  dirs.push_back(kServicePortsDir);
  // The runtime folder: the user's, or for a system service without one the folder systemd
  // made for it (RuntimeDirectory=ravlo: /run/ravlo/ports, which every user reads above).
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  const char* service = std::getenv("RUNTIME_DIRECTORY");
  std::string own;
  if (runtime && runtime[0] == '/') {
    own = (fs::path(runtime) / "ravlo-ports").string();
  } else if (service && service[0] == '/' && !std::strchr(service, ':')) {
    own = (fs::path(service) / "ports").string();
  } else {
    own = "/tmp/ravlo-ports-";
    own += std::to_string(::getuid());
  }
  if (own != dirs.back()) dirs.push_back(std::move(own));  // the service's is listed once
  return dirs;
}

std::string PortTableDirectory() {
  return PortTableDirectories().back();
}

void SetKernelTree(const KernelTree& tree) {
  CurrentKernelTree() = tree;
}

std::vector<std::string> ListSerialHardware(const KernelTree& tree) {
  const fs::path classTty = fs::path(tree.sysfsRoot) / "class/tty";
  std::error_code ec;
  fs::directory_iterator it(classTty, ec);
  if (ec) return {};
  const std::set<std::string> consoles = ConsoleTtys(tree);
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (consoles.count(name)) continue;
    if (StartsWith(name, "ttyUSB") || StartsWith(name, "ttyACM") || IsRealUart(it->path()))
      names.push_back(name);
  }
  std::sort(names.begin(), names.end(), TtyNameLess);
  std::vector<std::string> devices;
  for (const std::string& name : names) devices.push_back(tree.devRoot + "/" + name);
  return devices;
}

std::optional<std::vector<PortEntry>> ListPortTable() {
  const TtyDevices ttys(CurrentKernelTree());
  bool anyRead = false;
  std::vector<PortEntry> entries;
  std::set<unsigned> used;
  for (const std::string& dir : PortTableDirectories()) {
    std::optional<std::vector<PortEntry>> links = ListLinks(dir, ttys);
    if (!links) continue;  // a directory that is not there
    anyRead = true;
    for (PortEntry& e : *links)
      if (used.insert(PortNumber(e.name)).second) entries.push_back(std::move(e));
  }
  const std::vector<std::string> hardware = ListSerialHardware(CurrentKernelTree());
  if (!anyRead && hardware.empty()) return std::nullopt;

  std::sort(entries.begin(), entries.end(), [](const PortEntry& a, const PortEntry& b) {
    return PortNumber(a.name) < PortNumber(b.name);
  });
  std::set<std::string> linked;
  for (const PortEntry& e : entries) linked.insert(Canonical(e.device));
  unsigned next = 1;
  for (const std::string& device : hardware) {
    if (linked.count(Canonical(device))) continue;  // already in the table under its own name
    while (used.count(next)) ++next;
    used.insert(next);
    entries.push_back(PortEntry{"COM" + std::to_string(next), device});
  }
  return entries;
}

std::optional<std::string> ResolvePortName(const std::string& name) {
  const auto table = ListPortTable();
  if (!table) return std::nullopt;
  for (const PortEntry& e : *table)
    if (e.name == name) return e.device;
  return std::nullopt;
}

std::optional<std::string> NoPortEntryTarget(const std::string& name) {
  if (ResolvePortName(name)) return std::nullopt;
  for (const std::string& dir : PortTableDirectories()) {
    const fs::path entry = fs::path(dir) / name;
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(entry, ec))) continue;
    const fs::path target = fs::read_symlink(entry, ec);
    if (ec || IsNetworkPort(target.string())) return std::nullopt;
    if (!fs::exists(entry, ec)) return std::nullopt;  // leads nowhere now: unplugged
    return target.string();
  }
  return std::nullopt;
}

bool IsPortDevice(const struct stat& st) {
  return TtyDevices(CurrentKernelTree()).kindOf(st) != TtyKind::None;
}

bool OpenedDeviceFitsEntry(const std::string& name, int fd) {
  const TtyDevices ttys(CurrentKernelTree());
  struct stat opened {};
  // fstat: 0 on success, -1 with errno.
  if (::fstat(fd, &opened) != 0 || ttys.kindOf(opened) == TtyKind::None) return false;
  const std::optional<fs::path> found = PortEntryPath(name, ttys);
  if (!found) {
    // No directory has a port by that name: a name the kernel's hardware got, unless a link
    // under it has gone stale since the look-up.
    for (const std::string& dir : PortTableDirectories()) {
      std::error_code ec;
      if (fs::is_symlink(fs::symlink_status(fs::path(dir) / name, ec))) return false;
    }
    return true;
  }
  const fs::path& entry = *found;
  struct stat link {};
  struct stat target {};
  // lstat: 0 on success, -1 with errno. Not a link: a device node put in the table.
  if (::lstat(entry.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) return true;
  // stat: 0 on success, -1 with errno.
  if (::stat(entry.c_str(), &target) != 0 || target.st_rdev != opened.st_rdev) return false;
  return !IsStaleLink(link, &opened, ttys);
}

std::optional<std::string> PublishPort(const std::string& device, const std::string& name) {
  const fs::path dir = PortTableDirectory();
  std::error_code ec;
  const bool service = dir == fs::path(kServicePortsDir);
  if (!fs::exists(dir, ec)) {
    fs::create_directories(dir, ec);
    if (ec) return std::nullopt;
    if (!service) fs::permissions(dir, fs::perms::owner_all, ec);
  }
  // A user's own table is the user's alone; the system service's is read by every user, whose
  // panel lists the shared port from it (also when an older version made it private).
  if (service)
    fs::permissions(dir,
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                        fs::perms::others_read | fs::perms::others_exec,
                    ec);
  const DirectoryLock lock(dir);
  if (!lock.held()) return std::nullopt;

  // symlink: 0 on success, -1 with errno (EEXIST when the name is taken).
  auto link = [&](const std::string& n) { return ::symlink(device.c_str(), (dir / n).c_str()); };

  if (!name.empty()) {
    if (PortNumber(name) == 0) return std::nullopt;
    if (AnyDirectoryHolds(name, dir.string())) return std::nullopt;  // it would hide, or be hidden
    if (link(name) == 0) return name;
    if (errno != EEXIST) return std::nullopt;
    // A link left behind by a program that ended without cleaning up is replaced; a live
    // program's link, a link to a device and anything that is no link are not. A link to the
    // very pty being published is left behind too, whatever the clocks say: the caller holds
    // that pty, so the link was made for its previous holder (the kernel hands a dead
    // program's pty number out again at once, and the link's file system may stamp times
    // finer than devpts does, so the new pty need not look younger than the old link).
    const TtyDevices ttys(CurrentKernelTree());
    if (!LeadsToPtyBeingPublished(dir / name, device, ttys) &&
        JudgeEntry(dir / name, ttys) != EntryState::Stale)
      return std::nullopt;
    return ReplaceLink(dir, name, device) ? std::optional<std::string>(name) : std::nullopt;
  }

  std::set<std::string> taken;
  if (const auto table = ListPortTable())
    for (const PortEntry& e : *table) taken.insert(e.name);
  for (unsigned n = 1; n < 10000; ++n) {
    const std::string candidate = "COM" + std::to_string(n);
    if (taken.count(candidate) || AnyDirectoryHolds(candidate, dir.string())) continue;
    if (link(candidate) == 0) return candidate;
    if (errno != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}

void UnpublishPort(const std::string& name, const std::string& device) {
  const fs::path entry = fs::path(PortTableDirectory()) / name;
  const DirectoryLock lock(entry.parent_path());
  std::error_code ec;
  const fs::path target = fs::read_symlink(entry, ec);
  if (!ec && target == fs::path(device)) fs::remove(entry, ec);
}

unsigned PortNumber(const std::string& name) {
  if (name.size() < 4 || name.size() > 9 || name.compare(0, 3, "COM") != 0 || name[3] == '0')
    return 0;
  unsigned n = 0;
  for (size_t i = 3; i < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9') return 0;
    n = n * 10 + unsigned(name[i] - '0');
  }
  return n;
}

}  // namespace ravlo
