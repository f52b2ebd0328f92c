#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>

#include "client/daemon.h"
#include "client/runtime.h"

namespace ravlo::client {
namespace {

// "; the socket is for the group dialout, which alice is not in (sudo adduser alice dialout,
// then log in again)": who may use the socket, from the socket itself.
std::string SocketGroupHint(const std::string& socket) {
  struct stat st {};
  // stat: 0 on success, -1 with errno.
  if (::stat(socket.c_str(), &st) != 0) return "";
  // getgrgid and getpwuid: the entry, or null when there is none.
  const struct group* group = ::getgrgid(st.st_gid);
  const std::string name = group ? group->gr_name : std::to_string(st.st_gid);
  const struct passwd* user = ::getpwuid(::geteuid());
  const std::string who = user ? user->pw_name : std::to_string(::geteuid());
  return std::string("; the socket is for the group ") + name + ", which " + who +
         " is not in (sudo adduser " + who + " " + name + ", then log in again)";
}

class SocketConnection : public Connection {
 public:
  SocketConnection(int fd, std::string label) : fd_(fd), label_(std::move(label)) {}
  ~SocketConnection() override { ::close(fd_); }
  const std::string& Label() const override { return label_; }
  bool Send(const Request& request) override {
    std::string bytes = EncodeRequest(request);
    bytes.push_back('\n');
    for (size_t sent = 0; sent < bytes.size();) {
      // send: the byte count, or -1 with errno.
      const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      sent += size_t(n);
    }
    return true;
  }
  std::optional<Reply> Next(int timeoutMs, bool& closed) override {
    closed = false;
    for (;;) {
      const size_t newline = buffer_.find('\n');
      if (newline != std::string::npos) {
        const std::string line = buffer_.substr(0, newline);
        buffer_.erase(0, newline + 1);
        return DecodeReply(line);
      }
      if (ended_) {
        closed = true;
        return std::nullopt;
      }
      pollfd p{fd_, POLLIN, 0};
      // poll: the count of ready descriptors, 0 on time-out, -1 with errno (EINTR: a signal).
      if (::poll(&p, 1, timeoutMs) <= 0) return std::nullopt;
      char chunk[4096];
      // recv: the byte count, 0 once the daemon closed, -1 with errno.
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) ended_ = true;
      if (n > 0) buffer_.append(chunk, size_t(n));
    }
  }

 private:
  int fd_;
  std::string label_;
  std::string buffer_;
  bool ended_ = false;
};

}  // namespace

DaemonRoute FindDaemon(const std::string& port) {
  const std::optional<DaemonRecord> record = DaemonHolding(port);
  if (!record) return {};
  const std::string label =
      std::string("ravlo bridge ") + record->bridgeId + " (" + record->socket + ")";
  const std::string held = port + " is held by " + label;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (record->socket.size() >= sizeof address.sun_path)
    return {nullptr, held + ": the socket's path is too long"};
  std::memcpy(address.sun_path, record->socket.c_str(), record->socket.size());
  // socket and connect: 0 on success, -1 with errno (EACCES: not in the socket's group).
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
    return {std::make_unique<SocketConnection>(fd, label), ""};
  const int error = errno;
  if (fd >= 0) ::close(fd);
  // A daemon that died between the look at its lock and now: the line is free again.
  if (error == ECONNREFUSED || error == ENOENT) return {};
  std::string reason = std::strerror(error);
  for (char& c : reason) c = char(std::tolower(static_cast<unsigned char>(c)));
  if (error == EACCES) reason += SocketGroupHint(record->socket);
  return {nullptr, held + ": " + reason};
}

bool IsHeld(const DaemonRecord& record, const std::string& name, const std::string& device) {
  return Holds(record, name) || (!device.empty() && Holds(record, device));
}

}  // namespace ravlo::client
