// The figures of ravlo bridge's control socket and shared port (bench/socket.sh runs them). The
// daemon runs with neither a broker nor a page, with shared_port: COM6; the transmitter is
// ravlo-sim on its pseudo-terminal, and between the two sits a pseudo-terminal of the
// benchmark's own (published as COM5) that passes every byte on and notes when the last byte
// of each command frame went by:
//   wire RAVLO SIM COUNT     'ravlo up --port COM5 --id 5 --channel 1' as a process: its start
//                            to the first command frame on the line, COUNT times on the line
//                            itself (no daemon), then COUNT times through the daemon's socket
//   reply RAVLO SIM COUNT    a status query written on the shared port to its 11-byte reply
//   idle RAVLO SIM SECONDS   the daemon's CPU with 8 motors, a 'ravlo monitor' watching all 8
//                            through the socket and a client of the shared port querying one
//                            every 150 ms
// Each prints "name value unit  goal  met|not met". Everything runs in folders of its own
// (RAVLO_PORTS_DIR, RAVLO_RUNTIME_DIR), removed at the end.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "codec/command_frame.h"
#include "codec/status_reply.h"

namespace {

using namespace ravlo;
using namespace ravlo::bench;
namespace fs = std::filesystem;

// The benchmark's pseudo-terminal between the port's user (on its slave) and the simulator's
// pseudo-terminal: passes the bytes both ways and keeps the time the last byte of each command
// frame (not a status query) came from the user.
class Tap {
 public:
  Tap(RawPty& pty, int simulator) : pty_(pty), sim_(simulator) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) std::exit(2);
    wakeRead_ = fds[0];
    wakeWrite_ = fds[1];
    thread_ = std::thread([this] { Run(); });
  }
  ~Tap() {
    const char stop = 1;
    (void)!::write(wakeWrite_, &stop, 1);
    thread_.join();
    ::close(wakeRead_);
    ::close(wakeWrite_);
  }
  Tap(const Tap&) = delete;
  Tap& operator=(const Tap&) = delete;

  size_t Commands() {
    std::lock_guard<std::mutex> lock(mutex_);
    return commands_.size();
  }
  size_t Queries() {
    std::lock_guard<std::mutex> lock(mutex_);
    return queries_;
  }
  // The time of command frame number index, once it has come within timeoutMs.
  std::optional<int64_t> WaitCommand(size_t index, int timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                      [&] { return commands_.size() > index; });
    if (commands_.size() > index) return commands_[index];
    return std::nullopt;
  }

 private:
  void Run() {
    pollfd fds[3] = {{pty_.master, POLLIN, 0}, {sim_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
    uint8_t buffer[512];
    for (;;) {
      // poll: the count of ready descriptors, -1 with errno.
      if (::poll(fds, 3, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      const int64_t now = NowNs();
      if (fds[2].revents) return;
      if (fds[0].revents & POLLIN) {
        const ssize_t got = ::read(pty_.master, buffer, sizeof buffer);
        if (got > 0) {
          Frames(buffer, size_t(got), now);
          WriteAll(sim_, buffer, size_t(got));
        }
      }
      if (fds[1].revents & POLLIN) {
        const ssize_t got = ::read(sim_, buffer, sizeof buffer);
        if (got > 0) WriteAll(pty_.master, buffer, size_t(got));
      } else if (fds[1].revents & (POLLHUP | POLLERR)) {
        fds[1].fd = -1;  // the simulator has gone
      }
    }
  }
  void Frames(const uint8_t* bytes, size_t count, int64_t now) {
    bool command = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (size_t i = 0; i < count; ++i) {
        if (pending_.empty() && bytes[i] != kFrameHeader) continue;
        pending_.push_back(bytes[i]);
        if (pending_.size() < size_t(kFrameSize)) continue;
        if (const auto frame = DecodeFrame(pending_.data())) {
          if (frame->command == kCmdStatusQuery) {
            ++queries_;
          } else {
            commands_.push_back(now);
            command = true;
          }
        }
        pending_.clear();
      }
    }
    if (command) changed_.notify_all();
  }

  RawPty& pty_;
  int sim_;
  int wakeRead_ = -1, wakeWrite_ = -1;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<uint8_t> pending_;
  std::vector<int64_t> commands_;
  size_t queries_ = 0;
  std::thread thread_;
};

// The folders, the simulator with its motors (receivers 1..motors, or 5 alone), the tap as
// COM5 and the daemon's config: no broker, no page, shared_port: COM6.
class Setup {
 public:
  Setup(const std::string& ravlo, const std::string& sim, int motors)
      : ravlo_(ravlo), dir_(folder_.path()) {
    std::vector<int> ids;
    for (int i = 1; i <= motors; ++i) ids.push_back(i);
    if (motors == 1) ids = {5};
    std::vector<std::string> args = {sim, "--name", "COM9", "--quiet"};
    std::ofstream config(dir_ + "/bridge.yaml");
    config << "bridge_id: bench\nport: COM5\nshared_port: COM6\nmotors:\n";
    for (int id : ids) {
      args.insert(args.end(), {"--motor", std::to_string(id) + ":1@" + std::to_string(id * 10)});
      config << "  - {name: m" << id << ", id: " << id << ", channel: 1}\n";
    }
    simulator_ = Spawn(args);
    const std::string line = ReadLine(simulator_, 5000);
    const size_t device = line.rfind(' ');
    if (line.rfind("port COM9 ", 0) != 0 || device == std::string::npos) {
      std::fprintf(stderr, "the simulator did not start (%s)\n", line.c_str());
      std::exit(1);
    }
    simFd_ = OpenRaw(line.substr(device + 1));
    if (simFd_ < 0) {
      std::fprintf(stderr, "%s cannot be opened\n", line.substr(device + 1).c_str());
      std::exit(1);
    }
    pty_ = OpenRawPty();
    fs::create_symlink(pty_.slavePath, dir_ + "/ports/COM5");
    tap_ = std::make_unique<Tap>(pty_, simFd_);
  }
  ~Setup() {
    StopDaemon();
    tap_.reset();
    ClosePty(pty_);
    ::close(simFd_);
    Stop(simulator_);
  }
  Tap& tap() { return *tap_; }
  std::string SharedPortPath() const { return dir_ + "/ports/COM6"; }
  pid_t daemon() const { return daemon_.pid; }

  // Starts the daemon and waits until it serves its socket, has published COM6 and polls the
  // line; false (with its log on stderr) when it does not within 10 s.
  bool StartDaemon() {
    daemon_ =
        Spawn({ravlo_, "bridge", "--config", dir_ + "/bridge.yaml"}, ToLog(dir_ + "/bridge.log"));
    const size_t queries = tap_->Queries();
    for (int i = 0; i < 1000; ++i) {
      if (fs::exists(dir_ + "/runtime/bench.sock") && fs::exists(dir_ + "/runtime/bench.json") &&
          fs::is_symlink(SharedPortPath()) && tap_->Queries() > queries)
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::fprintf(stderr, "the daemon did not come up; its log:\n");
    std::ifstream log(dir_ + "/bridge.log");
    for (std::string l; std::getline(log, l);) std::fprintf(stderr, "  %s\n", l.c_str());
    return false;
  }
  void StopDaemon() {
    if (daemon_.pid > 0) Stop(daemon_);
  }

 private:
  RunFolder folder_{"socket"};
  std::string ravlo_;
  std::string dir_;
  Child simulator_;
  int simFd_ = -1;
  RawPty pty_;
  std::unique_ptr<Tap> tap_;
  Child daemon_;
};

// Runs 'ravlo up' count times; the times from each process's start to its first command frame
// on the line.
std::vector<double> UpRuns(const std::string& ravlo, Tap& tap, int count, const char* what,
                           bool spread, int* failures) {
  std::vector<double> latencies, runs;
  for (int i = 0; i < count; ++i) {
    const size_t before = tap.Commands();
    Child c = Spawn({ravlo, "up", "--port", "COM5", "--id", "5", "--channel", "1"});
    int status = 0;
    ::waitpid(c.pid, &status, 0);
    const int64_t ended = NowNs();
    ::close(c.out);
    const std::optional<int64_t> at = tap.WaitCommand(before, 3000);
    const bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (at && ok) {
      latencies.push_back(Ms(*at - c.startNs));
      runs.push_back(Ms(ended - c.startNs));
    } else {
      ++*failures;
    }
    // Through the daemon the verb ends once its command is queued, before the daemon's tick
    // sends it twice; then a pause that puts the next start at another place in that tick. On
    // the line itself the verb has sent both copies when it ends, and its tick starts with the
    // open.
    if (spread) std::this_thread::sleep_for(std::chrono::milliseconds(180 + (i * 37) % 150));
  }
  std::fprintf(stderr,
               "wire %s: %zu of %d runs, to the line p50 %.1f ms, p99 %.1f ms, max %.1f ms; the "
               "process ran p50 %.1f ms, p99 %.1f ms\n",
               what, latencies.size(), count, Percentile(latencies, 50), Percentile(latencies, 99),
               latencies.empty() ? 0.0 : *std::max_element(latencies.begin(), latencies.end()),
               Percentile(runs, 50), Percentile(runs, 99));
  return latencies;
}

std::string RatioGoal(double direct) {
  char text[96];
  std::snprintf(text, sizeof text, "≤ 1.5 x %.1f (direct) = %.1f", direct, 1.5 * direct);
  return text;
}

int Wire(const std::string& ravlo, const std::string& sim, int count) {
  Setup setup(ravlo, sim, 1);
  int failures = 0;
  // The line itself first: no daemon runs, so the verb opens COM5.
  const std::vector<double> direct = UpRuns(ravlo, setup.tap(), count, "direct", false, &failures);
  if (!setup.StartDaemon()) return 1;
  const std::vector<double> socket = UpRuns(ravlo, setup.tap(), count, "socket", true, &failures);
  const double d50 = Percentile(direct, 50), d99 = Percentile(direct, 99);
  const double s50 = Percentile(socket, 50), s99 = Percentile(socket, 99);
  const bool all = failures == 0;
  std::printf("%s\n", FigureLine("socket_command_to_wire_ms_p50", s50, "ms", RatioGoal(d50),
                                 all && s50 <= 1.5 * d50, 1)
                          .c_str());
  std::printf("%s\n", FigureLine("socket_command_to_wire_ms_p99", s99, "ms", RatioGoal(d99),
                                 all && s99 <= 1.5 * d99, 1)
                          .c_str());
  return 0;
}

// A client of the shared port: writes a status query for receiver 5, channel 1 and reads the
// reply. Returns the time from the write to the reply's 11th byte, nullopt when none came.
class SharedClient {
 public:
  explicit SharedClient(const std::string& path) : fd_(OpenRaw(path)) {}
  ~SharedClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  std::optional<double> Query(int timeoutMs) {
    const TCommandFrame frame = MakeFrame(5, 0x0001, kCmdStatusQuery, 0);
    tcflush(fd_, TCIFLUSH);  // nothing left over from a query that timed out
    uint8_t reply[64];
    size_t have = 0;
    const int64_t start = NowNs();
    if (!WriteAll(fd_, frame.data(), kFrameSize)) return std::nullopt;
    const int64_t end = start + int64_t(timeoutMs) * 1000000;
    while (have < size_t(kReplyMinWaiting)) {
      const int64_t left = (end - NowNs()) / 1000000;
      pollfd p{fd_, POLLIN, 0};
      if (left <= 0 || ::poll(&p, 1, int(left)) != 1) return std::nullopt;
      const ssize_t got = ::read(fd_, reply + have, sizeof reply - have);
      if (got <= 0) return std::nullopt;
      have += size_t(got);
    }
    const int64_t done = NowNs();
    if (!DecodeReply(reply)) {
      ++bad_;
      return std::nullopt;
    }
    return Ms(done - start);
  }
  int bad() const { return bad_; }

 private:
  int fd_;
  int bad_ = 0;
};

// Queries until the daemon answers (it polls the motor first): false after 10 s.
bool WarmUp(SharedClient& client) {
  for (int i = 0; i < 50; ++i) {
    if (client.Query(200)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

int Reply(const std::string& ravlo, const std::string& sim, int count) {
  Setup setup(ravlo, sim, 1);
  if (!setup.StartDaemon()) return 1;
  SharedClient client(setup.SharedPortPath());
  if (!client.ok() || !WarmUp(client)) {
    std::fprintf(stderr, "reply: the shared port does not answer\n");
    return 1;
  }
  std::vector<double> times;
  int64_t next = NowNs();
  for (int i = 0; i < count; ++i) {
    if (const std::optional<double> ms = client.Query(1000)) times.push_back(*ms);
    next += 150000000;  // a query a tick, as the panel sends them
    SleepUntilNs(next);
  }
  const double p99 = Percentile(times, 99);
  std::fprintf(stderr, "reply: %zu of %d queries answered (%d bad), p50 %.2f ms\n", times.size(),
               count, client.bad(), Percentile(times, 50));
  std::printf("%s\n", FigureLine("shared_port_reply_ms_p99", p99, "ms", "< 20",
                                 times.size() == size_t(count) && p99 < 20, 2)
                          .c_str());
  return 0;
}

int Idle(const std::string& ravlo, const std::string& sim, double seconds) {
  constexpr int kMotors = 8;
  Setup setup(ravlo, sim, kMotors);
  if (!setup.StartDaemon()) return 1;
  std::vector<std::string> args = {ravlo, "monitor", "--port", "COM5", "--json"};
  for (int i = 1; i <= kMotors; ++i) args.insert(args.end(), {"-m", std::to_string(i) + ":1"});
  Child monitor = Spawn(args);
  int states = 0;
  while (states < kMotors && !ReadLine(monitor, 10000).empty()) ++states;
  if (states < kMotors) {
    std::fprintf(stderr, "idle: the monitor printed %d of %d states\n", states, kMotors);
    Stop(monitor);
    return 1;
  }
  SharedClient client(setup.SharedPortPath());
  if (!client.ok() || !WarmUp(client)) {
    std::fprintf(stderr, "idle: the shared port does not answer\n");
    Stop(monitor);
    return 1;
  }
  std::atomic<bool> stop{false};
  std::atomic<int> asked{0}, answered{0};
  std::thread panel([&] {
    for (int64_t next = NowNs(); !stop; next += 150000000) {
      ++asked;
      if (client.Query(100)) ++answered;
      SleepUntilNs(next + 150000000);
    }
  });
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const pid_t daemon = setup.daemon();
  const int64_t cpu0 = ThreadsRunNs(daemon);
  const int64_t t0 = NowNs();
  std::this_thread::sleep_for(std::chrono::milliseconds(int64_t(seconds * 1000)));
  const double percent = 100.0 * double(ThreadsRunNs(daemon) - cpu0) / double(NowNs() - t0);
  stop = true;
  panel.join();
  // The monitor must still be there, watching through the socket.
  const bool watching = ::waitpid(monitor.pid, nullptr, WNOHANG) == 0;
  Stop(monitor);
  std::fprintf(stderr, "idle: %d of %d shared port queries answered; the monitor %s\n",
               answered.load(), asked.load(), watching ? "still watching" : "ended");
  std::printf("%s\n", FigureLine("socket_bridge_idle_cpu_percent", percent, "%", "< 1",
                                 watching && answered.load() == asked.load() && percent < 1, 3)
                          .c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() == 4 && a[0] == "wire") return Wire(a[1], a[2], std::atoi(a[3].c_str()));
  if (a.size() == 4 && a[0] == "reply") return Reply(a[1], a[2], std::atoi(a[3].c_str()));
  if (a.size() == 4 && a[0] == "idle") return Idle(a[1], a[2], std::atof(a[3].c_str()));
  std::fprintf(stderr,
               "usage: ravlo-bench-socket wire|reply RAVLO SIM COUNT | idle RAVLO SIM "
               "SECONDS\n");
  return 1;
}
