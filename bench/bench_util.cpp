/*
 * Starts, feeds and times other programs from outside, stamping events with one monotonic clock so
 * that figures from different threads and processes can be subtracted. FarEnd and QueryResponder
 * each play a line's remote side on a reader thread: bytes are stamped, cut into frames and
 * perhaps answered on the same descriptor, while a mutex guards the records that the accessors
 * copy out. Child processes pass from Spawn through ReadLine and Reap to Stop, which mark a
 * finished pid or closed pipe in Child with -1. A run folder, terminal or child that cannot be
 * made ends the program with status 2.
 */
#include "bench/bench_util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "codec/command_frame.h"
#include "codec/status_reply.h"

namespace ravlo::bench {

int64_t NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Widened before multiplying: 5 s is 5000000000 ns, already more than 32 bits hold.
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The deadline is absolute, so sleeping again after a signal does not lengthen the wait, and a
// time already past returns at once.
void SleepUntilNs(int64_t ns) {
  timespec ts{};
  // tv_nsec has to stay below one second: 2500000000 becomes 2 s and 500000000 ns.
  ts.tv_sec = time_t(ns / 1000000000);
  ts.tv_nsec = long(ns % 1000000000);
  // clock_nanosleep: 0 when the time came, or an error number (EINTR: a signal; sleep on).
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

int64_t ProcessCpuNs() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int64_t ThreadCpuNs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The two variables are process-wide: a second RunFolder replaces the first one's values.
RunFolder::RunFolder(const std::string& name) {
  std::string pattern = "/tmp/ravlo-bench-" + name + "-XXXXXX";
  // mkdtemp: the pattern filled in, or nullptr with errno.
  if (!::mkdtemp(pattern.data())) {
    std::perror("mkdtemp");
    std::exit(2);
  }
  path_ = pattern;
  std::filesystem::create_directory(path_ + "/ports");
  std::filesystem::create_directory(path_ + "/runtime");
  ::setenv("RAVLO_PORTS_DIR", (path_ + "/ports").c_str(), 1);
  ::setenv("RAVLO_RUNTIME_DIR", (path_ + "/runtime").c_str(), 1);
}

RunFolder::~RunFolder() {
  // The error_code overload reports a failed removal here instead of throwing out of the
  // destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

RawPty OpenRawPty() {
  RawPty pty;
  char name[256] = {};
  if (openpty(&pty.master, &pty.slave, name, nullptr, nullptr) != 0) {
    std::perror("openpty");
    std::exit(2);
  }
  // Raw mode turns off echo, line buffering and newline translation, any of which would alter or
  // delay binary frames.
  termios raw{};
  tcgetattr(pty.slave, &raw);
  cfmakeraw(&raw);
  tcsetattr(pty.slave, TCSANOW, &raw);
  // openpty takes no close-on-exec flag, so it is set afterwards; an exec'd program would
  // otherwise hold the terminal open.
  fcntl(pty.master, F_SETFD, FD_CLOEXEC);
  fcntl(pty.slave, F_SETFD, FD_CLOEXEC);
  pty.slavePath = name;
  return pty;
}

void ClosePty(RawPty& pty) {
  if (pty.master >= 0) close(pty.master);
  if (pty.slave >= 0) close(pty.slave);
  pty.master = pty.slave = -1;
}

int OpenRaw(const std::string& path) {
  // open: a descriptor, or -1 with errno.
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  termios tio{};
  // A path that is not a terminal fails here and its descriptor is returned with nothing changed.
  if (tcgetattr(fd, &tio) == 0) {
    cfmakeraw(&tio);
    tcsetattr(fd, TCSANOW, &tio);
  }
  return fd;
}

// A write may take only part: of 7 bytes with 4 taken, the next round sends the last 3. After
// false, some of the bytes may already be out.
bool WriteAll(int fd, const uint8_t* bytes, size_t count) {
  while (count > 0) {
    const ssize_t n = ::write(fd, bytes, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    count -= size_t(n);
  }
  return true;
}

FarEnd::FarEnd(std::vector<Line> lines) {
  for (const Line& line : lines) {
    State s;
    s.line = line;
    states_.push_back(std::move(s));
  }
  // The pipe lets the destructor wake a poll() that has no timeout.
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) std::exit(2);
  wakeRead_ = pipeFds[0];
  wakeWrite_ = pipeFds[1];
  // Started last: Run copies the descriptors once and Take works on references into states_, so
  // the vector must be complete and never resized afterwards.
  thread_ = std::thread([this] { Run(); });
}

FarEnd::~FarEnd() {
  // The order matters: wake the thread, join it, then close the pipe it was polling. The masters
  // stay open, as they belong to the caller.
  const char stop = 1;
  (void)!write(wakeWrite_, &stop, 1);
  thread_.join();
  close(wakeRead_);
  close(wakeWrite_);
}

// A call already under way may still use the previous function after this returns, because Take
// runs a copy outside the lock.
void FarEnd::SetOnFrame(std::function<void()> onFrame) {
  std::lock_guard lock(mutex_);
  onFrame_ = std::move(onFrame);
}

// Returns a copy, so the caller can read it while the thread goes on adding. line must be below
// the number of lines given to the constructor.
std::vector<int64_t> FarEnd::FrameTimes(size_t line) const {
  std::lock_guard lock(mutex_);
  return states_[line].frameTimes;
}

size_t FarEnd::FrameCount(size_t line) const {
  std::lock_guard lock(mutex_);
  return states_[line].frameTimes.size();
}

size_t FarEnd::QueryCount(size_t line) const {
  std::lock_guard lock(mutex_);
  return states_[line].queries;
}

size_t FarEnd::BytesWritten(size_t line) const {
  std::lock_guard lock(mutex_);
  return states_[line].bytesWritten;
}

void FarEnd::Run() {
  RaiseThreadPriority();
  std::vector<pollfd> fds;
  // fds[i] belongs to states_[i], and the wake pipe comes last; the loop below relies on both.
  for (const State& s : states_) fds.push_back({s.line.master, POLLIN, 0});
  fds.push_back({wakeRead_, POLLIN, 0});
  uint8_t buffer[512];
  for (;;) {
    for (pollfd& p : fds) p.revents = 0;
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Taken before any read, so answering one line does not delay the stamps of the others ready
    // in the same round.
    const int64_t now = NowNs();
    // Checked ahead of the lines: bytes still waiting when the stop arrives are left unread.
    if (fds.back().revents != 0) return;
    for (size_t i = 0; i + 1 < fds.size(); ++i) {
      // POLLIN goes first so that data left behind by a hang-up is still read before the line is
      // dropped.
      if (fds[i].revents & POLLIN) {
        const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
        if (got > 0) Take(states_[i], buffer, size_t(got), now);
      } else if (fds[i].revents & (POLLHUP | POLLERR)) {
        fds[i].fd = -1;  // the line is gone; poll() skips negative descriptors
      }
    }
  }
}

// An incomplete frame waits in s.pending for the next call: 10 bytes starting on a header give one
// frame, and the other 3 stay if they begin with 0x9A.
void FarEnd::Take(State& s, const uint8_t* bytes, size_t count, int64_t now) {
  std::function<void()> onFrame;
  {
    std::lock_guard lock(mutex_);
    for (size_t i = 0; i < count; ++i) {
      if (s.pending.empty() && bytes[i] != 0x9A) continue;  // resynchronise on the header
      s.pending.push_back(bytes[i]);
      if (s.pending.size() < 7) continue;
      s.frameTimes.push_back(now);
      // Every 7-byte frame is timed, but just those with 0xCC in byte 4 count as queries and may
      // be answered.
      if (s.pending[4] == 0xCC) {
        ++s.queries;
        if (s.line.answer != Answer::None) {
          const bool moving =
              s.line.answer == Answer::MovingMotor || s.line.answer == Answer::NoisyMotor;
          if (s.line.answer == Answer::NoisyMotor) {
            // Line noise ahead of the reply (a fixed generator: the same bytes every run).
            uint8_t noise[1024];
            for (uint8_t& b : noise) {
              // Unsigned arithmetic wraps at 32 bits. The top byte is used because the low bits of
              // such a generator repeat after short periods.
              s.noiseSeed = s.noiseSeed * 1664525u + 1013904223u;
              b = uint8_t(s.noiseSeed >> 24);
            }
            const ssize_t put = write(s.line.master, noise, sizeof noise);
            if (put > 0) s.bytesWritten += size_t(put);
          }
          // Limit points 1 and 2 stored; a moving motor creeps along the whole track.
          const unsigned n = moving ? s.replies++ : 30;
          // Runs from 0 to 100 and starts over: reply number 100 gives 100, number 101 gives 0.
          const uint8_t position = uint8_t(n % 101);
          uint8_t status = kStatusPositionValid | LimitPointBit(1) | LimitPointBit(2);
          if (moving) status |= kStatusMotion;
          const auto reply = MakeReply(position, status);
          // The reply fills the front and the rest stays zero, so it must not be longer than
          // kReplyMinWaiting.
          uint8_t out[kReplyMinWaiting] = {};
          std::copy(reply.begin(), reply.end(), out);
          const ssize_t put = write(s.line.master, out, sizeof out);
          if (put > 0) s.bytesWritten += size_t(put);
        }
      }
      s.pending.clear();
    }
    onFrame = onFrame_;
  }
  // Called with the lock released, so that it can use FrameCount and the other accessors without
  // deadlock. It runs once per chunk read, however many frames that completed.
  if (onFrame) onFrame();
}

double Percentile(std::vector<double> values, double percent) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  // With 4 values, 50 gives rank 2 and 99 gives ceil(3.96) = 4. Percent 0 gives rank 0, which the
  // clamp raises to 1, the smallest value.
  size_t rank = size_t(std::ceil(percent / 100.0 * double(values.size())));
  rank = std::clamp<size_t>(rank, 1, values.size());
  return values[rank - 1];
}

std::vector<double> PeriodsMs(const std::vector<int64_t>& times) {
  std::vector<double> periods;
  // Starting at 1 leaves the result empty for no times or a single one.
  for (size_t i = 1; i < times.size(); ++i)
    periods.push_back(double(times[i] - times[i - 1]) / 1e6);
  return periods;
}

process::Streams ToLog(const std::string& log) {
  return {process::Stream::Null, process::Stream::Log, process::Stream::AsOut, log};
}

Child Spawn(const std::vector<std::string>& argv, const process::Streams& streams) {
  Child child;
  child.startNs = NowNs();
  const process::Spawned spawned = process::SpawnProgram(argv, streams);
  if (spawned.pid < 0) {
    std::fprintf(stderr, "cannot start %s: %s\n", argv[0].c_str(), std::strerror(spawned.error));
    std::exit(2);
  }
  child.pid = spawned.pid;
  child.in = spawned.in;
  child.out = spawned.out;
  return child;
}

// A failed fork is skipped, so fewer pids than count may come back. Children inherit the caller's
// scheduling policy: call this before RaiseThreadPriority on the same thread, or the load competes
// at real-time priority too.
std::vector<pid_t> StartLoad(int count) {
  std::vector<pid_t> pids;
  for (int i = 0; i < count; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      for (;;) asm volatile("" ::: "memory");  // spins; the barrier keeps the loop
    }
    if (pid > 0) pids.push_back(pid);
  }
  return pids;
}

void StopLoad(std::vector<pid_t>& pids) {
  // All are killed before the first wait, so the load ends together; the waits then clear the
  // zombies.
  for (pid_t pid : pids) ::kill(pid, SIGKILL);
  for (pid_t pid : pids) ::waitpid(pid, nullptr, 0);
  pids.clear();
}

bool RaiseThreadPriority() {
  sched_param p{};
  // The lowest real-time priority is enough, since any SCHED_FIFO thread runs ahead of ordinary
  // ones.
  p.sched_priority = 1;
  return ::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &p) == 0;
}

