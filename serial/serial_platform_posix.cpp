// The serial platform layer on POSIX systems: termios and ioctl on a tty device found through
// the port table or given by its path. An entry or a path that names a network port
// ("tcp://host:port") is handed to the TCP backend (serial_platform_tcp.cpp) for as long as it
// is open.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "serial/network_port.h"
#include "serial/port_table.h"
#include "serial/serial_platform.h"
#include "serial/write_all_posix.h"

#if defined(__linux__)
#include <linux/serial.h>
#endif

namespace ravlo {
namespace {

// Errors that mean the device itself has gone (adapter pulled, pty master closed).
bool IsGoneErrno(int e) {
  return e == EIO || e == ENXIO || e == ENODEV;
}

PlatformResult Fail(const char* call, int e) {
  return PlatformResult::failure(call, e, IsGoneErrno(e));
}

struct SpeedEntry {
  uint32_t rate;
  speed_t speed;
};

constexpr SpeedEntry kSpeeds[] = {
    {50, B50},         {75, B75},         {110, B110},       {134, B134},     {150, B150},
    {200, B200},       {300, B300},       {600, B600},       {1200, B1200},   {1800, B1800},
    {2400, B2400},     {4800, B4800},     {9600, B9600},     {19200, B19200}, {38400, B38400},
    {57600, B57600},   {115200, B115200}, {230400, B230400},
#ifdef B460800
    {460800, B460800},
#endif
#ifdef B921600
    {921600, B921600},
#endif
};

bool SpeedOf(uint32_t rate, speed_t& speed) {
  for (const SpeedEntry& e : kSpeeds) {
    if (e.rate == rate) {
      speed = e.speed;
      return true;
    }
  }
  return false;
}

bool RateOf(speed_t speed, uint32_t& rate) {
  for (const SpeedEntry& e : kSpeeds) {
    if (e.speed == speed) {
      rate = e.rate;
      return true;
    }
  }
  return false;
}

// A bounded wait for room in the output queue, so a stalled line cannot hang the caller.
constexpr int kWriteWaitMs = 250;

// How open() reads its argument.
enum class Naming {
  PortTable,   // a port table name ("COM3")
  DevicePath,  // a device path ("/dev/ttyUSB0") or a network port's URL
};

class PosixSerialPlatform final : public SerialPlatform {
 public:
  explicit PosixSerialPlatform(Naming naming) : naming_(naming) {}
  ~PosixSerialPlatform() override { close(); }

  PlatformResult open(const std::string& portName) override {
    if (isOpen()) return PlatformResult::failure("open", EBUSY);
    if (naming_ == Naming::DevicePath) return openDevice(portName, nullptr);
    const std::optional<std::string> device = ResolvePortName(portName);
    if (!device)
      return PlatformResult::failure("ResolvePortName",
                                     NoPortEntryTarget(portName) ? ENOTTY : ENOENT);
    return openDevice(*device, &portName);
  }

  bool isOpen() const override { return network_ ? network_->isOpen() : fd_ >= 0; }

  // The tty layer's queues have fixed sizes; there is nothing to set.
  PlatformResult setupQueues(uint32_t, uint32_t) override {
    if (network_) return network_->setupQueues(0, 0);
    return fd_ >= 0 ? PlatformResult::success() : PlatformResult::failure("setupQueues", EBADF);
  }

  PlatformResult purge(unsigned actions) override {
    if (network_) return network_->purge(actions);
    const bool rx = (actions & (kPurgeRxAbort | kPurgeRxClear)) != 0;
    const bool tx = (actions & (kPurgeTxAbort | kPurgeTxClear)) != 0;
    if (!rx && !tx) return PlatformResult::success();
    const int which = rx && tx ? TCIOFLUSH : (rx ? TCIFLUSH : TCOFLUSH);
    // tcflush: 0 on success, -1 with errno.
    if (::tcflush(fd_, which) != 0) return Fail("tcflush", errno);
    return PlatformResult::success();
  }

