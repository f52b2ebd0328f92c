#include "bridge/control/face.h"

#include <fcntl.h>

#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "link/clock.h"
#include "link/motor_view.h"

namespace ravlo::bridge::control {
namespace {

std::string ErrorLine(const std::string& text, const std::string& field) {
  return client::EncodeReply(client::ErrorReply(text, field));
}

// kind: Status for the answer to a status request, State for a stream's change.
std::string StateLine(client::Reply::Kind kind, link::MotorAddress motor,
                      const link::MotorState& state) {
  return client::EncodeReply(client::ViewReply(kind, link::ViewOf(motor, state)));
}

std::string AdapterLine(bool open) {
  return client::EncodeReply(client::AdapterReply(open));
}

std::string UserName(uid_t uid) {
  passwd entry{};
  passwd* found = nullptr;
  char buffer[1024];
  // getpwuid_r: 0 with found set when the user is known.
  if (::getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found) return found->pw_name;
  return "uid " + std::to_string(uid);
}

sockaddr_un Address(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.c_str(), std::min(path.size(), sizeof a.sun_path - 1));
  return a;
}

}  // namespace

struct ControlFace::Client {
  int fd = -1;
  std::string who;  // "user alice, pid 1234"
  std::string in, out;
  bool closing = false;   // close once out is sent
  bool readDone = false;  // the client has shut its side: answer what it asked, then close
  bool dead = false;
  bool spoke = false;    // a whole request came
  int64_t deadline = 0;  // for the first request, or for the rest of a line begun
  int polled = -1;       // its place in the poll set, -1 while not in it
  std::vector<link::MotorAddress> streamed;
  std::map<link::MotorAddress, std::string> lastState;  // the last state line streamed
  std::vector<link::MotorAddress> waiting;              // status requests, oldest first
  bool pairing = false;  // the latest pairing request came from this client
};

ControlFace::ControlFace(const std::vector<MotorConfig>& motors, bool group, Hooks hooks)
    : motors_(motors), group_(group), hooks_(std::move(hooks)) {}

ControlFace::~ControlFace() {
  for (auto& c : clients_)
    if (c->fd >= 0) ::close(c->fd);
  if (spare_ >= 0) ::close(spare_);
  if (listen_ < 0) return;
  ::close(listen_);
  struct stat st {};
  // Only our own socket goes: a daemon started since may have replaced it.
  if (::lstat(path_.c_str(), &st) == 0 && st.st_ino == inode_) ::unlink(path_.c_str());
}

bool ControlFace::Listen(const std::string& path, gid_t gid, std::string* why) {
  if (path.size() >= sizeof(sockaddr_un{}.sun_path)) {
    *why = Cat(path, ": the path is too long for a socket");
    return false;
  }
  const sockaddr_un address = Address(path);
  struct stat st {};
  // lstat: 0 when something is there.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      *why = Cat(path, ": there is a file of another kind; remove it");
      return false;
    }
    // socket and connect: 0 once a live daemon accepts; ECONNREFUSED for a stale socket.
    const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool live = probe >= 0 && ::connect(probe, reinterpret_cast<const sockaddr*>(&address),
                                              sizeof address) == 0;
    const int error = errno;
    if (probe >= 0) ::close(probe);
    if (live) {
      *why = Cat(path, ": another daemon serves this socket");
      return false;
    }
    if (error != ECONNREFUSED && error != ENOENT) {
      *why = Cat(path, ": ", std::strerror(error));
      return false;
    }
    ::unlink(path.c_str());
    if (hooks_.log) hooks_.log(Cat(path, ": a stale socket (connection refused), replaced"));
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    *why = Cat("socket: ", std::strerror(errno));
    return false;
  }
  // The socket is born with the mode the umask leaves: never more than 0660.
  const mode_t mask = ::umask(0117);
  const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  const int bindError = errno;
  ::umask(mask);
  // bind and listen: 0 on success, -1 with errno.
  if (bound != 0 || ::listen(fd, 16) != 0) {
    *why = Cat(path, ": ", std::strerror(bound != 0 ? bindError : errno));
    ::close(fd);
    return false;
  }
  ::chmod(path.c_str(), 0660);
  listen_ = fd;
  // Kept for the moment the process has no descriptor left (see Accept).
  spare_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  path_ = path;
  if (::lstat(path.c_str(), &st) == 0) inode_ = st.st_ino;
  SetGroup(gid);
  return true;
}

