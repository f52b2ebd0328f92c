// Open failures in words on POSIX systems: errno values, and the port table's own refusals.
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "serial/network_port.h"
#include "serial/open_failure.h"
#include "serial/port_table.h"

namespace ravlo {
namespace {

// A user's and a group's entries in the system's databases, nullopt where there is none. The
// _r calls, as a line may be opened on a thread of its own; their buffer grows while they say
// ERANGE.
struct UserEntry {
  std::string name;
  gid_t primaryGroup = 0;
};

std::optional<UserEntry> User(uid_t uid) {
  std::vector<char> buffer(1024);
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    // getpwuid_r: 0 with found set when the user is known, 0 with found null when not, or an
    // error number (ERANGE: the buffer is too small).
    const int e = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
    if (e == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 4);
      continue;
    }
    if (e != 0 || !found) return std::nullopt;
    return UserEntry{found->pw_name, found->pw_gid};
  }
}

struct GroupEntry {
  std::string name;
  std::vector<std::string> members;  // those with it as a supplementary group
};

std::optional<GroupEntry> Group(gid_t gid) {
  std::vector<char> buffer(1024);
  for (;;) {
    group entry{};
    group* found = nullptr;
    // getgrgid_r: as getpwuid_r above.
    const int e = ::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found);
    if (e == ERANGE && buffer.size() < (1u << 24)) {
      buffer.resize(buffer.size() * 4);
      continue;
    }
    if (e != 0 || !found) return std::nullopt;
    GroupEntry g{found->gr_name, {}};
    for (char** member = found->gr_mem; member && *member; ++member)
      g.members.emplace_back(*member);
    return g;
  }
}

std::string GroupName(gid_t gid) {
  const std::optional<GroupEntry> g = Group(gid);
  return g ? g->name : std::to_string(gid);
}

// "crw-rw----" as ls writes it.
std::string ModeString(unsigned mode) {
  std::string text = "?rwxrwxrwx";
  switch (mode & S_IFMT) {
    case S_IFCHR:
      text[0] = 'c';
      break;
    case S_IFBLK:
      text[0] = 'b';
      break;
    case S_IFDIR:
      text[0] = 'd';
      break;
    case S_IFIFO:
      text[0] = 'p';
      break;
    case S_IFLNK:
      text[0] = 'l';
      break;
    case S_IFSOCK:
      text[0] = 's';
      break;
    case S_IFREG:
      text[0] = '-';
      break;
    default:
      break;
  }
  for (int bit = 0; bit < 9; ++bit)
    if (!(mode & (0400u >> bit))) text[size_t(bit) + 1] = '-';
  auto special = [&](unsigned flag, size_t at, char set, char alone) {
    if (mode & flag) text[at] = text[at] == '-' ? alone : set;
  };
  special(S_ISUID, 3, 's', 'S');
  special(S_ISGID, 6, 's', 'S');
  special(S_ISVTX, 9, 't', 'T');
  return text;
}

// What the bits of one class (rwx) do not allow of reading and writing: "read or write",
// "read" or "write".
std::string Missing(unsigned bits) {
  const bool read = bits & 4, write = bits & 2;
  if (!read && !write) return "read or write";
  return read ? "write" : "read";
}

