#pragma once
// The panel's end of a simulator's line in tests: the pty slave opened like a serial port,
// frames written to it and replies read back with bounded waits.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "codec/command_frame.h"

namespace ravlo::testing {

class TestLine {
 public:
  explicit TestLine(const std::string& path) { reopen(path); }
  ~TestLine() { close(); }
  TestLine(const TestLine&) = delete;
  TestLine& operator=(const TestLine&) = delete;

  void reopen(const std::string& path) {
    close();
    fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool isOpen() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  bool write(const std::vector<uint8_t>& bytes) {
    return ::write(fd_, bytes.data(), bytes.size()) == ssize_t(bytes.size());
  }
  bool write(const TCommandFrame& frame) {
    return write(std::vector<uint8_t>(frame.bytes.begin(), frame.bytes.end()));
  }

  // Reads until n bytes have come or timeoutMs has passed; returns what came.
  std::vector<uint8_t> read(size_t n, int timeoutMs = 2000) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::vector<uint8_t> got;
    while (got.size() < n) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      pollfd pfd{fd_, POLLIN, 0};
      if (left <= 0 || ::poll(&pfd, 1, int(left)) <= 0 || !(pfd.revents & POLLIN)) break;
      uint8_t buffer[64];
      const ssize_t r = ::read(fd_, buffer, std::min(sizeof buffer, n - got.size()));
      if (r <= 0) break;
      got.insert(got.end(), buffer, buffer + r);
    }
    return got;
  }

  // Bytes readable at this instant (no waiting).
  bool readableNow() const {
    pollfd pfd{fd_, POLLIN, 0};
    return ::poll(&pfd, 1, 0) > 0 && (pfd.revents & POLLIN);
  }

  // The line hung up (the other end is gone), seen within timeoutMs.
  bool hungUp(int timeoutMs = 2000) const {
    pollfd pfd{fd_, POLLIN, 0};
    return ::poll(&pfd, 1, timeoutMs) > 0 && (pfd.revents & (POLLHUP | POLLERR));
  }

 private:
  int fd_ = -1;
};

}  // namespace ravlo::testing
