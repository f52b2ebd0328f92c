// ravlo-bench: the benchmarks of the control panel. Each mode prints its figures as
// "name value unit  goal  met|not met"; bench/run runs them all.
//
//   ravlo-bench tick [TICKS]      the real window in-process (offscreen) on a pseudo-terminal
//                                 whose far end answers every status query; side by side, a
//                                 bare 150 ms Qt timer in a child process on its own terminal
//   ravlo-bench tcp-tick [TICKS]  the real window in-process on a pseudo-terminal, then on a
//                                 loopback TCP port (a network port named tcp://), each far end
//                                 answering every status query: the tick's jitter on each
//   ravlo-bench load [TICKS]      the real window in-process on a pseudo-terminal beside two busy
//                                 processes per processor: the shortest gap between two frames
//   ravlo-bench hover             10,000 mouse-moves over the window's background (offscreen)
//   ravlo-bench process PANEL MINIMAL WIDGETS [IDLE_SECONDS]
//                                 whole processes on the display in $DISPLAY: start-up time and
//                                 peak memory against the minimal window (a blank window) and
//                                 against WIDGETS (the panel's widgets and text, no pictures),
//                                 then the panel's CPU with a port open and queries flowing
//   ravlo-bench bare-timer DEVICE (used by tick) writes 7 bytes to DEVICE every 150 ms
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QComboBox>
#include <QCoreApplication>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/main_form.h"
#include "bench/bench_util.h"
#include "bench/timed_line.h"
#include "protocol/transmit_tick.h"
#include "serial/port_table.h"
#include "serial/serial_platform.h"
#include "timing/timer.h"

namespace ravlo::bench {
namespace {

constexpr double kTickMs = kTickIntervalMs;

// ---------------------------------------------------------------------------------------
// Probes: a timer source and a platform layer that pass everything through to the real ones
// and note the times the tick and reply figures are made of.

// Wall-clock figures, with the CPU time the user-interface thread spent in the same span
// beside them: where the two part, the thread was waiting for a processor, not working.
struct Probe {
  int64_t tickStart = 0;
  int64_t tickStartCpu = 0;
  int64_t lastWrite = 0;
  int64_t lastWriteCpu = 0;
  int64_t lastClearError = 0;
  int64_t lastClearErrorCpu = 0;
  uint32_t lastWaiting = 0;
  bool recording = false;
  std::vector<double> tickWorkUs, tickCpuUs;
  std::vector<double> replyWorkUs, replyCpuUs;
};
Probe gProbe;

class ProbeTimer final : public Timer {
 public:
  ProbeTimer(TimerSource& inner, std::function<void()> onTimer) {
    inner_ = inner.createTimer([this, cb = std::move(onTimer)] {
      if (inner_->interval() != kTickIntervalMs) return cb();
      gProbe.tickStart = NowNs();
      gProbe.tickStartCpu = ThreadCpuNs();
      gProbe.lastWrite = 0;
      cb();
      if (gProbe.recording && gProbe.lastWrite != 0) {
        gProbe.tickWorkUs.push_back(double(gProbe.lastWrite - gProbe.tickStart) / 1e3);
        gProbe.tickCpuUs.push_back(double(gProbe.lastWriteCpu - gProbe.tickStartCpu) / 1e3);
      }
    });
  }
  void setInterval(int ms) override { inner_->setInterval(ms); }
  int interval() const override { return inner_->interval(); }
  void setEnabled(bool on) override { inner_->setEnabled(on); }
  bool enabled() const override { return inner_->enabled(); }

 private:
  std::unique_ptr<Timer> inner_;
};

class ProbeTimerSource final : public TimerSource {
 public:
  explicit ProbeTimerSource(std::unique_ptr<TimerSource> inner) : inner_(std::move(inner)) {}
  std::unique_ptr<Timer> createTimer(std::function<void()> onTimer) override {
    return std::make_unique<ProbeTimer>(*inner_, std::move(onTimer));
  }