  PlatformResult getSettings(LineSettings& settings) override {
    if (network_) return network_->getSettings(settings);
    termios t{};
    // tcgetattr: 0 on success, -1 with errno.
    if (::tcgetattr(fd_, &t) != 0) return Fail("tcgetattr", errno);
    // Fields termios has no room for come from the last record written.
    LineSettings s = stored_;
    uint32_t rate = 0;
    if (RateOf(::cfgetospeed(&t), rate)) s.baudRate = rate;
    switch (t.c_cflag & CSIZE) {
      case CS5:
        s.byteSize = 5;
        break;
      case CS6:
        s.byteSize = 6;
        break;
      case CS7:
        s.byteSize = 7;
        break;
      default:
        s.byteSize = 8;
        break;
    }
    s.parity = 0;
    if (t.c_cflag & PARENB) {
      const bool odd = (t.c_cflag & PARODD) != 0;
#ifdef CMSPAR
      if (t.c_cflag & CMSPAR)
        s.parity = odd ? 3 : 4;
      else
#endif
        s.parity = odd ? 1 : 2;
    }
    // 1.5 stop bits are sent as 2; keep the code the record asked for.
    s.stopBits = (t.c_cflag & CSTOPB) ? (stored_.stopBits == 1 ? 1 : 2) : 0;
    s.fParity = (t.c_iflag & INPCK) != 0;
    const bool rtscts = (t.c_cflag & CRTSCTS) != 0;
    s.fOutxCtsFlow = rtscts;
    if (rtscts) s.fRtsControl = 2;
    s.fOutX = (t.c_iflag & IXON) != 0;
    s.fInX = (t.c_iflag & IXOFF) != 0;
    s.xonChar = static_cast<char>(t.c_cc[VSTART]);
    s.xoffChar = static_cast<char>(t.c_cc[VSTOP]);
    settings = s;
    return PlatformResult::success();
  }