double MinGapMs(const std::vector<int64_t>& times) {
  double gap = 0;
  for (size_t i = 1; i < times.size(); ++i) {
    const double g = double(times[i] - times[i - 1]) / 1e6;
    // The first gap is taken as it is; compared with the initial 0, no gap would ever be smaller.
    if (i == 1 || g < gap) gap = g;
  }
  return gap;
}

int FreePort() {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, which asks the kernel to choose one; getsockname then tells which. Closing
  // the socket frees it again, so another process can take it before the caller does.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof a;
  int port = 0;
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &size) == 0)
    port = ntohs(a.sin_port);
  ::close(s);
  return port;
}

int ConnectTcp(int port) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(port));
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

bool Accepts(int port) {
  const int s = ConnectTcp(port);
  if (s < 0) return false;
  ::close(s);
  return true;
}

// Needs the configuration StartBroker wrote for broker.port, and the previous child already
// stopped, because broker.child is overwritten. On false the new child is left for the caller to
// stop.
bool RestartBroker(Broker& broker, const std::string& mosquitto, const std::string& dir,
                   const std::string& log) {
  process::Streams streams = ToLog(log);
  if (log.empty())
    streams = {process::Stream::Null, process::Stream::Null, process::Stream::Inherit, {}};
  broker.child = Spawn({mosquitto, "-c", dir + "/mosquitto.conf"}, streams);
  // 250 tries 20 ms apart make the 5 s; the call after the loop decides the result.
  for (int i = 0; i < 250 && !Accepts(broker.port); ++i) usleep(20000);
  return Accepts(broker.port);
}