 private:
  std::unique_ptr<TimerSource> inner_;
};

class ProbePlatform final : public ForwardingLine {
 public:
  using ForwardingLine::ForwardingLine;
  PlatformResult clearError(uint32_t& errors, uint32_t& waiting) override {
    const PlatformResult r = ForwardingLine::clearError(errors, waiting);
    gProbe.lastClearError = NowNs();
    gProbe.lastClearErrorCpu = ThreadCpuNs();
    gProbe.lastWaiting = r ? waiting : 0;
    return r;
  }
  PlatformResult writeByte(uint8_t byte) override {
    const PlatformResult r = ForwardingLine::writeByte(byte);
    gProbe.lastWrite = NowNs();
    gProbe.lastWriteCpu = ThreadCpuNs();
    return r;
  }
};

// A private port table for the run.
std::string MakePortTable() {
  char pattern[] = "/tmp/ravlo-bench-XXXXXX";
  const char* dir = mkdtemp(pattern);
  if (!dir) {
    std::perror("mkdtemp");
    std::exit(2);
  }
  setenv(kPortsDirVariable, dir, 1);
  return dir;
}

// Picks the port and the receiver from their lists, as a user would.
bool ChoosePortAndReceiver(MainForm& form, const QString& port, int id) {
  QComboBox* ports = form.View().ComboBox2();
  const int index = ports->findText(port);
  if (index < 0) return false;
  ports->setCurrentIndex(index);
  emit ports->activated(index);
  QComboBox* ids = form.View().ComboBox1();
  ids->setCurrentIndex(id);
  emit ids->activated(id);
  return form.Comm1().PortOpen();
}

struct Deviation {
  double medianMs = 0;
  double p99DeviationMs = 0;
  size_t periods = 0;
};

Deviation Measure(const std::vector<int64_t>& frameTimes, size_t skip, size_t ticks) {
  std::vector<int64_t> times(frameTimes.begin() + long(std::min(skip, frameTimes.size())),
                             frameTimes.end());
  if (times.size() > ticks + 1) times.resize(ticks + 1);
  const std::vector<double> periods = PeriodsMs(times);
  std::vector<double> deviations;
  for (double p : periods) deviations.push_back(std::abs(p - kTickMs));
  return {Percentile(periods, 50), Percentile(deviations, 99), periods.size()};
}

// ---------------------------------------------------------------------------------------

int RunBareTimer(const char* device) {
  int argc = 1;
  char name[] = "ravlo-bench-bare-timer";
  char* argv[] = {name, nullptr};
  QCoreApplication app(argc, argv);
  const int fd = ::open(device, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    std::perror(device);
    return 2;
  }
  QTimer timer;
  timer.setTimerType(Qt::PreciseTimer);
  QObject::connect(&timer, &QTimer::timeout, [fd] {
    static const uint8_t frame[7] = {0x9A, 0x05, 0x01, 0x00, 0xCC, 0x00, 0xC8};
    (void)!::write(fd, frame, sizeof frame);
  });
  timer.start(kTickIntervalMs);
  return app.exec();
}

int RunTick(int argc, char** argv, size_t ticks) {
  QApplication app(argc, argv);
  const std::string portTable = MakePortTable();
  RawPty panelLine = OpenRawPty();
  RawPty bareLine = OpenRawPty();
  if (!PublishPort(panelLine.slavePath, "COM7")) {
    std::fprintf(stderr, "cannot publish the port\n");
    return 2;
  }

  constexpr size_t kWarmUp = 5;  // frames before the figures start
  FarEnd far({{panelLine.master, FarEnd::Answer::MovingMotor}, {bareLine.master}});
  far.SetOnFrame([&far, ticks] {
    if (far.FrameCount(0) > ticks + kWarmUp + 1 && far.FrameCount(1) > ticks + kWarmUp + 1) {
      QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection);
    }
  });

  ProbeTimerSource timers(createEventLoopTimerSource());
  MainForm form(timers, std::make_unique<ProbePlatform>(createSystemSerialPlatform()),
                QStringLiteral("Ravlo-bench"));
  // The reply figure: from the poll that found the bytes to the end of the receive handler,
  // which has moved the pointer and written the readout by then.
  auto onReceive = form.Comm1().OnReceiveData;
  form.Comm1().OnReceiveData = [onReceive](TComm& comm) {
    const int64_t found = gProbe.lastClearError;
    const int64_t foundCpu = gProbe.lastClearErrorCpu;
    const bool enough = gProbe.lastWaiting >= 11;
    onReceive(comm);
    if (gProbe.recording && enough) {
      gProbe.replyWorkUs.push_back(double(NowNs() - found) / 1e3);
      gProbe.replyCpuUs.push_back(double(ThreadCpuNs() - foundCpu) / 1e3);
    }
  };
  form.Show();
  QApplication::processEvents();
  if (!ChoosePortAndReceiver(form, QStringLiteral("COM7"), 5)) {
    std::fprintf(stderr, "the panel did not open its port\n");
    return 2;
  }
  const std::string self = std::filesystem::canonical("/proc/self/exe");
  Child bare = Spawn({self, "bare-timer", bareLine.slavePath});
  QTimer::singleShot(int(kWarmUp * kTickIntervalMs), [] { gProbe.recording = true; });
  std::fprintf(stderr, "tick: %zu ticks of the panel and of a bare timer (%.0f s)\n", ticks,
               double(ticks + kWarmUp + 2) * kTickMs / 1000);
  app.exec();
  gProbe.recording = false;
  Stop(bare);