  PlatformResult setSettings(const LineSettings& s) override {
    if (network_) return network_->setSettings(s);
    termios t{};
    // tcgetattr: 0 on success, -1 with errno.
    if (::tcgetattr(fd_, &t) != 0) return Fail("tcgetattr", errno);

    // Raw bytes both ways: no echo, no line editing, no signals, no translation.
    t.c_iflag &= ~tcflag_t(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON |
                           IXOFF | IXANY | INPCK | IGNPAR);
    t.c_oflag &= ~tcflag_t(OPOST);
    t.c_lflag &= ~tcflag_t(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    t.c_cflag &= ~tcflag_t(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS | HUPCL);
#ifdef CMSPAR
    t.c_cflag &= ~tcflag_t(CMSPAR);
#endif
    t.c_cflag |= CLOCAL | CREAD;
    // With O_NONBLOCK, a VMIN of 1 or more makes an empty read say EAGAIN rather than 0 (0
    // means hang-up); with VTIME 0, poll() says readable once VMIN bytes are waiting.
    t.c_cc[VMIN] = cc_t(readThreshold_);
    t.c_cc[VTIME] = 0;

    switch (s.byteSize) {
      case 5:
        t.c_cflag |= CS5;
        break;
      case 6:
        t.c_cflag |= CS6;
        break;
      case 7:
        t.c_cflag |= CS7;
        break;
      default:
        t.c_cflag |= CS8;
        break;
    }
    switch (s.parity) {
      case 1:
        t.c_cflag |= PARENB | PARODD;
        break;
      case 2:
        t.c_cflag |= PARENB;
        break;
#ifdef CMSPAR
      case 3:
        t.c_cflag |= PARENB | PARODD | CMSPAR;
        break;
      case 4:
        t.c_cflag |= PARENB | CMSPAR;
        break;
#endif
      default:
        break;
    }
    if (s.fParity) t.c_iflag |= INPCK;
    if (s.stopBits != 0) t.c_cflag |= CSTOPB;  // 1.5 stop bits go out as 2
    if (s.fOutxCtsFlow || s.fRtsControl == 2) t.c_cflag |= CRTSCTS;
    if (s.fOutX) t.c_iflag |= IXON;
    if (s.fInX) t.c_iflag |= IXOFF;
    t.c_cc[VSTART] = static_cast<cc_t>(s.xonChar);
    t.c_cc[VSTOP] = static_cast<cc_t>(s.xoffChar);

    // A rate termios lacks (14400, 56000) leaves the line at its current rate and is reported
    // as a failure after everything else has been applied.
    speed_t speed = B0;
    const bool rateKnown = SpeedOf(s.baudRate, speed);
    // cfsetispeed/cfsetospeed: 0 on success, -1 with errno.
    if (rateKnown && (::cfsetispeed(&t, speed) != 0 || ::cfsetospeed(&t, speed) != 0))
      return Fail("cfsetspeed", errno);
    // tcsetattr: 0 when at least one change was made, -1 with errno.
    if (::tcsetattr(fd_, TCSANOW, &t) != 0) return Fail("tcsetattr", errno);

    stored_ = s;
    if (!rateKnown) {
      uint32_t current = 0;
      if (RateOf(::cfgetospeed(&t), current)) stored_.baudRate = current;
    }

    // The line levels follow the control modes, as the driver does for its settings record.
    setLine(TIOCM_DTR, s.fDtrControl == 1);
    if (s.fRtsControl != 2) setLine(TIOCM_RTS, s.fRtsControl == 1);

    if (!rateKnown) return PlatformResult::failure("cfsetspeed", EINVAL);
    return PlatformResult::success();
  }

  PlatformResult clearError(uint32_t& errors, uint32_t& bytesWaiting) override {
    if (network_) return network_->clearError(errors, bytesWaiting);
    int waiting = 0;
    // ioctl(FIONREAD): 0 on success with the count of bytes in the input queue, -1 with errno.
    if (::ioctl(fd_, FIONREAD, &waiting) != 0) return Fail("FIONREAD", errno);
    pollfd p{fd_, POLLIN, 0};
    // poll: the number of ready descriptors (0 on time-out), -1 with errno. A hang-up here is
    // a device that has gone (pty master closed, adapter pulled).
    if (::poll(&p, 1, 0) < 0) return Fail("poll", errno);
    if (p.revents & (POLLHUP | POLLERR | POLLNVAL))
      return PlatformResult::failure("poll", EIO, true);
    errors = lineErrors();
    bytesWaiting = waiting > 0 ? uint32_t(waiting) : 0;
    return PlatformResult::success();
  }

  PlatformResult modemStatus(uint32_t& bits) override {
    if (network_) return network_->modemStatus(bits);
    int lines = 0;
    // ioctl(TIOCMGET): 0 on success, -1 with errno (ENOTTY on a pseudo-terminal, which has no
    // modem lines).
    if (::ioctl(fd_, TIOCMGET, &lines) != 0) return Fail("TIOCMGET", errno);
    bits = 0;
    if (lines & TIOCM_CTS) bits |= kMsCtsOn;
    if (lines & TIOCM_DSR) bits |= kMsDsrOn;
    if (lines & TIOCM_RNG) bits |= kMsRingOn;
    if (lines & TIOCM_CAR) bits |= kMsRlsdOn;
    return PlatformResult::success();
  }

  PlatformResult escape(EscapeFunction function) override {
    if (network_) return network_->escape(function);
    switch (function) {
      case EscapeFunction::SetDtr:
        return setLine(TIOCM_DTR, true);
      case EscapeFunction::ClrDtr:
        return setLine(TIOCM_DTR, false);
      case EscapeFunction::SetRts:
        return setLine(TIOCM_RTS, true);
      case EscapeFunction::ClrRts:
        return setLine(TIOCM_RTS, false);
    }
    return PlatformResult::failure("escape", EINVAL);
  }

  PlatformResult read(uint8_t* buffer, uint32_t count, uint32_t& got) override {
    if (network_) return network_->read(buffer, count, got);
    got = 0;
    if (count == 0) return PlatformResult::success();
    // read: the number of bytes read, 0 at hang-up, -1 with errno (EAGAIN: nothing waiting).
    const ssize_t n = ::read(fd_, buffer, count);
    if (n > 0) {
      got = uint32_t(n);
      return PlatformResult::success();
    }
    if (n == 0) return PlatformResult::failure("read", EIO, true);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return PlatformResult::success();
    return Fail("read", errno);
  }

  PlatformResult writeByte(uint8_t byte) override {
    return write(&byte, 1);
  }

  PlatformResult write(const uint8_t* bytes, uint32_t count) override {
    if (network_) return network_->write(bytes, count);
    return WriteAll(fd_, bytes, count, kWriteWaitMs, {"write", EIO, Fail},
                    [this](const uint8_t* b, uint32_t n) { return ::write(fd_, b, n); });
  }

  int pollFd() const override {
    return network_ ? network_->pollFd() : fd_;
  }

  PlatformResult setReadThreshold(uint32_t bytes) override {
    if (network_) return network_->setReadThreshold(bytes);
    if (fd_ < 0) return PlatformResult::failure("setReadThreshold", EBADF);
    termios t{};
    // tcgetattr, tcsetattr: 0 on success, -1 with errno.
    if (::tcgetattr(fd_, &t) != 0) return Fail("tcgetattr", errno);
    t.c_cc[VMIN] = cc_t(std::clamp<uint32_t>(bytes, 1, 255));
    t.c_cc[VTIME] = 0;
    if (::tcsetattr(fd_, TCSANOW, &t) != 0) return Fail("tcsetattr", errno);
    readThreshold_ = t.c_cc[VMIN];
    return PlatformResult::success();
  }

  void close() override {
    network_.reset();  // closes the connection
    if (fd_ < 0) return;
    // ioctl(TIOCNXCL): 0 on success, -1 with errno; lets the next user open the tty again.
    (void)::ioctl(fd_, TIOCNXCL);
    // close: 0 on success, -1 with errno; the flock goes with the descriptor either way.
    (void)::close(fd_);
    fd_ = -1;
  }

 private:
  // Opens device for exclusive use: a tty the port table offers, or a network port's URL.
  // entryName is the table name device was found under; null for a device given by its path.
  PlatformResult openDevice(const std::string& device, const std::string* entryName) {
    if (IsNetworkPort(device)) {
      network_ = CreateNetworkSerialPlatform();
      const PlatformResult r = network_->open(device);
      if (!r) network_.reset();
      return r;
    }

    // Look before opening: a FIFO or a plain file must not even be opened, nor the console.
    // A table entry has been judged by the look-up already; a path is judged here.
    struct stat st {};
    // stat: 0 on success, -1 with errno.
    if (::stat(device.c_str(), &st) != 0) return Fail("stat", errno);
    if (!S_ISCHR(st.st_mode)) return PlatformResult::failure("stat", ENOTTY);
    if (!entryName && !IsPortDevice(st)) return PlatformResult::failure("IsPortDevice", ENOTTY);

    // open: a new descriptor, or -1 with errno. Non-blocking so a missing carrier cannot hold
    // the open, and so a read never waits.
    const int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return Fail("open", errno);
    // isatty: 1 for a terminal, 0 with errno otherwise.
    if (::isatty(fd) != 1) {
      const int e = errno;
      ::close(fd);
      return PlatformResult::failure("isatty", e != 0 ? e : ENOTTY);
    }
    // The table or the path may have changed since the look: a pty allocated after its link
    // in the meantime belongs to somebody else, and a path may lead elsewhere now.
    if (entryName && !OpenedDeviceFitsEntry(*entryName, fd)) {
      ::close(fd);
      return PlatformResult::failure("OpenedDeviceFitsEntry", ENOENT);
    }
    if (!entryName) {
      struct stat opened {};
      // fstat: 0 on success, -1 with errno.
      if (::fstat(fd, &opened) != 0 || opened.st_rdev != st.st_rdev) {
        ::close(fd);
        return PlatformResult::failure("fstat", ENOENT);
      }
    }
#ifdef TIOCGEXCL
    // ioctl(TIOCGEXCL): 0 on success with the tty's exclusive-use flag, -1 with errno (ENOTTY
    // or EINVAL on a kernel without it, which leaves the question open). Root opens a tty
    // another program holds with TIOCEXCL; that holder is left alone, before anything touches
    // its line, and its flag stays set: the descriptor closes without TIOCNXCL.
    int exclusive = 0;
    if (::ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive != 0) {
      ::close(fd);
      return PlatformResult::failure("TIOCGEXCL", EBUSY);
    }
#endif
    // flock: 0 on success, -1 with errno (EWOULDBLOCK when another holder has it). Root passes
    // TIOCEXCL, so this lock is what keeps a second user of the port out when its holder
    // takes the lock without the flag.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int e = errno;
      ::close(fd);
      return PlatformResult::failure("flock", e);
    }
    // ioctl(TIOCEXCL): 0 on success, -1 with errno; refuses further opens by other users.
    if (::ioctl(fd, TIOCEXCL) != 0) {
      const int e = errno;
      ::close(fd);
      return PlatformResult::failure("TIOCEXCL", e);
    }
    fd_ = fd;
    readThreshold_ = 1;
    stored_ = LineSettings{};
    // A driver without the counters (a pty among them) is not asked again at every look.
    hasCounters_ = readErrorCounters(counters_);
    return PlatformResult::success();
  }