Broker StartBroker(const std::string& mosquitto, const std::string& dir, const std::string& log) {
  Broker broker;
  for (int attempt = 0; attempt < 5 && broker.child.pid <= 0; ++attempt) {
    broker.port = FreePort();
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // broker reads it.
    std::ofstream(dir + "/mosquitto.conf")
        << "listener " << broker.port << " 127.0.0.1\nallow_anonymous true\npersistence false\n";
    // Stop sets the pid back to -1, which is what lets the loop try another port.
    if (!RestartBroker(broker, mosquitto, dir, log)) Stop(broker.child);
  }
  return broker;
}

std::string ReadLine(Child& child, int timeoutMs) {
  const int64_t deadline = NowNs() + int64_t(timeoutMs) * 1000000;
  for (;;) {
    // Looked at before the deadline, so lines already buffered are returned even with no time left
    // or the pipe closed. From "a\nb\nc" come "a" and "b"; "c" waits for its newline.
    const size_t end = child.buffered.find('\n');
    if (end != std::string::npos) {
      std::string line = child.buffered.substr(0, end);
      child.buffered.erase(0, end + 1);
      return line;
    }
    const int64_t left = (deadline - NowNs()) / 1000000;
    if (left <= 0 || child.out < 0) return "";
    pollfd p{child.out, POLLIN, 0};
    // A timeout or a signal returns to the deadline check above.
    if (poll(&p, 1, int(left)) <= 0) continue;
    char buffer[256];
    const ssize_t got = read(child.out, buffer, sizeof buffer);
    if (got <= 0) {
      // Marked -1 so that later calls do not read a descriptor number reused for something else.
      close(child.out);
      child.out = -1;
      return "";
    }
    child.buffered.append(buffer, size_t(got));
  }
}