void ControlFace::SetGroup(gid_t gid) {
  if (listen_ < 0 || gid == gid_t(-1)) return;
  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0 && st.st_gid == gid) return;
  // lchown: 0 on success, -1 with errno (EPERM: the daemon is not in that group).
  if (::lchown(path_.c_str(), uid_t(-1), gid) != 0 && hooks_.log)
    hooks_.log(Cat(path_, ": cannot give the socket group ", std::to_string(gid), ": ",
                   std::strerror(errno), "; it keeps the daemon's group"));
}

void ControlFace::AddPollFds(std::vector<pollfd>& fds) {
  listenPolled_ = -1;
  if (listen_ >= 0) {
    listenPolled_ = int(fds.size());
    fds.push_back({listen_, POLLIN, 0});
  }
  for (const auto& c : clients_) {
    c->polled = -1;
    if (c->dead) continue;
    short events = c->closing || c->readDone ? 0 : POLLIN;
    if (!c->out.empty()) events |= POLLOUT;
    c->polled = int(fds.size());
    fds.push_back({c->fd, events, 0});
  }
}

int64_t ControlFace::NextWakeMs() const {
  int64_t wake = INT64_MAX;
  for (const auto& c : clients_)
    if (!c->dead && !c->closing && (!c->spoke || !c->in.empty()))
      wake = std::min(wake, c->deadline);
  return wake;
}

void ControlFace::Service(const std::vector<pollfd>& fds) {
  const int64_t now = link::NowMs();
  const auto ready = [&](int polled) {
    return polled >= 0 && size_t(polled) < fds.size() && fds[size_t(polled)].revents != 0;
  };
  // Requests may add clients' output.
  for (size_t i = 0; i < clients_.size(); ++i) {
    Client& c = *clients_[i];
    if (!c.dead && !c.closing && !c.readDone && ready(c.polled)) Read(c);
    if (!c.dead && !c.closing && (!c.spoke || !c.in.empty()) && now >= c.deadline) {
      if (hooks_.logVerbose)
        hooks_.logVerbose(Cat("socket: ", c.who,
                              c.spoke ? " left a request unfinished" : " said nothing", " for ",
                              std::to_string(kRequestMs / 1000), " s; let go"));
      Drop(c);
    }
    if (!c.dead) Write(c);
    // Half closed: once every answer is out (a stream has none left to come), it is over.
    if (!c.dead && c.readDone && c.out.empty() && c.waiting.empty()) Drop(c);
  }
  std::erase_if(clients_, [](const auto& c) { return c->dead; });
  // After the reads, so that a client that has just gone leaves its slot to a new one.
  if (ready(listenPolled_)) Accept();
}