  const Deviation panel = Measure(far.FrameTimes(0), kWarmUp, ticks);
  const Deviation barePeriods = Measure(far.FrameTimes(1), kWarmUp, ticks);
  const double ratio = panel.p99DeviationMs / std::max(barePeriods.p99DeviationMs, 1e-6);
  // The figures are medians: the typical work of a tick and of a reply. On a shared machine
  // the 99th percentile of wall time mostly measures the neighbours; it is logged with the
  // thread's CPU time over the same spans to tell the two apart.
  const double tickWork = Percentile(gProbe.tickWorkUs, 50);
  const double replyWork = Percentile(gProbe.replyWorkUs, 50);
  std::fprintf(stderr,
               "tick: panel %zu periods, median %.3f ms, p99 |dev| %.3f ms; bare timer %zu "
               "periods, median %.3f ms, p99 |dev| %.3f ms\n",
               panel.periods, panel.medianMs, panel.p99DeviationMs, barePeriods.periods,
               barePeriods.medianMs, barePeriods.p99DeviationMs);
  const auto spread = [](const char* what, const std::vector<double>& wall,
                         const std::vector<double>& cpu) {
    std::fprintf(stderr,
                 "tick: %zu %s timed; wall median %.1f us, p99 %.1f us, max %.1f us; thread CPU "
                 "median %.1f us, p99 %.1f us, max %.1f us\n",
                 wall.size(), what, Percentile(wall, 50), Percentile(wall, 99),
                 Percentile(wall, 100), Percentile(cpu, 50), Percentile(cpu, 99),
                 Percentile(cpu, 100));
  };
  spread("ticks", gProbe.tickWorkUs, gProbe.tickCpuUs);
  spread("replies", gProbe.replyWorkUs, gProbe.replyCpuUs);
  std::fprintf(stderr, "tick: %zu status queries seen at the far end\n", far.QueryCount(0));

  std::printf("%s\n", FigureLine("tick_period_median_ms", panel.medianMs, "ms", "150 ± 0.5",
                                 std::abs(panel.medianMs - kTickMs) <= 0.5, 3)
                          .c_str());
  std::printf("%s\n", FigureLine("tick_jitter_ratio", ratio, "", "≤ 1.2", ratio <= 1.2, 2).c_str());
  std::printf("%s\n",
              FigureLine("tick_work_us", tickWork, "us", "< 1000", tickWork < 1000, 1).c_str());
  std::printf("%s\n",
              FigureLine("reply_work_us", replyWork, "us", "< 1000", replyWork < 1000, 1).c_str());
  UnpublishPort("COM7", panelLine.slavePath);
  std::error_code ignored;
  std::filesystem::remove_all(portTable, ignored);
  return 0;
}

// The tick under line noise: the far end puts 1024 random bytes on the line before every
// reply, about 1 MB over 1000 ticks, while the panel polls, drops what is not a reply and
// keeps ticking.
int RunNoise(int argc, char** argv, size_t ticks) {
  QApplication app(argc, argv);
  const std::string portTable = MakePortTable();
  RawPty line = OpenRawPty();
  if (!PublishPort(line.slavePath, "COM7")) {
    std::fprintf(stderr, "cannot publish the port\n");
    return 2;
  }
  constexpr size_t kWarmUp = 5;
  FarEnd far({{line.master, FarEnd::Answer::NoisyMotor}});
  far.SetOnFrame([&far, ticks] {
    if (far.FrameCount(0) > ticks + kWarmUp + 1) {
      QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection);
    }
  });
  auto timers = createEventLoopTimerSource();
  MainForm form(*timers, createSystemSerialPlatform(), QStringLiteral("Ravlo-bench"));
  form.Show();
  QApplication::processEvents();
  if (!ChoosePortAndReceiver(form, QStringLiteral("COM7"), 5)) {
    std::fprintf(stderr, "the panel did not open its port\n");
    return 2;
  }
  std::fprintf(stderr, "noise: %zu ticks with 1024 noise bytes before every reply (%.0f s)\n",
               ticks, double(ticks + kWarmUp + 2) * kTickMs / 1000);
  app.exec();
  const std::vector<int64_t> times = far.FrameTimes(0);
  const Deviation d = Measure(times, kWarmUp, ticks);
  double maxDev = 0;
  for (double period : PeriodsMs(std::vector<int64_t>(
           times.begin() + long(std::min(kWarmUp, times.size())), times.end()))) {
    maxDev = std::max(maxDev, std::abs(period - kTickMs));
  }
  std::fprintf(stderr,
               "noise: %zu periods, median %.3f ms, p99 |dev| %.3f ms, max |dev| %.3f ms; %zu "
               "bytes sent, port %s\n",
               d.periods, d.medianMs, d.p99DeviationMs, maxDev, far.BytesWritten(0),
               form.Comm1().PortOpen() ? "open" : "closed");
  const bool ok = form.Comm1().PortOpen() && d.p99DeviationMs <= 10;
  std::printf(
      "%s\n",
      FigureLine("noise_tick_p99_deviation_ms", d.p99DeviationMs, "ms", "≤ 10", ok, 3).c_str());
  UnpublishPort("COM7", line.slavePath);
  std::error_code ignored;
  std::filesystem::remove_all(portTable, ignored);
  return 0;
}

