// The figures of ravlo and its link:
//   wire RAVLO RUNS        process start to the first command frame on the line, next to the
//                          same program's --version start (medians)
//   poll SECONDS           the link's query period per motor with 16 watched motors, all
//                          standing and then one of them moving (in-process, real time)
//   load SECONDS           the shortest gap between two frames of the link beside two busy
//                          processes per processor (in-process, real time)
//   idle RAVLO SIM SECONDS CPU of 'ravlo monitor' with 4 standing motors on the simulator
// Each prints "name value unit  goal  met|not met".
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "bench/timed_line.h"
#include "codec/command_frame.h"
#include "codec/status_reply.h"
#include "link/line_setup.h"
#include "link/transmitter_link.h"

namespace {

using namespace ravlo;
using namespace ravlo::bench;

// A port table of the benchmark's own with the pty's slave as COM5.
std::string PublishAsCom5(const std::string& slave) {
  char pattern[] = "/tmp/ravlo-bench-ports-XXXXXX";
  if (!::mkdtemp(pattern)) std::exit(1);
  const std::string dir = pattern;
  if (::symlink(slave.c_str(), (dir + "/COM5").c_str()) != 0) std::exit(1);
  ::setenv("RAVLO_PORTS_DIR", dir.c_str(), 1);
  return dir;
}

int Wire(const std::string& ravlo, int runs) {
  RawPty pty = OpenRawPty();
  const std::string table = PublishAsCom5(pty.slavePath);
  std::vector<double> toWire, version;
  for (int i = 0; i < runs; ++i) {
    Child v = Spawn({ravlo, "--version"});
    int status = 0;
    ::waitpid(v.pid, &status, 0);
    version.push_back(Ms(NowNs() - v.startNs));
    ::close(v.out);

    Child c = Spawn({ravlo, "up", "--port", "COM5", "--id", "5", "--channel", "1"});
    pollfd p{pty.master, POLLIN, 0};
    if (::poll(&p, 1, 5000) == 1) toWire.push_back(Ms(NowNs() - c.startNs));
    ::waitpid(c.pid, &status, 0);
    ::close(c.out);
    uint8_t drain[256];
    while (::poll(&p, 1, 50) == 1 && ::read(pty.master, drain, sizeof drain) > 0) {
    }
  }
  const double wire = Median(toWire);
  const double start = Median(version);
  const double goal = 1.5 * start + link::kTickMs;
  std::fprintf(stderr, "wire: %zu runs, --version start median %.1f ms\n", toWire.size(), start);
  char goalText[64];
  std::snprintf(goalText, sizeof goalText, "≤ 1.5 x %.1f + 150 = %.1f", start, goal);
  std::printf("%s\n", FigureLine("cli_command_to_wire_ms", wire, "ms", goalText,
                                 toWire.size() == size_t(runs) && wire <= goal, 1)
                          .c_str());
  std::filesystem::remove_all(table);
  ClosePty(pty);
  return 0;
}

void RunLink(link::TransmitterLink& l, int64_t untilNs) {
  for (;;) {
    const int64_t now = NowNs() / 1000000;
    l.Service(now);
    if (l.Failure() || NowNs() >= untilNs) return;
    const int64_t wake = l.NextWakeMs(now);
    // To the time point itself, as ravlo does: the tick keeps its grid.
    if (wake > now) SleepUntilNs(wake * 1000000);
  }
}

// The link's tick on a loaded machine: two busy processes per processor beside the link's
// own sleep-until loop, 16 watched motors and a command every second; the shortest gap
// between two frames on the line.
int Load(double seconds) {
  RawPty pty = OpenRawPty();
  link::OpenedLine line = link::OpenLine(pty.slavePath);
  if (!line.line) {
    std::fprintf(stderr, "load: %s: %s\n", line.label.c_str(), line.reason.c_str());
    return 1;
  }
  TimedLine timed(std::move(line.line));
  link::TransmitterLink l(timed);
  l.clock = [] { return NowNs() / 1000000; };
  for (uint8_t id = 1; id <= 16; ++id) l.Watch({id, 0x0001});
  QueryResponder responder(pty.master, QueryResponder::Moving::SamePosition);
  responder.SetMoving(4);
  const int busy = 2 * int(std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN)));
  std::vector<pid_t> load = StartLoad(busy);
  std::fprintf(stderr, "load: the link for %.0f s beside %d busy processes\n", seconds, busy);
  const int64_t end = NowNs() + int64_t(seconds * 1e9);
  for (int64_t next = NowNs(); next < end; next += 1000000000) {
    l.Queue({uint8_t(1 + next / 1000000000 % 16), 0x0001}, kCmdMotion, kParamStop);
    RunLink(l, std::min(end, next + 1000000000));
  }
  StopLoad(load);
  std::vector<int64_t> far = responder.CommandTimes();
  for (auto& [id, at] : responder.TakeQueries()) far.insert(far.end(), at.begin(), at.end());
  std::sort(far.begin(), far.end());
  const std::vector<int64_t>& times = timed.FrameTimes();
  const double gap = MinGapMs(times);
  std::fprintf(stderr,
               "load: %zu frames handed to the port (%zu command copies), shortest gap %.3f ms; "
               "at the far end of the pty (kernel-paced) %.3f ms\n",
               times.size(), responder.CommandTimes().size(), gap, MinGapMs(far));
  std::printf("%s\n", FigureLine("link_min_frame_gap_ms", gap, "ms", "≥ 140 (link, loaded)",
                                 times.size() > 10 && gap >= 140, 1)
                          .c_str());
  timed.close();
  ClosePty(pty);
  return 0;
}