void ControlFace::Accept() {
  if (listen_ < 0) return;
  for (;;) {
    // accept4: a descriptor, or -1 with errno (EAGAIN: nobody waiting).
    const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0 && (errno == EINTR || errno == ECONNABORTED)) continue;
    if (fd < 0 && (errno == EMFILE || errno == ENFILE) && spare_ >= 0) {
      // No descriptor left: the client would wait in the queue, and the listening socket stay
      // ready, so that the loop would spin. The spare one is given up to take the client off
      // the queue, tell it why and close it.
      ::close(spare_);
      const int refused = ::accept4(listen_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (refused >= 0) {
        const std::string line =
            ErrorLine("the daemon has no file descriptor left; try again later", "request") + "\n";
        (void)!::send(refused, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        ::close(refused);
      }
      spare_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      // accept fails for want of a descriptor before it looks at the queue: an empty one ends
      // the round here.
      if (refused < 0) return;
      if (!outOfDescriptors_ && hooks_.log)
        hooks_.log("socket: no file descriptor left; clients are turned away until one is free");
      outOfDescriptors_ = true;
      continue;
    }
    if (fd < 0) return;
    outOfDescriptors_ = false;
    if (clients_.size() >= kMaxClients) SweepGone();
    if (clients_.size() >= kMaxClients) {
      const std::string line = ErrorLine("too many clients; try again later", "request") + "\n";
      (void)!::send(fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      ::close(fd);
      continue;
    }
    auto c = std::make_unique<Client>();
    c->fd = fd;
    c->deadline = link::NowMs() + kRequestMs;
    ucred peer{};
    socklen_t size = sizeof peer;
    // getsockopt(SO_PEERCRED): 0 with the connecting process's pid, uid and gid.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0)
      c->who = Cat("user ", UserName(peer.uid), ", pid ", std::to_string(peer.pid));
    else
      c->who = "an unknown user";
    if (hooks_.logVerbose) hooks_.logVerbose(Cat("socket: ", c->who, " connected"));
    clients_.push_back(std::move(c));
  }
}

// Full: a client that went since the last round (its end of the socket closed, nothing owed
// to it) leaves its slot now, not after the next poll.
void ControlFace::SweepGone() {
  for (auto& c : clients_) {
    if (c->dead || c->closing || c->readDone || !c->out.empty() || !c->waiting.empty()) continue;
    char byte;
    // recv(MSG_PEEK): 0 once the client has closed, 1 with a byte left for Read, -1 with errno.
    if (::recv(c->fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0) Drop(*c);
  }
  std::erase_if(clients_, [](const auto& c) { return c->dead; });
}

void ControlFace::Read(Client& c) {
  char buffer[4096];
  for (;;) {
    // recv: the byte count, 0 at the end, -1 with errno (EAGAIN: nothing more now).
    const ssize_t n = ::recv(c.fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0 && errno != EAGAIN && errno != EINTR) {
      Drop(c);
      return;
    }
    if (n == 0) {
      c.readDone = true;
      return;
    }
    if (n < 0) return;
    const bool fresh = c.in.empty();
    c.in.append(buffer, size_t(n));
    size_t start = 0;
    for (size_t end; (end = c.in.find('\n', start)) != std::string::npos; start = end + 1) {
      if (end - start > kMaxRequestBytes) break;
      c.spoke = true;
      Handle(c, c.in.substr(start, end - start));
      if (c.dead || c.closing) return;
    }
    // After the first request, a line begun now must be done within kRequestMs (the first
    // one within kRequestMs of connecting).
    if (c.spoke && start < c.in.size() && (fresh || start > 0))
      c.deadline = link::NowMs() + kRequestMs;
    c.in.erase(0, start);
    if (c.in.size() > kMaxRequestBytes) {
      Send(c, ErrorLine(Cat("a request is at most ", std::to_string(kMaxRequestBytes),
                            " bytes on one line"),
                        "request"));
      c.closing = true;  // the rest of that line cannot be told from a new request
      return;
    }
  }
}

void ControlFace::Write(Client& c) {
  while (!c.out.empty()) {
    // send: the byte count, or -1 with errno (EAGAIN: the client reads too slowly for now).
    const ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n <= 0) {
      Drop(c);
      return;
    }
    c.out.erase(0, size_t(n));
  }
  if (c.closing) Drop(c);
}

void ControlFace::Send(Client& c, const std::string& line) {
  if (c.dead) return;
  if (c.out.size() + line.size() > kMaxUnsentBytes) {
    if (hooks_.log) hooks_.log(Cat("socket: ", c.who, " reads nothing; let go"));
    Drop(c);
    return;
  }
  c.out.append(line).push_back('\n');
}

void ControlFace::Stream(Client& c, link::MotorAddress motor, const std::string& line) {
  std::string& last = c.lastState[motor];
  if (line == last) return;  // a stream says what changed
  last = line;
  Send(c, line);
}

void ControlFace::Drop(Client& c) {
  if (c.dead) return;
  c.dead = true;
  ::close(c.fd);
  c.fd = -1;
  for (link::MotorAddress m : c.streamed) hooks_.interest(m, false);
  for (link::MotorAddress m : c.waiting) hooks_.interest(m, false);
  c.streamed.clear();
  c.waiting.clear();
  if (c.pairing && hooks_.pairing) hooks_.pairing(std::nullopt);
  c.pairing = false;
}

void ControlFace::Handle(Client& c, const std::string& line) {
  const ParsedRequest parsed = ParseRequest(line, motors_);
  if (!parsed.request) {
    Send(c, ErrorLine(parsed.error.text, parsed.error.field));
    return;
  }
  const Request& request = *parsed.request;
  if (request.kind == Request::Kind::Motors) {
    std::vector<client::ConfiguredMotor> listed;
    for (const MotorConfig& m : motors_)
      listed.push_back({m.name, m.Commanded(), m.invert, m.deviceClass});
    Send(c, client::EncodeReply(client::MotorsReply(listed, group_)));
    return;
  }
  if (request.kind == Request::Kind::Pairing) {
    for (auto& other : clients_) other->pairing = false;
    c.pairing = true;
    if (hooks_.pairing) hooks_.pairing(request.pairing);
    Send(c, client::EncodeReply(client::NotedReply()));
    return;
  }
  if (request.kind == Request::Kind::Stream) {
    for (link::MotorAddress m : request.streamed) {
      c.streamed.push_back(m);
      hooks_.interest(m, true);
    }
    Send(c, client::EncodeReply(client::StreamingReply(request.streamed)));
    if (!hooks_.portOpen()) Send(c, AdapterLine(false));
    for (link::MotorAddress m : request.streamed)
      if (const link::MotorState* s = hooks_.state(m); s && link::Answered(*s))
        Stream(c, m, StateLine(client::Reply::Kind::State, m, *s));
    return;
  }
  if (request.kind == Request::Kind::Status) {
    if (!hooks_.portOpen()) {
      Send(c, ErrorLine("the transmitter's port is not open", "port"));
      return;
    }
    c.waiting.push_back(request.target.address);
    hooks_.interest(request.target.address, true);
    return;
  }
  if (const Answer refused =
          hooks_.command(request.target, request.command, Cat("the socket (", c.who, ")"))) {
    Send(c, ErrorLine(*refused, "port"));
    return;
  }
  Send(c, client::EncodeReply(client::QueuedReply()));
}

void ControlFace::MotorUpdated(link::MotorAddress motor, const link::MotorState& state) {
  if (!link::Answered(state)) return;
  std::string change, status;
  for (auto& c : clients_) {
    if (c->dead) continue;
    // Every status request waiting for this motor is answered now.
    const size_t asked = std::erase(c->waiting, motor);
    if (asked > 0 && status.empty()) status = StateLine(client::Reply::Kind::Status, motor, state);
    for (size_t i = 0; i < asked; ++i) hooks_.interest(motor, false);
    for (size_t i = 0; i < asked && !c->dead; ++i) Send(*c, status);
    if (c->dead) continue;
    if (std::find(c->streamed.begin(), c->streamed.end(), motor) == c->streamed.end()) continue;
    if (change.empty()) change = StateLine(client::Reply::Kind::State, motor, state);
    Stream(*c, motor, change);
  }
}

void ControlFace::AdapterChanged(bool open) {
  for (auto& c : clients_) {
    if (c->dead) continue;
    if (!c->streamed.empty()) Send(*c, AdapterLine(open));
    if (open) continue;
    for (link::MotorAddress m : c->waiting) {
      Send(*c, ErrorLine("the transmitter's port is not open", "port"));
      hooks_.interest(m, false);
    }
    c->waiting.clear();
  }
}

}  // namespace ravlo::bridge::control