// ---------------------------------------------------------------------------------------

int RunHover(int argc, char** argv) {
  QApplication app(argc, argv);
  const std::string portTable = MakePortTable();  // empty: nothing is listed or opened
  auto timers = createEventLoopTimerSource();
  MainForm form(*timers, createSystemSerialPlatform(), QStringLiteral("Ravlo-bench"));
  form.Show();
  PanelView& view = form.View();
  // Let the reply watchdog run once, so its first reset is not counted as a hover repaint.
  QTest::qWait(kTickIntervalMs * (kWatchdogTicks + 1));

  // A stretch of bare background, wide enough to sweep back and forth a pixel at a time.
  std::vector<QPoint> path;
  for (int y = view.height() - 20; y > 60 && path.size() < 100; y -= 5) {
    path.clear();
    for (int x = 10; x < view.width() - 10; ++x) {
      if (view.TopmostAt(QPoint(x, y)) != ControlId::Image_bei_jing) {
        if (path.size() >= 100) break;
        path.clear();
        continue;
      }
      path.push_back(QPoint(x, y));
    }
  }
  if (path.size() < 20) {
    std::fprintf(stderr, "hover: no stretch of bare background found\n");
    return 2;
  }

  // From a lit button onto the background: that first move may repaint.
  QTest::mouseMove(&view, view.RectOf(ControlId::Label_shang).center());
  QApplication::processEvents();
  QTest::mouseMove(&view, path.front());
  QApplication::processEvents();

  constexpr int kMoves = 10000;
  const int paintsBefore = view.PaintCount();
  const int64_t cpuBefore = ProcessCpuNs();
  size_t at = 0;
  int step = 1;
  for (int i = 0; i < kMoves; ++i) {
    if (at + 1 >= path.size()) step = -1;
    if (at == 0) step = 1;
    at = size_t(long(at) + step);
    QTest::mouseMove(&view, path[at]);
    QApplication::processEvents();
  }
  const double cpuPerMoveUs = double(ProcessCpuNs() - cpuBefore) / 1e3 / kMoves;
  const int repaints = view.PaintCount() - paintsBefore;
  std::fprintf(stderr, "hover: %d moves along y=%d, x=%d..%d\n", kMoves, path.front().y(),
               path.front().x(), path.back().x());
  std::printf("%s\n", FigureLine("hover_repaints", repaints, "", "0", repaints == 0, 0).c_str());
  std::printf("%s\n",
              FigureLine("hover_cpu_us_per_move", cpuPerMoveUs, "us", "< 20", cpuPerMoveUs < 20, 2)
                  .c_str());
  std::error_code ignored;
  std::filesystem::remove_all(portTable, ignored);
  return 0;
}

// ---------------------------------------------------------------------------------------

struct Launch {
  double startupMs = -1;
  long peakKb = -1;
};

