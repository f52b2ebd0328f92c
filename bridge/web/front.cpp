#include "bridge/web/front.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "link/clock.h"
#include "link/retry_policy.h"

namespace ravlo::bridge::web {
namespace {

using link::NowMs;

constexpr int kTickMs = 250;  // deadlines are looked at this often while connections are open
constexpr int64_t kDrainQuietMs = 2000;  // a draining client quiet this long is let go
constexpr int64_t kDrainMostMs = 30000;  // and one that goes on sending, after this long
constexpr uint64_t kListenTag = 0;
constexpr uint64_t kWakeTag = ~uint64_t(0);

std::string Lower(std::string text) {
  for (char& ch : text) ch = char(std::tolower(static_cast<unsigned char>(ch)));
  return text;
}

// The value of a header in a request's head (lower-case name), or nullopt.
std::optional<std::string> HeaderValue(const std::string& head, const std::string& name) {
  size_t at = head.find("\r\n");
  while (at != std::string::npos && at + 2 < head.size()) {
    const size_t start = at + 2;
    const size_t end = head.find("\r\n", start);
    const std::string line = head.substr(start, end - start);
    const size_t colon = line.find(':');
    if (colon != std::string::npos && Lower(line.substr(0, colon)) == name) {
      size_t from = colon + 1;
      while (from < line.size() && (line[from] == ' ' || line[from] == '\t')) ++from;
      size_t to = line.size();
      while (to > from && (line[to - 1] == ' ' || line[to - 1] == '\t')) --to;
      return line.substr(from, to - from);
    }
    at = end;
  }
  return std::nullopt;
}

int StatusOf(const std::string& response) {
  // "HTTP/1.1 200 OK"
  if (response.size() < 12 || response.compare(0, 5, "HTTP/") != 0) return 0;
  return std::atoi(response.c_str() + 9);
}

std::string Chunk(const std::string& data) {
  char size[24];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  std::string chunk = size;
  chunk += data;
  chunk += "\r\n";
  return chunk;
}

const char kStreamHead[] =
    "HTTP/1.1 200 OK\r\n"
    "Content-Type: text/event-stream\r\n"
    "Cache-Control: no-store\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "X-Accel-Buffering: no\r\n"
    "Transfer-Encoding: chunked\r\n"
    "\r\n";

void RaiseDescriptorLimit() {
  // A held connection costs a descriptor: take what the hard limit allows (up to a bound).
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return;
  const rlim_t want = std::min<rlim_t>(r.rlim_max, 65536);
  if (r.rlim_cur < want) {
    r.rlim_cur = want;
    ::setrlimit(RLIMIT_NOFILE, &r);  // 0 or -1; the old limit stays on failure
  }
}

}  // namespace

struct HttpFront::Connection {
  enum class State { Reading, Working, Delayed, Writing, Streaming, Draining };
  uint64_t id = 0;
  int fd = -1;
  Peer peer;
  State state = State::Reading;
  std::string in;
  std::string out;
  int64_t deadline = 0;
  int64_t lastWrite = 0;
  bool closeAfter = false;
  // A body over the limit is on its way: what comes is thrown away (the answer, 413, is made
  // from the head) until the connection ends, so that the client is not reset while it still
  // sends and reads the answer.
  bool discarding = false;
  int64_t drainEnd = 0;   // the latest a draining connection is read
  bool peerDone = false;  // the client sent its last byte (it may still read)
  bool watchingOut = false;
  int requests = 0;
  uint64_t cursor = 0;
};

HttpFront::HttpFront(FrontHandler& handler, FrontLimits limits)
    : handler_(handler), limits_(limits) {}

HttpFront::~HttpFront() {
  Stop();
  for (int fd : {listen_, epoll_, wake_, spare_})
    if (fd >= 0) ::close(fd);
}

bool HttpFront::Bind(const std::string& host, int port, std::string& why) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  // getaddrinfo: 0 with a list, else an EAI_ code.
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0 || !found) {
    why = "the address is not this machine's";
    return false;
  }
  int fd = -1;
  for (addrinfo* a = found; a && fd < 0; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) continue;
    // SO_REUSEADDR alone: SO_REUSEPORT would let a second daemon share the address.
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd, 511) != 0) {
      why = std::strerror(errno);
      ::close(fd);
      fd = -1;
    }
  }
  ::freeaddrinfo(found);
  if (fd < 0) {
    if (why.empty()) why = "no address to listen on";
    return false;
  }
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
  port_ = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                      : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  listen_ = fd;
  return true;
}