// The device's owner, group and mode and this process's credentials; nullopt with errno when
// stat cannot see the device.
std::optional<DeviceAccess> LookAt(const std::string& device) {
  struct stat st {};
  // stat: 0 on success, -1 with errno.
  if (::stat(device.c_str(), &st) != 0) return std::nullopt;
  DeviceAccess a;
  a.device = device;
  const std::optional<UserEntry> owner = User(st.st_uid);
  a.owner = owner ? owner->name : std::to_string(st.st_uid);
  const std::optional<GroupEntry> deviceGroup = Group(st.st_gid);
  a.group = deviceGroup ? deviceGroup->name : std::to_string(st.st_gid);
  a.groupNamed = deviceGroup.has_value();
  a.mode = st.st_mode;

  const uid_t uid = ::geteuid();
  const std::optional<UserEntry> user = User(uid);
  a.user = user ? user->name : std::to_string(uid);
  a.ownsDevice = uid == st.st_uid;
  std::vector<gid_t> gids = {::getegid()};
  // getgroups: the number of supplementary groups (with a size of 0, how many there are), or
  // -1 with errno.
  const int count = ::getgroups(0, nullptr);
  if (count > 0) {
    std::vector<gid_t> more(static_cast<size_t>(count));
    const int got = ::getgroups(count, more.data());
    if (got > 0) gids.insert(gids.end(), more.begin(), more.begin() + got);
  }
  for (size_t i = 0; i < gids.size(); ++i) {
    if (std::find(gids.begin(), gids.begin() + long(i), gids[i]) != gids.begin() + long(i))
      continue;
    a.groups.push_back(GroupName(gids[i]));
    if (gids[i] == st.st_gid) a.inGroup = true;
  }
  a.groupListsUser = user && deviceGroup &&
                     (user->primaryGroup == st.st_gid ||
                      std::find(deviceGroup->members.begin(), deviceGroup->members.end(),
                                user->name) != deviceGroup->members.end());
  return a;
}

// A refused open or look at the device, with whose it is and who asked; "permission denied"
// alone when the device cannot be told.
std::string DescribePermission(const PlatformResult& r, const std::string& port) {
  if (port.empty() || IsNetworkPort(port) || (r.call != "open" && r.call != "stat"))
    return "permission denied";
  const std::optional<std::string> device = port.find('/') != std::string::npos
                                                ? std::optional<std::string>(port)
                                                : ResolvePortName(port);
  if (!device) return "permission denied";
  const std::optional<DeviceAccess> access = LookAt(*device);
  if (access) return DescribeAccess(*access);
  if (errno == EACCES)
    return "permission denied: a folder on the way to " + *device + " is closed to you";
  return "permission denied";
}

}  // namespace

std::string DescribeAccess(const DeviceAccess& a) {
  const unsigned permissions = a.mode & 07777;
  char octal[8];
  std::snprintf(octal, sizeof octal, "%04o", permissions);
  std::string text = "permission denied: " + a.device + " is " + a.owner + ":" + a.group + " " +
                     octal + " (" + ModeString(a.mode) + "); you are " + a.user + " in ";
  for (size_t i = 0; i < a.groups.size(); ++i) {
    if (i > 0) text += ", ";
    text += a.groups[i];
  }
  if (a.groups.empty()) text += "no group";
  // The kernel looks at one class of bits: the owner's for the owner, the group's for a
  // member, the others' for everybody else.
  const unsigned ownerBits = (permissions >> 6) & 7, groupBits = (permissions >> 3) & 7;
  const unsigned mine = a.ownsDevice ? ownerBits : a.inGroup ? groupBits : permissions & 7;
  if ((mine & 6) == 6)
    text += " (the mode lets you read and write: an access list or a security module refuses)";
  else if (a.ownsDevice)
    text += " (yours, but the mode does not let the owner " + Missing(ownerBits) + ")";
  else if (a.inGroup)
    text += " (in " + a.group + ", but the mode does not let the group " + Missing(groupBits) + ")";
  else if ((groupBits & 6) != 6)
    text += " (not in " + a.group + ", and the mode does not let the group " + Missing(groupBits) +
            " either)";
  else if (a.groupListsUser)
    text += " (in " + a.group + " from the next login on: log in again)";
  else if (a.groupNamed)
    text +=
        " (not in " + a.group + ": sudo adduser " + a.user + " " + a.group + ", then log in again)";
  else
    text += " (not in group " + a.group + ": sudo usermod -aG " + a.group + " " + a.user +
            ", then log in again)";
  return text;
}

std::string DescribeFailure(const PlatformResult& r, const std::string& port) {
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
      return DescribePermission(r, port);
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