// Starts a program, waits for its first painted frame, lets it settle and notes its peak
// resident memory.
Launch LaunchOnce(const std::string& program) {
  Child child = Spawn({program});
  Launch result;
  const std::string line = ReadLine(child, 20000);
  long long painted = 0;
  if (std::sscanf(line.c_str(), "painted %lld", &painted) == 1) {
    result.startupMs = double(painted - child.startNs) / 1e6;
    usleep(300000);
    result.peakKb = StatusKb(child.pid, "VmHWM");
  } else {
    std::fprintf(stderr, "process: %s did not report a painted frame\n", program.c_str());
  }
  Stop(child);
  return result;
}

int RunProcess(const std::string& panel, const std::string& minimal, const std::string& widgets,
               int idleSeconds) {
  const char* answerVariable = getenv("RAVLO_BENCH_IDLE_ANSWER");  // for looking into causes
  const std::string answerName = answerVariable ? answerVariable : "still";
  const FarEnd::Answer idleAnswer = answerName == "none"     ? FarEnd::Answer::None
                                    : answerName == "moving" ? FarEnd::Answer::MovingMotor
                                                             : FarEnd::Answer::StillMotor;
  const int rounds = getenv("RAVLO_BENCH_ROUNDS") ? std::atoi(getenv("RAVLO_BENCH_ROUNDS")) : 9;
  const std::string portTable = MakePortTable();
  std::fprintf(stderr,
               "process: %d launches each of the panel, the minimal window and the widgets "
               "window\n",
               rounds);
  // Start-up times and peak memory, indexed like programs.
  const std::string programs[3] = {panel, minimal, widgets};
  std::vector<double> ms[3], kb[3];
  for (const std::string& program : programs) LaunchOnce(program);  // warm the caches for all
  for (int round = 0; round < rounds; ++round) {
    // Rotate who goes first, so none always follows another.
    for (int k = 0; k < 3; ++k) {
      const int which = (round + k) % 3;
      const Launch l = LaunchOnce(programs[which]);
      if (l.startupMs < 0) return 2;
      ms[which].push_back(l.startupMs);
      kb[which].push_back(double(l.peakKb));
    }
  }
  const double startupRatio = Median(ms[0]) / Median(ms[1]);
  const double rssRatio = Median(kb[0]) / Median(kb[1]);
  const double startupRatioWidgets = Median(ms[0]) / Median(ms[2]);
  const double rssRatioWidgets = Median(kb[0]) / Median(kb[2]);
  std::fprintf(stderr,
               "process: start-up median panel %.1f ms, minimal %.1f ms, widgets %.1f ms; peak "
               "RSS median panel %.0f kB, minimal %.0f kB, widgets %.0f kB\n",
               Median(ms[0]), Median(ms[1]), Median(ms[2]), Median(kb[0]), Median(kb[1]),
               Median(kb[2]));

  // Idle: the port chosen through the list, receiver 5, the far end answering every query.
  RawPty line = OpenRawPty();
  if (!PublishPort(line.slavePath, "COM7")) return 2;
  FarEnd far({{line.master, idleAnswer}});
  Child child = Spawn({panel, "--choose", "COM7", "--id", "5"});
  std::string painted = ReadLine(child, 20000);
  const std::string chosen = ReadLine(child, 5000);
  if (chosen.rfind("chosen open", 0) != 0) {
    std::fprintf(stderr, "process: the panel did not open its port (%s)\n", chosen.c_str());
    Stop(child);
    return 2;
  }
  std::fprintf(stderr, "process: the panel's CPU over %d s, port open, queries flowing\n",
               idleSeconds);
  sleep(2);  // settle
  const size_t queriesBefore = far.QueryCount(0);
  const int64_t cpuBefore = ProcCpuNs(child.pid);
  const int64_t wallBefore = NowNs();
  sleep(unsigned(idleSeconds));
  const int64_t cpuAfter = ProcCpuNs(child.pid);
  const int64_t wallAfter = NowNs();
  const size_t queries = far.QueryCount(0) - queriesBefore;
  const long idlePeakKb = StatusKb(child.pid, "VmHWM");
  Stop(child);
  UnpublishPort("COM7", line.slavePath);
  const double cpuPercent = 100.0 * double(cpuAfter - cpuBefore) / double(wallAfter - wallBefore);
  std::fprintf(stderr,
               "process: %zu status queries answered in %d s; CPU %.2f s; peak RSS after the "
               "idle run %ld kB\n",
               queries, idleSeconds, double(cpuAfter - cpuBefore) / 1e9, idlePeakKb);
  std::error_code ignored;
  std::filesystem::remove_all(portTable, ignored);

  std::printf(
      "%s\n",
      FigureLine("startup_ratio", startupRatio, "", "≤ 1.3", startupRatio <= 1.3, 2).c_str());
  std::printf("%s\n", FigureLine("rss_ratio", rssRatio, "", "≤ 1.3", rssRatio <= 1.3, 2).c_str());
  std::printf("%s\n", FigureLine("startup_ratio_widgets", startupRatioWidgets, "", "≤ 1.15",
                                 startupRatioWidgets <= 1.15, 2)
                          .c_str());
  std::printf("%s\n", FigureLine("rss_ratio_widgets", rssRatioWidgets, "", "≤ 1.15",
                                 rssRatioWidgets <= 1.15, 2)
                          .c_str());
  std::printf("%s\n", FigureLine("idle_cpu_percent", cpuPercent, "%", "< 0.5",
                                 cpuPercent < 0.5 && queries > 0, 3)
                          .c_str());
  return 0;
}

}  // namespace
}  // namespace ravlo::bench