void HttpFront::Start() {
  RaiseDescriptorLimit();
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  spare_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  epoll_event e{};
  e.events = EPOLLIN;
  e.data.u64 = kListenTag;
  ::epoll_ctl(epoll_, EPOLL_CTL_ADD, listen_, &e);
  e.data.u64 = kWakeTag;
  ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &e);
  for (int i = 0; i < limits_.workers; ++i) workers_.emplace_back([this] { Work(); });
  loop_ = std::thread([this] { Loop(); });
}

void HttpFront::Stop() {
  {
    // Under the workers' lock: a worker between its look at stopping_ and its wait would
    // otherwise miss the wake-up below, and the join would wait for ever.
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_.exchange(true)) return;
  }
  queued_.notify_all();
  Wake();
  if (loop_.joinable()) loop_.join();
  for (std::thread& w : workers_)
    if (w.joinable()) w.join();
  for (auto& [id, c] : connections_) ::close(c->fd);
  connections_.clear();
}

void HttpFront::Wake() {
  eventsPending_ = true;
  if (wake_ < 0) return;
  const uint64_t one = 1;
  // write: 8 bytes, or -1 when the counter is full, which wakes the loop just the same.
  (void)!::write(wake_, &one, sizeof one);
}

void HttpFront::Work() {
  for (;;) {
    Job job;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      queued_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      if (stopping_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    Done done{job.id, {}, {}};
    done.response = handler_.Handle(job.request, job.peer, done.outcome);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_.push_back(std::move(done));
    }
    const uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }
}

void HttpFront::Loop() {
  std::vector<epoll_event> events(256);
  while (!stopping_) {
    const int timeout = connections_.empty() ? -1 : kTickMs;
    // epoll_wait: the count of ready descriptors, 0 on time-out, -1 with errno.
    const int n = ::epoll_wait(epoll_, events.data(), int(events.size()), timeout);
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; i < n; ++i) {
      const uint64_t tag = events[i].data.u64;
      if (tag == kListenTag) {
        Accept();
        continue;
      }
      if (tag == kWakeTag) {
        uint64_t count = 0;
        (void)!::read(wake_, &count, sizeof count);
        std::deque<Done> finished;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          finished.swap(done_);
        }
        for (Done& d : finished) Finish(std::move(d));
        if (eventsPending_.exchange(false)) {
          // Stream() may close a connection: the ids first, then each one still there.
          std::vector<uint64_t> streams;
          for (const auto& [id, c] : connections_)
            if (c->state == Connection::State::Streaming) streams.push_back(id);
          for (uint64_t id : streams)
            if (const auto s = connections_.find(id); s != connections_.end()) Stream(*s->second);
        }
        continue;
      }
      const auto it = connections_.find(tag);
      if (it == connections_.end()) continue;
      Connection& c = *it->second;
      const uint32_t what = events[i].events;
      if (what & (EPOLLERR | EPOLLHUP)) {
        Close(c.id);
        continue;
      }
      if (what & (EPOLLIN | EPOLLRDHUP)) {
        Read(c);
        if (!connections_.count(tag)) continue;
      }
      if (what & EPOLLOUT) Flush(c);
    }
    Expire(NowMs());
  }
}

void HttpFront::Accept() {
  for (;;) {
    sockaddr_storage from{};
    socklen_t length = sizeof from;
    // accept4: a descriptor, or -1 with errno (EAGAIN: none waiting).
    const int fd = ::accept4(listen_, reinterpret_cast<sockaddr*>(&from), &length,
                             SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if ((errno == EMFILE || errno == ENFILE) && spare_ >= 0) {
        // No descriptor left: give up the spare one to take the connection off the queue and
        // close it, so the listening socket does not stay ready for ever.
        ::close(spare_);
        const int dropped = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (dropped >= 0) ::close(dropped);
        spare_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        // accept fails for want of a descriptor before it looks at the queue: once the queue
        // is empty the round ends, or it would go on for ever.
        if (dropped < 0) return;
        continue;
      }
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    if (connections_.size() >= limits_.connections) {
      ::close(fd);
      continue;
    }
    const int yes = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    auto c = std::make_unique<Connection>();
    c->id = ++nextId_;
    c->fd = fd;
    char text[INET6_ADDRSTRLEN] = "";
    if (from.ss_family == AF_INET6) {
      const auto* a = reinterpret_cast<const sockaddr_in6*>(&from);
      ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
      c->peer.port = ntohs(a->sin6_port);
    } else {
      const auto* a = reinterpret_cast<const sockaddr_in*>(&from);
      ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
      c->peer.port = ntohs(a->sin_port);
    }
    c->peer.ip = text;
    c->deadline = NowMs() + limits_.requestMs;
    epoll_event e{};
    e.events = EPOLLIN | EPOLLRDHUP;
    e.data.u64 = c->id;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &e);
    connections_.emplace(c->id, std::move(c));
  }
}

