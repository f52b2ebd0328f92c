// The port table on POSIX systems: COMn links in a directory plus the kernel's serial
// hardware. Listing reads directories and small sysfs files only; it never opens a device.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "serial/port_table.h"

namespace ravlo {
namespace fs = std::filesystem;

namespace {

KernelTree& CurrentKernelTree() {
  static KernelTree tree;
  return tree;
}

// The number n of a name "COMn" (n from 1, no leading zeros), or 0 for any other name.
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

// The directory's COMn entries, by number; nullopt when the directory cannot be read.
std::optional<std::vector<PortEntry>> ListLinks(const std::string& directory) {
  std::error_code ec;
  fs::directory_iterator it(directory, ec);
  if (ec) return std::nullopt;
  std::vector<std::pair<unsigned, PortEntry>> found;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    const std::string name = it->path().filename().string();
    const unsigned n = PortNumber(name);
    if (n == 0) continue;
    std::error_code linkEc;
    std::string device = it->path().string();
    if (fs::is_symlink(it->symlink_status(linkEc))) {
      fs::path target = fs::read_symlink(it->path(), linkEc);
      if (linkEc) continue;
      if (target.is_relative()) target = fs::path(directory) / target;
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

}  // namespace

std::string PortTableDirectory() {
  if (const char* dir = std::getenv(kPortsDirVariable); dir && *dir) return dir;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime)
    return (fs::path(runtime) / "ravlo-ports").string();
  return "/tmp/ravlo-ports-" + std::to_string(::getuid());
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
  std::optional<std::vector<PortEntry>> links = ListLinks(PortTableDirectory());
  const std::vector<std::string> hardware = ListSerialHardware(CurrentKernelTree());
  if (!links && hardware.empty()) return std::nullopt;

  std::vector<PortEntry> entries = links ? std::move(*links) : std::vector<PortEntry>{};
  std::set<unsigned> used;
  std::set<std::string> linked;
  for (const PortEntry& e : entries) {
    used.insert(PortNumber(e.name));
    linked.insert(Canonical(e.device));
  }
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

std::optional<std::string> PublishPort(const std::string& device, const std::string& name) {
  const fs::path dir = PortTableDirectory();
  std::error_code ec;
  if (!fs::exists(dir, ec)) {
    fs::create_directories(dir, ec);
    if (ec) return std::nullopt;
    fs::permissions(dir, fs::perms::owner_all, ec);
  }

  // symlink: 0 on success, -1 with errno (EEXIST when the name is taken).
  auto link = [&](const std::string& n) { return ::symlink(device.c_str(), (dir / n).c_str()); };

  if (!name.empty()) {
    if (PortNumber(name) == 0) return std::nullopt;
    if (link(name) == 0) return name;
    if (errno != EEXIST) return std::nullopt;
    // A link left behind by a program that ended without cleaning up may be replaced.
    const fs::path existing = dir / name;
    if (!fs::is_symlink(fs::symlink_status(existing, ec)) || fs::exists(existing, ec))
      return std::nullopt;
    fs::remove(existing, ec);
    return link(name) == 0 ? std::optional<std::string>(name) : std::nullopt;
  }

  std::set<std::string> taken;
  if (const auto table = ListPortTable())
    for (const PortEntry& e : *table) taken.insert(e.name);
  for (unsigned n = 1; n < 10000; ++n) {
    const std::string candidate = "COM" + std::to_string(n);
    if (taken.count(candidate)) continue;
    if (link(candidate) == 0) return candidate;
    if (errno != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}

void UnpublishPort(const std::string& name, const std::string& device) {
  const fs::path entry = fs::path(PortTableDirectory()) / name;
  std::error_code ec;
  const fs::path target = fs::read_symlink(entry, ec);
  if (!ec && target == fs::path(device)) fs::remove(entry, ec);
}

}  // namespace ravlo