namespace ravlo::bench {
namespace {

// The tick on a network port against the tick on a pseudo-terminal, in one run of the same
// window: first TICKS ticks on the pty (COM7), then TICKS on a loopback TCP port (COM8, a
// tcp:// link). Each far end answers every status query as a moving motor.
int RunTcpTick(int argc, char** argv, size_t ticks) {
  QApplication app(argc, argv);
  const std::string portTable = MakePortTable();
  RawPty ptyLine = OpenRawPty();
  // socket, bind, listen, getsockname: a descriptor or 0 on success, -1 with errno.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener < 0 ||
      ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::perror("listen");
    return 2;
  }
  std::string url = "tcp://127.0.0.1:";
  url += std::to_string(ntohs(address.sin_port));
  if (!PublishPort(ptyLine.slavePath, "COM7") || !PublishPort(url, "COM8")) {
    std::fprintf(stderr, "cannot publish the ports\n");
    return 2;
  }
  auto timers = createEventLoopTimerSource();
  MainForm form(*timers, createSystemSerialPlatform(), QStringLiteral("Ravlo-bench"));
  form.Show();
  QApplication::processEvents();

  constexpr size_t kWarmUp = 5;
  // Runs TICKS ticks on the port and returns the deviations of its frame periods.
  auto phase = [&](const QString& port, bool network) -> std::optional<Deviation> {
    if (!ChoosePortAndReceiver(form, port, 5)) return std::nullopt;
    int fd = ptyLine.master;
    if (network) {
      // accept: the connection the open made (the kernel completed it already), or -1.
      fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return std::nullopt;
      const int on = 1;
      (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    Deviation d;
    {
      FarEnd far({{fd, FarEnd::Answer::MovingMotor}});
      far.SetOnFrame([&far, ticks] {
        if (far.FrameCount(0) > ticks + kWarmUp + 1)
          QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection);
      });
      std::fprintf(stderr, "tcp-tick: %zu ticks on %s (%.0f s)\n", ticks, qPrintable(port),
                   double(ticks + kWarmUp + 2) * kTickMs / 1000);
      app.exec();
      d = Measure(far.FrameTimes(0), kWarmUp, ticks);
      std::fprintf(stderr,
                   "tcp-tick: %s %zu periods, median %.3f ms, p99 |dev| %.3f ms, %zu "
                   "queries answered\n",
                   qPrintable(port), d.periods, d.medianMs, d.p99DeviationMs, far.QueryCount(0));
    }
    if (network) ::close(fd);
    return d;
  };
  const std::optional<Deviation> pty = phase(QStringLiteral("COM7"), false);
  const std::optional<Deviation> tcp = phase(QStringLiteral("COM8"), true);
  if (!pty || !tcp || !form.Comm1().PortOpen()) {
    std::fprintf(stderr, "tcp-tick: a port did not open or closed during the run\n");
    return 2;
  }
  const double ratio = tcp->p99DeviationMs / std::max(pty->p99DeviationMs, 1e-6);
  std::printf("%s\n",
              FigureLine("tcp_tick_jitter_ratio", ratio, "", "≤ 1.1", ratio <= 1.1, 2).c_str());
  UnpublishPort("COM7", ptyLine.slavePath);
  UnpublishPort("COM8", url);
  ::close(listener);
  std::error_code ignored;
  std::filesystem::remove_all(portTable, ignored);
  return 0;
}

// The tick on a loaded machine: two busy processes per processor spin beside the real window
// on a pseudo-terminal while it polls a moving motor. The frames are timed as the window hands
// them to the port (TimedLine). A late tick must move the grid on: two frames never closer
// than 140 ms.
int RunLoad(int argc, char** argv, size_t ticks) {
  QApplication app(argc, argv);
  const std::string portTable = MakePortTable();
  RawPty line = OpenRawPty();
  if (!PublishPort(line.slavePath, "COM7")) {
    std::fprintf(stderr, "cannot publish the port\n");
    return 2;
  }
  FarEnd far({{line.master, FarEnd::Answer::MovingMotor}});
  far.SetOnFrame([&far, ticks] {
    if (far.FrameCount(0) > ticks) {
      QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection);
    }
  });
  auto timers = createEventLoopTimerSource();
  auto timed = std::make_unique<TimedLine>(createSystemSerialPlatform());
  const TimedLine& handedOver = *timed;
  MainForm form(*timers, std::move(timed), QStringLiteral("Ravlo-bench"));
  form.Show();
  QApplication::processEvents();
  if (!ChoosePortAndReceiver(form, QStringLiteral("COM7"), 5)) {
    std::fprintf(stderr, "the panel did not open its port\n");
    return 2;
  }
  const int busy = 2 * int(std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN)));
  std::vector<pid_t> load = StartLoad(busy);
  std::fprintf(stderr, "load: %zu ticks of the panel beside %d busy processes (%.0f s)\n", ticks,
               busy, double(ticks) * kTickMs / 1000);
  app.exec();
  StopLoad(load);
  const std::vector<int64_t>& times = handedOver.FrameTimes();
  const std::vector<double> periods = PeriodsMs(times);
  const double gap = MinGapMs(times);
  std::fprintf(stderr,
               "load: %zu frames handed to the port, median period %.3f ms, shortest %.3f ms, "
               "longest %.3f ms; at the far end of the pty (kernel-paced) the shortest %.3f ms\n",
               times.size(), Percentile(periods, 50), gap, Percentile(periods, 100),
               MinGapMs(far.FrameTimes(0)));
  std::printf("%s\n", FigureLine("min_frame_gap_ms", gap, "ms", "≥ 140 (panel, loaded)",
                                 times.size() > ticks && gap >= 140, 1)
                          .c_str());
  UnpublishPort("COM7", line.slavePath);
  std::error_code ignored;
  std::filesystem::remove_all(portTable, ignored);
  return 0;
}

}  // namespace
}  // namespace ravlo::bench

