// The serial platform layer for a network port: a TCP connection to a raw TCP port (ser2net)
// in front of the transmitter. The far end owns the line, so line settings, DTR/RTS and the
// queue sizes are accepted and change nothing; bytes go out at once and are read as from a
// tty. A connection that closes, resets or times out reports the device gone, as a pulled
// adapter does.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "net/host_port.h"
#include "serial/network_port.h"
#include "serial/write_all_posix.h"

namespace ravlo {
namespace {

using Clock = std::chrono::steady_clock;

// Errors of an established connection that mean the far end is gone.
bool IsGoneErrno(int e) {
  return e == ECONNRESET || e == EPIPE || e == ETIMEDOUT || e == ENOTCONN || e == EHOSTUNREACH ||
         e == ENETUNREACH || e == ECONNABORTED || e == ENETDOWN || e == EHOSTDOWN;
}

PlatformResult Fail(const char* call, int e) {
  return PlatformResult::failure(call, e, IsGoneErrno(e));
}

struct AddrInfoDeleter {
  void operator()(addrinfo* a) const { ::freeaddrinfo(a); }
};
using AddrInfoList = std::unique_ptr<addrinfo, AddrInfoDeleter>;

// The name lookups' threads, owned here and joined: a finished one when the next lookup starts,
// any still running when the program ends. A caller stops waiting at its deadline, but
// getaddrinfo cannot be cancelled, so its thread runs on until the resolver's own timeouts end
// it; made at the first lookup, this object is destroyed before the statics made earlier, and
// its threads touch nothing but what they hold.
class LookupThreads {
 public:
  ~LookupThreads() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (Entry& e : threads_) e.thread.join();
  }

  // Runs body on a thread of its own; throws std::system_error when none can be made.
  void Start(std::function<void()> body) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = threads_.begin(); it != threads_.end();) {
      if (!it->done->load()) {
        ++it;
        continue;
      }
      it->thread.join();
      it = threads_.erase(it);
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread thread([body = std::move(body), done] {
      body();
      done->store(true);
    });
    threads_.push_back({std::move(thread), std::move(done)});
  }

  static LookupThreads& Instance() {
    static LookupThreads threads;
    return threads;
  }

 private:
  struct Entry {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mutex_;
  std::vector<Entry> threads_;
};

// Resolves host with a bounded wait. A numeric address is taken at once; a name is looked up
// (/etc/hosts, then DNS) on a lookup thread, so that a resolver that hangs costs the caller no
// more than the time left. The thread frees what it holds; its answer is dropped when nobody
// waits any more. getaddrinfo_a would do the same with glibc's own threads, but cannot take
// back a request already running, which leaves the same problem.
AddrInfoList Resolve(const NetworkAddress& address, Clock::time_point deadline, int& error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | AI_NUMERICHOST;
  addrinfo* found = nullptr;
  // getaddrinfo: 0 with a list, or an EAI_ code (EAI_NONAME: not a numeric address).
  if (::getaddrinfo(address.host.c_str(), address.service.c_str(), &hints, &found) == 0)
    return AddrInfoList(found);

  struct Lookup {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    int code = 0;
    addrinfo* list = nullptr;
    ~Lookup() {
      if (list) ::freeaddrinfo(list);
    }
  };
  auto lookup = std::make_shared<Lookup>();
  hints.ai_flags = AI_NUMERICSERV;
  try {
    LookupThreads::Instance().Start([lookup, address, hints] {
      addrinfo* list = nullptr;
      const int code = ::getaddrinfo(address.host.c_str(), address.service.c_str(), &hints, &list);
      std::lock_guard<std::mutex> lock(lookup->mutex);
      lookup->code = code;
      lookup->list = list;
      lookup->finished = true;
      lookup->done.notify_all();
    });
  } catch (const std::system_error&) {
    error = EAGAIN;
    return nullptr;
  }
  std::unique_lock<std::mutex> lock(lookup->mutex);
  if (!lookup->done.wait_until(lock, deadline, [&] { return lookup->finished; })) {
    error = ETIMEDOUT;
    return nullptr;
  }
  if (lookup->code != 0 || lookup->list == nullptr) {
    error = lookup->code == EAI_SYSTEM ? errno : EHOSTUNREACH;
    return nullptr;
  }
  AddrInfoList list(lookup->list);
  lookup->list = nullptr;
  return list;
}

int MsLeft(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? int(left) : 0;
}

// Connects a non-blocking socket to one address within the time left. Returns the descriptor
// or -1 with error set.
int ConnectOne(const addrinfo& a, Clock::time_point deadline, int& error) {
  // socket: a descriptor, or -1 with errno.
  const int fd = ::socket(a.ai_family, a.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a.ai_protocol);
  if (fd < 0) {
    error = errno;
    return -1;
  }
  // connect: 0 when connected at once, -1 with errno (EINPROGRESS: under way).
  if (::connect(fd, a.ai_addr, a.ai_addrlen) != 0) {
    if (errno != EINPROGRESS) {
      error = errno;
      ::close(fd);
      return -1;
    }
    for (;;) {
      pollfd p{fd, POLLOUT, 0};
      // poll: ready count, 0 on time-out, -1 with errno.
      const int ready = ::poll(&p, 1, MsLeft(deadline));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) {
        error = ready == 0 ? ETIMEDOUT : errno;
        ::close(fd);
        return -1;
      }
      break;
    }
    int soError = 0;
    socklen_t length = sizeof soError;
    // getsockopt(SO_ERROR): 0 with the connect's outcome, -1 with errno.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &length) != 0) soError = errno;
    if (soError != 0) {
      error = soError;
      ::close(fd);
      return -1;
    }
  }
  return fd;
}

