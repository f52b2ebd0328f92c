#include "sim/network_line.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "net/host_port.h"
#include "serial/network_port.h"

namespace ravlo::sim {
namespace {

std::system_error SystemError(const char* call) {
  return std::system_error(errno, std::generic_category(), call);
}

// "127.0.0.1:40123", "[::1]:40123" for the address a socket is bound or connected to.
std::string Describe(const sockaddr_storage& address) {
  char host[NI_MAXHOST] = {};
  char port[NI_MAXSERV] = {};
  // getnameinfo: 0 on success, an EAI_ code otherwise; numeric only, nothing is looked up.
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&address), sizeof address, host, sizeof host,
                    port, sizeof port, NI_NUMERICHOST | NI_NUMERICSERV) != 0)
    return "?";
  return JoinHostPort(host, std::atoi(port));
}

}  // namespace

std::optional<ListenAddress> ParseListenAddress(const std::string& text) {
  // Digits alone are a port on the loopback address; the port rules are the same either way.
  const bool portOnly = !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
  const auto parsed =
      ParseHostPort(portOnly ? "127.0.0.1:" + text : text, {.portRequired = true, .lowestPort = 0});
  if (!parsed) return std::nullopt;
  unsigned char scratch[sizeof(in6_addr)];
  // inet_pton: 1 for a valid address of the family. Only numeric hosts: nothing is looked up.
  if (::inet_pton(AF_INET, parsed->host.c_str(), scratch) != 1 &&
      ::inet_pton(AF_INET6, parsed->host.c_str(), scratch) != 1)
    return std::nullopt;
  return ListenAddress{parsed->host, std::to_string(parsed->port)};
}

NetworkLine::NetworkLine(const ListenAddress& address) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
  addrinfo* list = nullptr;
  // getaddrinfo: 0 with a list, an EAI_ code otherwise.
  if (::getaddrinfo(address.host.c_str(), address.port.c_str(), &hints, &list) != 0 || !list) {
    errno = EINVAL;
    throw SystemError("getaddrinfo");
  }
  // socket, bind, listen: 0 (or a descriptor) on success, -1 with errno.
  listenFd_ = ::socket(list->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) {
    ::freeaddrinfo(list);
    throw SystemError("socket");
  }
  const int on = 1;
  (void)::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const int bound = ::bind(listenFd_, list->ai_addr, list->ai_addrlen);
  ::freeaddrinfo(list);
  if (bound != 0 || ::listen(listenFd_, 4) != 0) {
    const std::system_error error = SystemError(bound != 0 ? "bind" : "listen");
    ::close(listenFd_);
    throw error;
  }
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  // getsockname: 0 with the bound address (the port chosen for port 0), -1 with errno.
  if (::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    const std::system_error error = SystemError("getsockname");
    ::close(listenFd_);
    throw error;
  }
  url_ = kNetworkScheme + Describe(local);
}

NetworkLine::~NetworkLine() {
  if (clientFd_ >= 0) ::close(clientFd_);
  closeLine();
  if (listenFd_ >= 0) ::close(listenFd_);
}

void NetworkLine::addPollFds(std::vector<pollfd>& fds) const {
  fds.push_back({listenFd_, POLLIN, 0});
  if (clientFd_ >= 0) fds.push_back({clientFd_, POLLIN, 0});
  if (lineFd_ >= 0 && clientFd_ >= 0) fds.push_back({lineFd_, POLLIN, 0});
}

void NetworkLine::openLine(const std::string& device) {
  // open: a descriptor, or -1 with errno. The simulator holds the pty's slave side open
  // itself, so this second descriptor can come and go.
  lineFd_ = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (lineFd_ >= 0) linePath_ = device;
}

void NetworkLine::closeLine() {
  if (lineFd_ >= 0) ::close(lineFd_);
  lineFd_ = -1;
  linePath_.clear();
}

void NetworkLine::dropClient(const std::string& why) {
  if (clientFd_ < 0) return;
  ::close(clientFd_);
  clientFd_ = -1;
  event("connection from " + clientName_ + " " + why);
}

void NetworkLine::service(const std::string& device) {
  if (device != linePath_) {
    // An unplugged line drops its client, as a pulled adapter ends ser2net's connection.
    if (lineFd_ >= 0) dropClient("closed: the line was unplugged");
    closeLine();
    if (!device.empty()) openLine(device);
  }

  for (;;) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    // accept4: a descriptor, or -1 with errno (EAGAIN: nobody waiting).
    const int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &length,
                             SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) break;
    const std::string name = Describe(peer);
    if (lineFd_ < 0) {
      ::close(fd);
      event("connection from " + name + " refused: the line is unplugged");
      continue;
    }
    dropClient("replaced by " + name);
    const int on = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    clientFd_ = fd;
    clientName_ = name;
    // tcflush: 0 or -1; whatever an earlier client left unread is not this one's.
    (void)::tcflush(lineFd_, TCIFLUSH);
    event("connection from " + name);
  }

  uint8_t buffer[4096];
  while (clientFd_ >= 0) {
    // recv: the byte count, 0 when the client closed, -1 with errno (EAGAIN: nothing more).
    const ssize_t got = ::recv(clientFd_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got > 0) {
      // write: the byte count or -1; the pty's input queue takes a few frames easily.
      if (lineFd_ >= 0) {
        [[maybe_unused]] const ssize_t put = ::write(lineFd_, buffer, size_t(got));
      }
      continue;
    }
    if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
      dropClient("closed");
    break;
  }

  while (lineFd_ >= 0) {
    // read: the byte count, -1 with errno (EAGAIN: nothing waiting; EIO: the pty has gone).
    const ssize_t got = ::read(lineFd_, buffer, sizeof buffer);
    if (got <= 0) break;
    // send: the byte count or -1; MSG_NOSIGNAL so a client gone meanwhile raises no SIGPIPE.
    if (clientFd_ >= 0 && ::send(clientFd_, buffer, size_t(got), MSG_DONTWAIT | MSG_NOSIGNAL) < 0 &&
        errno != EAGAIN)
      dropClient("closed");
  }
}

}  // namespace ravlo::sim