std::optional<int> Reap(Child& child, int timeoutMs) {
  // 3000 ms makes 301 looks 10 ms apart; 0 makes a single look without sleeping.
  for (int i = 0; child.pid > 0 && i <= timeoutMs / 10; ++i) {
    int status = 0;
    if (waitpid(child.pid, &status, WNOHANG) == child.pid) {
      // Once reaped, the number may go to another process, so it must not be signalled again.
      child.pid = -1;
      return status;
    }
    if (timeoutMs > 0) usleep(10000);
  }
  return std::nullopt;
}

int Stop(Child& child, int signal) {
  int status = 0;
  if (child.pid > 0) {
    kill(child.pid, signal);
    if (const std::optional<int> ended = Reap(child, 3000)) {
      status = *ended;
    } else {
      // SIGKILL cannot be caught or ignored, so the wait that follows needs no timeout.
      kill(child.pid, SIGKILL);
      waitpid(child.pid, &status, 0);
      child.pid = -1;
    }
  }
  // Also done for a child that Reap has already collected, whose pipes are still open.
  for (int* fd : {&child.in, &child.out}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
  return status;
}

std::string StatusText(int status) {
  if (WIFEXITED(status)) return "exit code " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

long StatusKb(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  // With the colon, a field whose name merely begins with this one does not match. "VmRSS:  1234
  // kB" yields 1234, as strtol skips the blanks and stops at the unit.
  const std::string key = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + key.size(), nullptr, 10);
  }
  return -1;
}

namespace {

// utime + stime of a stat file (a process's or one thread's), in nanoseconds, or -1.
int64_t StatCpuNs(const std::string& path) {
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The name in parentheses can itself hold spaces and ')', so fields are counted from the last
  // one. An unreadable file gives no text and ends in -1.
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  // After the name: state is field 3; utime and stime are fields 14 and 15.
  long long ticks = 0;
  for (int n = 3; n <= 15 && fields >> field; ++n)
    if (n == 14 || n == 15) ticks += std::atoll(field.c_str());
  // At 100 ticks a second, 7 + 3 ticks are 10 x 10000000 = 100000000 ns.
  return ticks * (1000000000 / sysconf(_SC_CLK_TCK));
}

}  // namespace