// Bytes out at once; a far end that stops acknowledging or answering keep-alive probes is
// given up after about idle + interval * probes seconds. setsockopt: 0 or -1 with errno; a
// kernel without one of the options still gets a working, if slower to notice, connection.
void TuneSocket(int fd) {
  const int on = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  (void)::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  const int idle = kKeepAliveIdleS, interval = kKeepAliveIntervalS, probes = kKeepAliveProbes;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
#ifdef TCP_USER_TIMEOUT
  const unsigned userTimeoutMs = unsigned(idle + interval * probes) * 1000u;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeoutMs, sizeof userTimeoutMs);
#endif
}

constexpr int kWriteWaitMs = 250;  // as for a tty: a stalled connection cannot hang the caller
constexpr int kCloseWaitMs = 250;  // how long a close waits for the far end to close its side

class TcpSerialPlatform final : public SerialPlatform {
 public:
  ~TcpSerialPlatform() override { close(); }

  PlatformResult open(const std::string& url) override {
    if (fd_ >= 0) return PlatformResult::failure("open", EBUSY);
    const std::optional<NetworkAddress> address = ParseNetworkPort(url);
    if (!address) return PlatformResult::failure("ParseNetworkPort", EINVAL);
    const Clock::time_point deadline =
        Clock::now() + std::chrono::milliseconds(kNetworkOpenLimitMs);
    int error = 0;
    const AddrInfoList list = Resolve(*address, deadline, error);
    if (!list) return PlatformResult::failure("getaddrinfo", error);
    // Every address of the name in turn, within the one time limit.
    error = ECONNREFUSED;
    for (const addrinfo* a = list.get(); a != nullptr; a = a->ai_next) {
      if (MsLeft(deadline) == 0) {
        error = ETIMEDOUT;
        break;
      }
      const int fd = ConnectOne(*a, deadline, error);
      if (fd < 0) continue;
      TuneSocket(fd);
      fd_ = fd;
      stored_ = LineSettings{};
      return PlatformResult::success();
    }
    return PlatformResult::failure("connect", error);
  }

  bool isOpen() const override { return fd_ >= 0; }

  PlatformResult setupQueues(uint32_t, uint32_t) override { return openOrFail("setupQueues"); }