void HttpFront::Read(Connection& c) {
  for (;;) {
    char buffer[4096];
    // read: the byte count, 0 at the client's end, -1 with errno (EAGAIN: nothing more now).
    const ssize_t n = ::read(c.fd, buffer, sizeof buffer);
    if (n > 0) {
      // A stream's client has nothing more to say, nor one whose connection is ending; what
      // they send anyway is thrown away.
      if (c.state != Connection::State::Streaming && c.state != Connection::State::Draining &&
          !c.discarding)
        c.in.append(buffer, size_t(n));
      // A client still sending is read on, 2 s after its last bytes, for 30 s at most.
      if (c.state == Connection::State::Draining)
        c.deadline = std::min(NowMs() + kDrainQuietMs, c.drainEnd);
      if (c.in.size() > limits_.head + limits_.body + 4) break;
      continue;
    }
    if (n == 0) {
      c.peerDone = true;
      break;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return Close(c.id);
    break;
  }
  // More than a request's worth while one is being answered: not a client of the page.
  if (c.in.size() > limits_.head + limits_.body + 4 && c.state != Connection::State::Reading)
    return Close(c.id);
  // A client that has gone while nothing is owed to it, or a stream's client: let it go now.
  if (c.peerDone &&
      (c.state == Connection::State::Streaming || c.state == Connection::State::Draining ||
       (c.state == Connection::State::Reading && c.out.empty())))
    return Close(c.id);
  if (c.peerDone) {
    // Stop listening for input; what is owed still goes out.
    c.closeAfter = true;
    Watch(c);
  }
  if (c.state == Connection::State::Reading) Next(c);
}

// Frames the next request in the input; hands it to a worker when it is whole.
void HttpFront::Next(Connection& c) {
  if (c.state != Connection::State::Reading || !c.out.empty()) return;
  const size_t end = c.in.find("\r\n\r\n");
  if (end == std::string::npos) {
    if (c.in.size() > limits_.head) {
      c.out =
          "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\n"
          "Connection: close\r\n\r\n";
      c.closeAfter = true;
      c.state = Connection::State::Writing;
      Flush(c);
    } else if (c.peerDone) {
      Close(c.id);
    }
    return;
  }
  const std::string head = c.in.substr(0, end + 4);
  size_t body = 0;
  bool refuse = false;
  bool tooLong = false;
  if (HeaderValue(head, "transfer-encoding")) {
    refuse = true;  // the page's requests carry a Content-Length
  } else if (const auto length = HeaderValue(head, "content-length")) {
    char* rest = nullptr;
    const unsigned long long n = std::strtoull(length->c_str(), &rest, 10);
    if (length->empty() || *rest != '\0' || !std::isdigit(static_cast<unsigned char>((*length)[0])))
      refuse = true;
    // A body over the limit stays unread: the handler refuses it from the head, in its own
    // words, and the connection ends.
    tooLong = n > limits_.body;
    body = tooLong ? 0 : size_t(n);
  }
  if (refuse) {
    c.out = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    c.closeAfter = true;
    c.state = Connection::State::Writing;
    Flush(c);
    return;
  }
  if (c.in.size() < head.size() + body) {
    if (c.peerDone) Close(c.id);
    return;  // the body is still coming
  }
  Job job{c.id, c.in.substr(0, head.size() + body), c.peer};
  c.in.erase(0, head.size() + body);
  if (tooLong) {
    c.closeAfter = true;
    c.discarding = true;
    c.in.clear();
  }
  const auto connection = HeaderValue(head, "connection");
  if (connection && Lower(*connection) == "close") c.closeAfter = true;
  if (++c.requests >= limits_.requestsPerConnection) c.closeAfter = true;
  c.state = Connection::State::Working;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  queued_.notify_one();
}

void HttpFront::Finish(Done done) {
  const auto it = connections_.find(done.id);
  if (it == connections_.end()) return;  // the client went away meanwhile
  Connection& c = *it->second;
  const int64_t now = NowMs();
  if (done.outcome.stream) {
    if (streams_ >= limits_.streams) {
      c.out = handler_.StreamsFull();
      c.closeAfter = true;
    } else {
      openStreams_.store(++streams_, std::memory_order_relaxed);
      c.state = Connection::State::Streaming;
      c.cursor = done.outcome.cursor;
      c.out = kStreamHead;
      // The browser reconnects by itself after a drop, after the first wait of a service.
      c.out += Chunk("retry: " + std::to_string(link::kServiceRetry.FirstMs()) + "\n\n");
      c.lastWrite = now;
      c.in.clear();
      Stream(c);
      return;
    }
  } else {
    c.out = std::move(done.response);
    // An error ends the connection: a client refused once gets no more of a worker's time.
    if (StatusOf(c.out) >= 400) c.closeAfter = true;
  }
  if (done.outcome.delayMs > 0) {
    c.state = Connection::State::Delayed;
    c.deadline = now + done.outcome.delayMs;
    return;
  }
  c.state = Connection::State::Writing;
  c.deadline = now + limits_.writeMs;
  Flush(c);
}

void HttpFront::Stream(Connection& c) {
  const std::string events = handler_.EventsAfter(c.cursor);
  if (!events.empty()) {
    c.out += Chunk(events);
    c.lastWrite = NowMs();
  }
  if (c.out.size() > limits_.unsent) return Close(c.id);  // a client that does not read
  Flush(c);
}

void HttpFront::Flush(Connection& c) {
  while (!c.out.empty()) {
    // send: the byte count, or -1 with errno (EAGAIN: the client's buffer is full).
    const ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
    if (n > 0) {
      c.out.erase(0, size_t(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) break;
    return Close(c.id);
  }
  if (c.out.empty() && c.state == Connection::State::Writing) {
    if (c.closeAfter) {
      if (c.peerDone) return Close(c.id);
      // The answer is out: end the sending side and read what the client still sends until
      // it closes (or stays quiet for 2 s, or 30 s have gone), so that closing with its bytes
      // unread does not reset the connection under the answer before the client has read it.
      ::shutdown(c.fd, SHUT_WR);
      c.state = Connection::State::Draining;
      c.deadline = NowMs() + kDrainQuietMs;
      c.drainEnd = NowMs() + kDrainMostMs;
      Watch(c);
      return;
    }
    c.state = Connection::State::Reading;
    c.deadline = NowMs() + limits_.idleMs;
    Watch(c);
    Next(c);  // a request that came right behind the last one
    return;
  }
  Watch(c);
}

void HttpFront::Watch(Connection& c) {
  const bool wantOut = !c.out.empty();
  epoll_event e{};
  e.events = (c.peerDone ? 0u : uint32_t(EPOLLIN | EPOLLRDHUP)) | (wantOut ? EPOLLOUT : 0u);
  e.data.u64 = c.id;
  ::epoll_ctl(epoll_, EPOLL_CTL_MOD, c.fd, &e);
  c.watchingOut = wantOut;
}

void HttpFront::Expire(int64_t now) {
  // Flush() may close a connection: first the ids, then each one still there.
  std::vector<uint64_t> late, due;
  for (auto& [id, c] : connections_) {
    switch (c->state) {
      case Connection::State::Reading:
      case Connection::State::Writing:
      case Connection::State::Draining:
        if (now >= c->deadline) late.push_back(id);
        break;
      case Connection::State::Delayed:
        if (now >= c->deadline) {
          c->state = Connection::State::Writing;
          c->deadline = now + limits_.writeMs;
          due.push_back(id);
        }
        break;
      case Connection::State::Streaming:
        if (now - c->lastWrite >= limits_.heartbeatMs) {
          c->out += Chunk(": still here\n\n");  // finds clients that went away unseen
          c->lastWrite = now;
          (c->out.size() > limits_.unsent ? late : due).push_back(id);
        }
        break;
      case Connection::State::Working:
        break;
    }
  }
  for (uint64_t id : late) Close(id);
  for (uint64_t id : due)
    if (const auto it = connections_.find(id); it != connections_.end()) Flush(*it->second);
}

void HttpFront::Close(uint64_t id) {
  const auto it = connections_.find(id);
  if (it == connections_.end()) return;
  if (it->second->state == Connection::State::Streaming)
    openStreams_.store(--streams_, std::memory_order_relaxed);
  ::epoll_ctl(epoll_, EPOLL_CTL_DEL, it->second->fd, nullptr);
  ::close(it->second->fd);
  connections_.erase(it);
}

}  // namespace ravlo::bridge::web