int Poll(double seconds) {
  RawPty pty = OpenRawPty();
  link::OpenedLine line = link::OpenLine(pty.slavePath);
  if (!line.line) {
    std::fprintf(stderr, "poll: %s: %s\n", line.label.c_str(), line.reason.c_str());
    return 1;
  }
  link::TransmitterLink l(*line.line);
  for (uint8_t id = 1; id <= 16; ++id) l.Watch({id, 0x0001});
  QueryResponder responder(pty.master, QueryResponder::Moving::SamePosition);

  RunLink(l, NowNs() + int64_t(seconds * 1e9));
  double standingMax = 0;
  for (auto& [id, times] : responder.TakeQueries())
    for (double g : PeriodsMs(times)) standingMax = std::max(standingMax, g);

  responder.SetMoving(4);
  RunLink(l, NowNs() + int64_t(seconds * 1e9));
  auto queries = responder.TakeQueries();
  const std::vector<double> moving = PeriodsMs(queries[4]);
  const double movingMax = moving.empty() ? 1e9 : *std::max_element(moving.begin(), moving.end());
  std::fprintf(stderr, "poll: %llu queries, %llu misses; standing longest gap %.1f ms\n",
               (unsigned long long)l.Counters().queries, (unsigned long long)l.Counters().misses,
               standingMax);
  // The tick runs on a sleeping thread: a few milliseconds of wake-up lateness are allowed.
  std::printf("%s\n", FigureLine("link_poll_period_ms", standingMax, "ms",
                                 "≤ 16 x 150 = 2400 (+5 wake-up)", standingMax <= 2405, 1)
                          .c_str());
  std::printf("%s\n", FigureLine("link_moving_poll_period_ms", movingMax, "ms",
                                 "≤ 450 (+5 wake-up)", movingMax <= 455, 1)
                          .c_str());
  line.line->close();
  ClosePty(pty);
  return 0;
}

int Idle(const std::string& ravlo, const std::string& sim, double seconds) {
  char pattern[] = "/tmp/ravlo-bench-ports-XXXXXX";
  if (!::mkdtemp(pattern)) return 1;
  ::setenv("RAVLO_PORTS_DIR", pattern, 1);
  Child simulator = Spawn({sim, "--motor", "1:1@10", "--motor", "2:1@20", "--motor", "3:1@30",
                           "--motor", "4:1@40", "--name", "COM5", "--quiet"});
  if (ReadLine(simulator, 5000).rfind("port COM5", 0) != 0) {
    std::fprintf(stderr, "idle: the simulator did not start\n");
    Stop(simulator);
    return 1;
  }
  Child monitor = Spawn({ravlo, "monitor", "--port", "COM5", "-m", "1:1", "-m", "2:1", "-m", "3:1",
                         "-m", "4:1", "--json"});
  for (int i = 0; i < 4; ++i) ReadLine(monitor, 5000);  // each motor's first state
  const int64_t cpu0 = ThreadsRunNs(monitor.pid);
  const int64_t t0 = NowNs();
  std::this_thread::sleep_for(std::chrono::milliseconds(int64_t(seconds * 1000)));
  const double percent = 100.0 * double(ThreadsRunNs(monitor.pid) - cpu0) / double(NowNs() - t0);
  Stop(monitor);
  Stop(simulator);
  std::filesystem::remove_all(pattern);
  std::printf(
      "%s\n",
      FigureLine("cli_monitor_idle_cpu_percent", percent, "%", "< 0.5", percent < 0.5, 3).c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() == 3 && a[0] == "wire") return Wire(a[1], std::atoi(a[2].c_str()));
  if (a.size() == 2 && a[0] == "poll") return Poll(std::atof(a[1].c_str()));
  if (a.size() == 2 && a[0] == "load") return Load(std::atof(a[1].c_str()));
  if (a.size() == 4 && a[0] == "idle") return Idle(a[1], a[2], std::atof(a[3].c_str()));
  std::fprintf(
      stderr,
      "usage: ravlo-bench-cli wire RAVLO RUNS | poll SECONDS | load SECONDS | idle RAVLO SIM "
      "SECONDS\n");
  return 1;
}