  PlatformResult setLine(int line, bool on) {
    // ioctl(TIOCMBIS/TIOCMBIC): 0 on success, -1 with errno (ENOTTY on a pseudo-terminal).
    if (::ioctl(fd_, on ? TIOCMBIS : TIOCMBIC, &line) != 0)
      return Fail(on ? "TIOCMBIS" : "TIOCMBIC", errno);
    return PlatformResult::success();
  }

#if defined(__linux__) && defined(TIOCGICOUNT)
  using Counters = serial_icounter_struct;
  bool readErrorCounters(Counters& c) {
    c = Counters{};
    // ioctl(TIOCGICOUNT): 0 on success, -1 with errno (a pty and many drivers have no counters).
    return ::ioctl(fd_, TIOCGICOUNT, &c) == 0;
  }
  // Line errors since the last query, as the driver's error flags: receive-queue overflow 0x1,
  // overrun 0x2, parity 0x4, framing 0x8, break 0x10.
  uint32_t lineErrors() {
    Counters now{};
    if (!hasCounters_ || !readErrorCounters(now)) return 0;
    uint32_t mask = 0;
    if (now.buf_overrun != counters_.buf_overrun) mask |= 0x01;
    if (now.overrun != counters_.overrun) mask |= 0x02;
    if (now.parity != counters_.parity) mask |= 0x04;
    if (now.frame != counters_.frame) mask |= 0x08;
    if (now.brk != counters_.brk) mask |= 0x10;
    counters_ = now;
    return mask;
  }
#else
  struct Counters {};
  bool readErrorCounters(Counters&) {
    return false;
  }
  uint32_t lineErrors() {
    return 0;
  }
#endif

  const Naming naming_;
  int fd_ = -1;
  LineSettings stored_;
  Counters counters_{};
  bool hasCounters_ = false;
  uint32_t readThreshold_ = 1;               // VMIN
  std::unique_ptr<SerialPlatform> network_;  // the TCP backend while a network port is open
};

}  // namespace

std::unique_ptr<SerialPlatform> createSystemSerialPlatform() {
  return std::make_unique<PosixSerialPlatform>(Naming::PortTable);
}

std::unique_ptr<SerialPlatform> createDevicePathSerialPlatform() {
  return std::make_unique<PosixSerialPlatform>(Naming::DevicePath);
}

}  // namespace ravlo