  // Clearing the receive side drops what has arrived here, as tcflush drops a tty's input
  // queue; the transmit side has nothing held back (no Nagle delay) to abort.
  PlatformResult purge(unsigned actions) override {
    if (fd_ < 0) return PlatformResult::failure("purge", EBADF);
    if ((actions & (kPurgeRxAbort | kPurgeRxClear)) == 0) return PlatformResult::success();
    uint8_t scrap[4096];
    for (int round = 0; round < 64; ++round) {
      // recv: the byte count, 0 at the far end's close, -1 with errno (EAGAIN: nothing left).
      const ssize_t n = ::recv(fd_, scrap, sizeof scrap, MSG_DONTWAIT);
      if (n > 0) continue;
      if (n == 0) return PlatformResult::failure("recv", ECONNRESET, true);
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) break;
      return Fail("recv", errno);
    }
    return PlatformResult::success();
  }

  PlatformResult getSettings(LineSettings& settings) override {
    if (fd_ < 0) return PlatformResult::failure("getSettings", EBADF);
    settings = stored_;
    return PlatformResult::success();
  }

  PlatformResult setSettings(const LineSettings& settings) override {
    if (fd_ < 0) return PlatformResult::failure("setSettings", EBADF);
    stored_ = settings;
    return PlatformResult::success();
  }

  PlatformResult clearError(uint32_t& errors, uint32_t& bytesWaiting) override {
    if (fd_ < 0) return PlatformResult::failure("clearError", EBADF);
    int soError = 0;
    socklen_t length = sizeof soError;
    // getsockopt(SO_ERROR): 0 with the pending error (reset, time-out), -1 with errno.
    if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &soError, &length) != 0)
      return Fail("getsockopt", errno);
    if (soError != 0) return PlatformResult::failure("connection", soError, true);
    int waiting = 0;
    // ioctl(FIONREAD): 0 with the bytes received and not yet read, -1 with errno.
    if (::ioctl(fd_, FIONREAD, &waiting) != 0) return Fail("FIONREAD", errno);
    errors = 0;
    bytesWaiting = waiting > 0 ? uint32_t(waiting) : 0;
    if (bytesWaiting > 0) return PlatformResult::success();
    // Nothing waiting: a far end that has closed has gone. Bytes it sent before closing are
    // handed out first, as a reply cut short.
    pollfd p{fd_, POLLIN | POLLRDHUP, 0};
    // poll: ready count, 0 when nothing is pending, -1 with errno.
    if (::poll(&p, 1, 0) < 0) return Fail("poll", errno);
    if (p.revents & (POLLHUP | POLLERR | POLLRDHUP | POLLNVAL))
      return PlatformResult::failure("connection", ECONNRESET, true);
    return PlatformResult::success();
  }

  // A network port has no modem lines to read; none is on.
  PlatformResult modemStatus(uint32_t& bits) override {
    if (fd_ < 0) return PlatformResult::failure("modemStatus", EBADF);
    bits = 0;
    return PlatformResult::success();
  }

  PlatformResult escape(EscapeFunction) override { return openOrFail("escape"); }

  PlatformResult read(uint8_t* buffer, uint32_t count, uint32_t& got) override {
    got = 0;
    if (fd_ < 0) return PlatformResult::failure("read", EBADF);
    if (count == 0) return PlatformResult::success();
    // recv: the byte count, 0 at the far end's close, -1 with errno (EAGAIN: nothing waiting).
    const ssize_t n = ::recv(fd_, buffer, count, MSG_DONTWAIT);
    if (n > 0) {
      got = uint32_t(n);
      return PlatformResult::success();
    }
    if (n == 0) return PlatformResult::failure("recv", ECONNRESET, true);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return PlatformResult::success();
    return Fail("recv", errno);
  }

  PlatformResult writeByte(uint8_t byte) override { return write(&byte, 1); }

  // One send for the whole frame: with TCP_NODELAY it leaves as one segment. MSG_NOSIGNAL: a
  // closed connection says EPIPE instead of raising SIGPIPE.
  PlatformResult write(const uint8_t* bytes, uint32_t count) override {
    if (fd_ < 0) return PlatformResult::failure("write", EBADF);
    return WriteAll(fd_, bytes, count, kWriteWaitMs, {"send", ECONNRESET, Fail},
                    [this](const uint8_t* b, uint32_t n) {
                      return ::send(fd_, b, n, MSG_DONTWAIT | MSG_NOSIGNAL);
                    });
  }

  int pollFd() const override { return fd_; }

  PlatformResult setReadThreshold(uint32_t bytes) override {
    if (fd_ < 0) return PlatformResult::failure("setReadThreshold", EBADF);
    const int lowat = int(std::max<uint32_t>(bytes, 1));
    // setsockopt(SO_RCVLOWAT): 0, or -1 with errno; poll() then waits for that many bytes (a
    // close or an error at once).
    if (::setsockopt(fd_, SOL_SOCKET, SO_RCVLOWAT, &lowat, sizeof lowat) != 0)
      return Fail("setsockopt", errno);
    return PlatformResult::success();
  }

  // A socket closed with bytes still unread ends in a reset, and a reset makes the far end
  // throw away what it has received and not yet read: the last frame written could be lost.
  // So the sending side is ended first (after all that was written), what has come is read
  // away, and the far end has a moment (kCloseWaitMs at most) to close its side as well.
  void close() override {
    if (fd_ < 0) return;
    // shutdown: 0 or -1 with errno (ENOTCONN when the connection is gone already).
    if (::shutdown(fd_, SHUT_WR) == 0) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kCloseWaitMs);
      uint8_t scrap[4096];
      for (;;) {
        // recv: the byte count, 0 at the far end's close, -1 with errno (EAGAIN: nothing yet).
        const ssize_t n = ::recv(fd_, scrap, sizeof scrap, MSG_DONTWAIT);
        if (n > 0) continue;
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) break;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd_, POLLIN, 0};
        // poll: ready count, 0 on time-out, -1 with errno.
        if (::poll(&p, 1, int(left.count())) < 0 && errno != EINTR) break;
      }
    }
    (void)::close(fd_);  // close: 0 or -1; the descriptor is gone either way
    fd_ = -1;
  }

 private:
  PlatformResult openOrFail(const char* call) const {
    return fd_ >= 0 ? PlatformResult::success() : PlatformResult::failure(call, EBADF);
  }

  int fd_ = -1;
  LineSettings stored_;
};

}  // namespace

bool IsNetworkPortName(const std::string& text) {
  return text.rfind(kNetworkScheme, 0) == 0;
}

std::optional<NetworkAddress> ParseNetworkPort(const std::string& text) {
  if (!IsNetworkPortName(text)) return std::nullopt;
  const std::optional<HostPort> address = ParseHostPort(
      std::string_view(text).substr(std::char_traits<char>::length(kNetworkScheme)), {});
  if (!address) return std::nullopt;
  return NetworkAddress{address->host, std::to_string(address->port)};
}

std::unique_ptr<SerialPlatform> CreateNetworkSerialPlatform() {
  return std::make_unique<TcpSerialPlatform>();
}

}  // namespace ravlo
