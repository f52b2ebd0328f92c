#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "cli/stdin_lines.h"

namespace ravlo::cli {

StdinLines::StdinLines(std::function<void(const std::string&)> onLine)
    : onLine_(std::move(onLine)) {
  int fds[2];
  // pipe2: 0, or -1 with errno; without it the reader cannot be stopped, so it does not start.
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  stopRead_ = fds[0];
  stopWrite_ = fds[1];
  thread_ = std::thread([this] { Read(); });
}

StdinLines::~StdinLines() {
  if (thread_.joinable()) {
    const char byte = 1;
    // write: the count, or -1; the pipe is empty, so the byte goes in.
    (void)!::write(stopWrite_, &byte, 1);
    thread_.join();
  }
  if (stopRead_ >= 0) ::close(stopRead_);
  if (stopWrite_ >= 0) ::close(stopWrite_);
}

void StdinLines::Read() {
  std::string pending;
  char buffer[4096];
  for (;;) {
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {stopRead_, POLLIN, 0}};
    // poll: the count of ready descriptors, or -1 with errno (EINTR: a signal came).
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    if (!fds[0].revents) continue;
    // read: the count, 0 at the end of the input, -1 with errno.
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    pending.append(buffer, size_t(n));
    for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
      std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      onLine_(line);
    }
  }
  if (!pending.empty()) onLine_(pending);  // a last line without its line end
}

}  // namespace ravlo::cli
