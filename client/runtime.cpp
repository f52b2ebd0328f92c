#include "client/runtime.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "serial/network_port.h"
#include "serial/port_table.h"

namespace ravlo::client {
namespace {

namespace fs = std::filesystem;

std::string Environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

std::string UserFolder() {
  const std::string xdg = Environment("XDG_RUNTIME_DIR");
  if (!xdg.empty()) return xdg + "/ravlo";
  return "/tmp/ravlo-" + std::to_string(::getuid());
}

// Whether the daemon of the lock file still runs: it holds the lock. A shared lock taken here
// for a moment would keep a daemon that starts at that instant out, so a free lock is let go at
// once.
bool LockHeld(const std::string& lockPath) {
  // open: a descriptor, or -1 with errno.
  const int fd = ::open(lockPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  // flock: 0 when taken, -1 with EWOULDBLOCK while the daemon holds its exclusive lock.
  const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

std::optional<DaemonRecord> ReadRecord(const fs::path& file) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  std::optional<DaemonRecord> r = ParseRecord(text.str());
  if (r) r->folder = file.parent_path().string();
  return r;
}

}  // namespace

// A name in /tmp could have been made first by another user, who would then see every client's
// requests.
bool TrustedFolder(const std::string& folder, std::string* why) {
  struct stat st {};
  // lstat: 0 on success, -1 with errno.
  if (::lstat(folder.c_str(), &st) != 0) {
    if (why) *why = folder + ": " + std::strerror(errno);
    return false;
  }
  const bool ours = st.st_uid == ::geteuid() || st.st_uid == 0;
  if (!S_ISDIR(st.st_mode) || !ours || (st.st_mode & (S_IWGRP | S_IWOTH))) {
    if (why)
      *why = folder +
             ": not a folder of this user's own (a link, another user's, or writable by "
             "others); set RAVLO_RUNTIME_DIR to one";
    return false;
  }
  return true;
}

std::string RecordJson(const DaemonRecord& r) {
  nlohmann::ordered_json j;
  j["bridge_id"] = r.bridgeId;
  j["port"] = r.port;
  j["device"] = r.device;
  j["rdev"] = r.rdev;
  j["pid"] = r.pid;
  j["socket"] = r.socket;
  j["shared_port"] = r.sharedPort;
  return j.dump();
}

std::optional<DaemonRecord> ParseRecord(const std::string& text) {
  try {
    const nlohmann::json j = nlohmann::json::parse(text);
    DaemonRecord r;
    r.bridgeId = j.at("bridge_id").get<std::string>();
    r.port = j.at("port").get<std::string>();
    r.device = j.value("device", "");
    r.rdev = j.value("rdev", uint64_t(0));
    r.pid = j.value("pid", 0L);
    r.socket = j.at("socket").get<std::string>();
    r.sharedPort = j.value("shared_port", "");
    return r;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

std::string DaemonRuntimeDirectory() {
  const std::string own = Environment(kRuntimeDirVariable);
  if (!own.empty()) return own;
  // systemd's RuntimeDirectory= may list several folders, separated by colons: the first.
  const std::string service = Environment("RUNTIME_DIRECTORY");
  if (!service.empty()) return service.substr(0, service.find(':'));
  if (::geteuid() == 0) return kSystemRuntimeDir;
  return UserFolder();
}

std::vector<std::string> ClientRuntimeDirectories() {
  const std::string own = Environment(kRuntimeDirVariable);
  if (!own.empty()) return {own};
  std::vector<std::string> folders = {UserFolder(), kSystemRuntimeDir};
  if (::geteuid() == 0) std::swap(folders[0], folders[1]);
  return folders;
}

PortIdentity IdentifyPort(const std::string& port) {
  PortIdentity id;
  if (IsNetworkPort(port)) {
    id.device = port;
    return id;
  }
  std::string path = port;
  if (port.find('/') == std::string::npos) {
    const std::optional<std::string> target = ResolvePortName(port);
    if (!target) return id;
    path = *target;
  }
  id.device = path;
  if (IsNetworkPort(path)) return id;
  struct stat st {};
  // stat: 0 on success, -1 with errno; follows the links of /dev/serial/by-id and the table.
  if (::stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode)) id.rdev = uint64_t(st.st_rdev);
  return id;
}

bool Holds(const DaemonRecord& record, const std::string& port) {
  if (port == record.port) return true;
  const PortIdentity id = IdentifyPort(port);
  if (id.rdev != 0) return id.rdev == record.rdev;
  return !id.device.empty() && IsNetworkPort(id.device) && id.device == record.device;
}

std::vector<DaemonRecord> RunningDaemons() {
  std::vector<DaemonRecord> running;
  for (const std::string& folder : ClientRuntimeDirectories()) {
    if (folder != kSystemRuntimeDir && !TrustedFolder(folder, nullptr)) continue;
    std::error_code error;
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(folder, error))
      if (entry.path().extension() == ".json") files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    for (const fs::path& file : files) {
      fs::path lock = file;
      lock.replace_extension(".lock");
      if (!LockHeld(lock.string())) continue;
      if (std::optional<DaemonRecord> r = ReadRecord(file)) running.push_back(std::move(*r));
    }
  }
  return running;
}

std::optional<DaemonRecord> DaemonHolding(const std::string& port) {
  for (DaemonRecord& r : RunningDaemons())
    if (Holds(r, port)) return std::move(r);
  return std::nullopt;
}

}  // namespace ravlo::client