int64_t ProcCpuNs(pid_t pid) {
  return StatCpuNs("/proc/" + std::to_string(pid) + "/stat");
}

int64_t MainThreadCpuNs(pid_t pid) {
  // The main thread's ID equals the process ID.
  return StatCpuNs("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/stat");
}

int64_t ThreadsRunNs(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code error;
  int64_t sum = 0;
  for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
    std::ifstream in(task.path() / "schedstat");
    long long runNs = 0;
    // The first number is the time run. A thread that ends during the walk is skipped, and one
    // that ends between two calls takes its time out of the sum.
    if (in >> runNs) sum += runNs;
  }
  return sum > 0 ? sum : ProcCpuNs(pid);
}

std::string FigureLine(const std::string& name, double value, const std::string& unit,
                       const std::string& goal, bool met, int decimals) {
  char text[256];
  // Text beyond 255 bytes is cut. 12.34 with one decimal prints as 12.3.
  std::snprintf(text, sizeof text, "%s %.*f %s  %s  %s", name.c_str(), decimals, value,
                unit.c_str(), goal.c_str(), met ? "met" : "not met");
  return text;
}

// thread_ is the last member declared, so the mutex, flags and maps exist before Run touches them;
// it has to stay last.
QueryResponder::QueryResponder(int master, Moving moving)
    : master_(master), movingReplies_(moving), thread_([this] { Run(); }) {}

QueryResponder::~QueryResponder() {
  // Run notices within its 50 ms poll timeout, and the join keeps the members alive until then.
  stop_ = true;
  thread_.join();
}

std::vector<int64_t> QueryResponder::CommandTimes() {
  std::lock_guard<std::mutex> lock(mutex_);
  return commands_;
}

std::map<uint8_t, std::vector<int64_t>> QueryResponder::TakeQueries() {
  std::lock_guard<std::mutex> lock(mutex_);
  auto q = std::move(queries_);
  // A moved-from map has unspecified contents; clearing it makes the next interval start empty.
  queries_.clear();
  return q;
}

std::map<int, int64_t> QueryResponder::ReplyTimes() {
  std::lock_guard<std::mutex> lock(mutex_);
  return replies_;
}

void QueryResponder::Run() {
  RaiseThreadPriority();
  std::vector<uint8_t> in;
  int position = 0;
  while (!stop_) {
    pollfd p{master_, POLLIN, 0};
    if (::poll(&p, 1, 50) != 1) continue;
    uint8_t buffer[256];
    const ssize_t n = ::read(master_, buffer, sizeof buffer);
    if (n <= 0) continue;
    const int64_t now = NowNs();
    in.insert(in.end(), buffer, buffer + n);
    while (in.size() >= size_t(kFrameSize)) {
      if (in[0] != kFrameHeader) {
        // Drops one byte at a time until a header leads, so stray bytes cost no complete frame
        // behind them.
        in.erase(in.begin());
        continue;
      }
      auto frame = DecodeFrame(in.data());
      // Removed before the result is checked, so a frame that does not decode is dropped whole and
      // the loop moves on.
      in.erase(in.begin(), in.begin() + kFrameSize);
      if (!frame) continue;
      std::lock_guard<std::mutex> lock(mutex_);
      if (frame->command != kCmdStatusQuery) {
        commands_.push_back(now);
        continue;
      }
      queries_[frame->receiverId].push_back(now);
      const bool moving = frame->receiverId == moving_;
      const bool advancing = moving && movingReplies_ == Moving::AdvancingPosition;
      // Advanced before the reply, so the first one carries 1, and 100 is followed by 0.
      if (advancing) position = (position + 1) % 101;
      auto reply = MakeReply(uint8_t(advancing ? position : 50),
                             kStatusPositionValid | (moving ? kStatusMotion : 0));
      uint8_t bytes[kReplyMinWaiting] = {};
      std::copy(reply.begin(), reply.end(), bytes);
      // Stamped before the write, so a message caused by this reply cannot appear older than the
      // reply itself.
      if (advancing) replies_[position] = NowNs();
      if (::write(master_, bytes, sizeof bytes) != ssize_t(sizeof bytes)) continue;
    }
  }
}

}  // namespace ravlo::bench
