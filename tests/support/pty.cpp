#if !defined(_WIN32)
#include "tests/support/pty.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

namespace ravlo::testing {
namespace {

using Clock = std::chrono::steady_clock;

int RemainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? int(left.count()) : 0;
}

}  // namespace

PtyPair::PtyPair() {
  char name[256] = {};
  // openpty: 0 on success with both descriptors, -1 with errno.
  if (::openpty(&master_, &slave_, name, nullptr, nullptr) != 0)
    throw std::runtime_error("openpty failed");
  slavePath_ = name;
  termios t{};
  ::tcgetattr(slave_, &t);
  ::cfmakeraw(&t);
  ::tcsetattr(slave_, TCSANOW, &t);
  ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
}

PtyPair::~PtyPair() {
  if (slave_ >= 0) ::close(slave_);
  closeMaster();
}

bool PtyPair::write(const std::vector<uint8_t>& bytes) {
  size_t done = 0;
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (done < bytes.size()) {
    const ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += size_t(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
    pollfd p{master_, POLLOUT, 0};
    if (::poll(&p, 1, RemainingMs(deadline)) <= 0) return false;
  }
  return true;
}

std::vector<uint8_t> PtyPair::read(size_t max, int timeoutMs) {
  std::vector<uint8_t> got;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (got.size() < max) {
    uint8_t buffer[512];
    const ssize_t n = ::read(master_, buffer, std::min(sizeof buffer, max - got.size()));
    if (n > 0) {
      got.insert(got.end(), buffer, buffer + n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) break;
    pollfd p{master_, POLLIN, 0};
    if (::poll(&p, 1, RemainingMs(deadline)) <= 0) break;
  }
  return got;
}

bool PtyPair::waitForSlaveInput(size_t count, int timeoutMs) {
  // Bytes written to the master reach the slave's queue a moment later, from a kernel worker.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int waiting = 0;
    if (::ioctl(slave_, FIONREAD, &waiting) == 0 && size_t(waiting) >= count) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

termios PtyPair::slaveSettings() const {
  termios t{};
  ::tcgetattr(slave_, &t);
  return t;
}

void PtyPair::closeMaster() {
  if (master_ >= 0) ::close(master_);
  master_ = -1;
}

ScopedPortTable::ScopedPortTable() {
  char pattern[] = "/tmp/ravlo-test-ports-XXXXXX";
  if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
  dir_ = pattern;
  if (const char* old = std::getenv("RAVLO_PORTS_DIR")) {
    hadPrevious_ = true;
    previous_ = old;
  }
  ::setenv("RAVLO_PORTS_DIR", dir_.c_str(), 1);
  // A daemon started under this table keeps its control socket beside it, not in the user's
  // runtime folder, where the daemons of tests running at the same time would meet.
  if (const char* old = std::getenv("RAVLO_RUNTIME_DIR")) previousRuntime_ = old;
  ::setenv("RAVLO_RUNTIME_DIR", (dir_ + "/run").c_str(), 1);
}

ScopedPortTable::~ScopedPortTable() {
  if (previousRuntime_)
    ::setenv("RAVLO_RUNTIME_DIR", previousRuntime_->c_str(), 1);
  else
    ::unsetenv("RAVLO_RUNTIME_DIR");
  if (hadPrevious_)
    ::setenv("RAVLO_PORTS_DIR", previous_.c_str(), 1);
  else
    ::unsetenv("RAVLO_PORTS_DIR");
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void ScopedPortTable::link(const std::string& name, const std::string& target) {
  std::error_code ec;
  std::filesystem::create_symlink(target, std::filesystem::path(dir_) / name, ec);
  if (ec) throw std::runtime_error("cannot link " + name + ": " + ec.message());
}

namespace {

// Waits (bounded) until the kernel's timestamp clock has passed the change time of the entry
// at path, so that anything made from now on is strictly later than it.
void WaitForTimestampsPast(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) throw std::runtime_error("cannot stat " + path);
  const auto deadline = Clock::now() + std::chrono::seconds(2);
  for (;;) {
    timespec now{};
    // Inode times are taken from the coarse clock.
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    if (now.tv_sec > st.st_ctim.tv_sec ||
        (now.tv_sec == st.st_ctim.tv_sec && now.tv_nsec > st.st_ctim.tv_nsec))
      return;
    if (Clock::now() >= deadline) throw std::runtime_error("the clock does not move");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace

std::unique_ptr<PtyPair> MakeStaleLink(ScopedPortTable& table, const std::string& name,
                                       const std::function<void()>& beforeReuse, bool* reused) {
  namespace fs = std::filesystem;
  const fs::path link = fs::path(table.directory()) / name;
  auto first = std::make_unique<PtyPair>();
  const std::string number = first->slavePath();
  table.link(name, number);
  if (beforeReuse) beforeReuse();
  WaitForTimestampsPast(link.string());
  first.reset();

  // The kernel hands out the lowest free pty number: ptys that get a lower one are kept open
  // until the number comes round.
  std::vector<std::unique_ptr<PtyPair>> fillers;
  for (int attempt = 0; attempt < 16; ++attempt) {
    auto next = std::make_unique<PtyPair>();
    if (next->slavePath() == number) {
      if (reused) *reused = true;
      return next;
    }
    fillers.push_back(std::move(next));
  }

  if (reused) *reused = false;
  const fs::path hop = fs::path(table.directory()) / (".hop-" + name);
  fs::remove(link);
  table.link(name, hop.string());  // leads nowhere yet
  WaitForTimestampsPast(link.string());
  auto later = std::make_unique<PtyPair>();
  fs::create_symlink(later->slavePath(), hop);
  return later;
}

}  // namespace ravlo::testing
#endif