int main(int argc, char** argv) {
  using namespace ravlo::bench;
  signal(SIGPIPE, SIG_IGN);
  // Qt's own notes (an offscreen window cannot be translucent, ...) would bury the figures.
  qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& text) {
    if (type == QtCriticalMsg || type == QtFatalMsg) std::fprintf(stderr, "%s\n", qPrintable(text));
  });
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "bare-timer" && argc > 2) return RunBareTimer(argv[2]);
  if (mode == "tick") {
    const size_t ticks = argc > 2 ? size_t(std::atol(argv[2])) : 1000;
    return RunTick(argc, argv, ticks);
  }
  if (mode == "noise") {
    const size_t ticks = argc > 2 ? size_t(std::atol(argv[2])) : 1000;
    return RunNoise(argc, argv, ticks);
  }
  if (mode == "tcp-tick") {
    const size_t ticks = argc > 2 ? size_t(std::atol(argv[2])) : 1000;
    return RunTcpTick(argc, argv, ticks);
  }
  if (mode == "load") {
    const size_t ticks = argc > 2 ? size_t(std::atol(argv[2])) : 400;
    return RunLoad(argc, argv, ticks);
  }
  if (mode == "hover") return RunHover(argc, argv);
  if (mode == "process" && argc > 4) {
    return RunProcess(argv[2], argv[3], argv[4], argc > 5 ? std::atoi(argv[5]) : 60);
  }
  std::fprintf(
      stderr,
      "usage: ravlo-bench tick [TICKS] | noise [TICKS] | tcp-tick [TICKS] | load [TICKS] | hover | "
      "process PANEL MINIMAL WIDGETS [IDLE_SECONDS]\n");
  return 2;
}
