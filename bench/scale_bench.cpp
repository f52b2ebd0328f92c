// ravlo bridge at the scale of a building (bench/scale.sh runs it), against a mosquitto broker
// of the benchmark's own on a loopback port, with ravlo-sim playing every receiver behind a
// pseudo-terminal of the benchmark's own that passes the bytes on and notes every frame:
//   big RAVLO MOSQUITTO SIM IDLE_S REFRESH_S COMMANDS
//       one daemon with 1,584 motors (receivers 1 to 99, channels 1 to 16): its discovery burst
//       and Home Assistant's restart (every config at a subscriber), its resident memory, a
//       command to the first new position of its motor, the idle CPU over IDLE_S and the
//       longest gap between two status queries of a motor over REFRESH_S (a full round is
//       1,584 ticks; a shorter run projects the round from the queries it saw)
//   fleet RAVLO MOSQUITTO SIM DAEMONS MOTORS ROUNDS
//       DAEMONS daemons with MOTORS motors each on one broker, each on a simulator of its own;
//       every round publishes a command to each daemon at once: publish to the command frame's
//       last byte on each line, and the CPU of the broker and of the daemons over the rounds
// Each prints "name value unit  goal  met|not met"; progress goes to stderr. Everything runs in
// folders of its own (RAVLO_PORTS_DIR, RAVLO_RUNTIME_DIR under /tmp), removed at the end.
#include <arpa/inet.h>
#include <fcntl.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "bench/bench_util.h"
#include "bench/mqtt_session.h"
#include "codec/command_frame.h"

namespace {

using namespace ravlo;
using namespace ravlo::bench;
namespace fs = std::filesystem;

constexpr int kConfigsPerMotor = 5;  // a cover and four limit point buttons
constexpr double kTickMs = 150;

void Sleep(int64_t ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

std::string Format(const char* format, double a, double b = 0, double c = 0) {
  char text[160];
  std::snprintf(text, sizeof text, format, a, b, c);
  return text;
}

void Print(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// A figure with nothing to meet: said in the same form, with "reported" for met.
void Report(const std::string& name, double value, const std::string& unit, int decimals) {
  char text[200];
  std::snprintf(text, sizeof text, "%s %.*f %s  no goal  reported", name.c_str(), decimals, value,
                unit.c_str());
  Print(text);
}

double CpuPercent(int64_t cpuNs, int64_t wallNs) {
  return wallNs > 0 ? 100.0 * double(cpuNs) / double(wallNs) : 0;
}

// ----- the lines -----

struct Frame {
  int64_t ns;  // when its last byte went by
  uint8_t id;
  uint16_t mask;
  uint8_t command;
};

// Pseudo-terminals of the benchmark's own, each between a daemon (on its slave) and a
// simulator's pseudo-terminal: one thread passes the bytes both ways and notes every frame
// the daemon writes.
class Taps {
 public:
  Taps() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) std::exit(2);
    wakeRead_ = fds[0];
    wakeWrite_ = fds[1];
  }
  ~Taps() {
    if (thread_.joinable()) {
      const char stop = 1;
      (void)!::write(wakeWrite_, &stop, 1);
      thread_.join();
    }
    for (Line& l : lines_) ClosePty(l.pty);
    ::close(wakeRead_);
    ::close(wakeWrite_);
  }
  Taps(const Taps&) = delete;
  Taps& operator=(const Taps&) = delete;

  // A line to the simulator's device; returns the slave the daemon is to open. Before Start().
  std::string Add(int simulatorFd) {
    lines_.emplace_back();
    lines_.back().pty = OpenRawPty();
    lines_.back().sim = simulatorFd;
    return lines_.back().pty.slavePath;
  }
  // The thread runs before ordinary processes where that is allowed, so that a busy machine
  // delays the daemons' frames, not the times noted for them.
  void Start() {
    thread_ = std::thread([this] { Run(); });
    sched_param p{};
    p.sched_priority = 1;
    if (pthread_setschedparam(thread_.native_handle(), SCHED_FIFO, &p) != 0)
      std::fprintf(stderr, "the taps run at normal priority (no SCHED_FIFO)\n");
  }
  // Pairs of frames of a line that came less than 140 ms apart: the link spaces them a tick
  // apart, so the first of such a pair was held up on its way (the daemon or the pty's
  // delivery waiting for a processor).
  size_t HeldUp() {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t count = 0;
    for (const Line& l : lines_)
      for (size_t i = 1; i < l.frames.size(); ++i)
        count += l.frames[i].ns - l.frames[i - 1].ns < 140000000;
    return count;
  }
  std::vector<Frame> Frames(size_t line) {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_[line].frames;
  }
  size_t Count(size_t line) {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_[line].frames.size();
  }
  // The first command frame (not a status query) of the line from frame number `from` on.
  std::optional<int64_t> FirstCommand(size_t line, size_t from) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::vector<Frame>& f = lines_[line].frames;
    for (size_t i = from; i < f.size(); ++i)
      if (f[i].command != kCmdStatusQuery) return f[i].ns;
    return std::nullopt;
  }

 private:
  struct Line {
    RawPty pty;
    int sim = -1;
    std::vector<uint8_t> pending;
    std::vector<Frame> frames;
  };

  void Run() {
    std::vector<pollfd> fds;
    for (const Line& l : lines_) {
      fds.push_back({l.pty.master, POLLIN, 0});
      fds.push_back({l.sim, POLLIN, 0});
    }
    fds.push_back({wakeRead_, POLLIN, 0});
    uint8_t buffer[512];
    for (;;) {
      // poll: the count of ready descriptors, -1 with errno.
      if (::poll(fds.data(), nfds_t(fds.size()), -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      const int64_t now = NowNs();
      if (fds.back().revents) return;
      for (size_t i = 0; i < lines_.size(); ++i) {
        Line& l = lines_[i];
        if (fds[2 * i].revents & POLLIN) {
          const ssize_t got = ::read(l.pty.master, buffer, sizeof buffer);
          if (got > 0) {
            Take(l, buffer, size_t(got), now);
            WriteAll(l.sim, buffer, size_t(got));
          }
        }
        if (fds[2 * i + 1].revents & POLLIN) {
          const ssize_t got = ::read(l.sim, buffer, sizeof buffer);
          if (got > 0) WriteAll(l.pty.master, buffer, size_t(got));
        } else if (fds[2 * i + 1].revents & (POLLHUP | POLLERR)) {
          fds[2 * i + 1].fd = -1;  // the simulator has gone
        }
      }
    }
  }
  void Take(Line& l, const uint8_t* bytes, size_t count, int64_t now) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = 0; i < count; ++i) {
      if (l.pending.empty() && bytes[i] != kFrameHeader) continue;
      l.pending.push_back(bytes[i]);
      if (l.pending.size() < size_t(kFrameSize)) continue;
      if (const auto frame = DecodeFrame(l.pending.data()))
        l.frames.push_back({now, frame->receiverId, frame->mask, frame->command});
      l.pending.clear();
    }
  }

  std::vector<Line> lines_;
  std::mutex mutex_;
  int wakeRead_ = -1, wakeWrite_ = -1;
  std::thread thread_;
};

// ----- the broker and the benchmark's MQTT clients -----

// The benchmark's MQTT client on its own network thread. It counts the discovery configs
// (non-empty messages under homeassistant/) that arrive from a mark on, each topic once, and
// keeps the messages of the topics it is told to keep.
class Client {
 public:
  explicit Client(int port) {
    mosquitto_message_callback_set(mqtt_.get(),
                                   [](mosquitto*, void* self, const mosquitto_message* msg) {
                                     static_cast<Client*>(self)->Take(msg, NowNs());
                                   });
    mosquitto_subscribe_callback_set(mqtt_.get(), [](mosquitto*, void* self, int, int, const int*) {
      auto* c = static_cast<Client*>(self);
      std::lock_guard<std::mutex> lock(c->mutex_);
      ++c->subscribed_;
      c->changed_.notify_all();
    });
    mqtt_.Connect(port, 30);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Subscribes and waits (bounded) for the broker's acknowledgement.
  bool Subscribe(const std::string& pattern) {
    std::unique_lock<std::mutex> lock(mutex_);
    const int before = subscribed_;
    for (int i = 0; i < 100 && mosquitto_subscribe(mqtt_.get(), nullptr, pattern.c_str(), 0); ++i) {
      lock.unlock();
      Sleep(20);  // not connected yet
      lock.lock();
    }
    return changed_.wait_for(lock, std::chrono::seconds(5), [&] { return subscribed_ > before; });
  }
  void Publish(const std::string& topic, const std::string& payload) {
    mqtt_.Publish(topic, payload);
  }
  // Counts configs from now on (retainedOnly: only those the broker replays as retained).
  void CountFrom(int64_t ns, bool retainedOnly = false) {
    std::lock_guard<std::mutex> lock(mutex_);
    countFrom_ = ns;
    retainedOnly_ = retainedOnly;
    seen_.clear();
    covers_ = 0;
    coversDoneNs_ = allDoneNs_ = 0;
  }
  struct Count {
    size_t configs = 0, covers = 0;
    int64_t coversDoneNs = 0, allDoneNs = 0;  // when the expected numbers were reached
  };
  // Waits (bounded) until configs and covers reach the numbers given.
  Count WaitConfigs(size_t configs, size_t covers, int timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    expectConfigs_ = configs;
    expectCovers_ = covers;
    changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                      [&] { return seen_.size() >= configs && covers_ >= covers; });
    return {seen_.size(), covers_, coversDoneNs_, allDoneNs_};
  }
  // Keeps every message on topics that start with prefix.
  void Keep(const std::string& prefix) {
    std::lock_guard<std::mutex> lock(mutex_);
    keep_.push_back(prefix);
  }
  struct Message {
    std::string payload;
    int64_t ns;
  };
  // The first kept message on topic after ns whose payload differs from `other`.
  std::optional<Message> WaitChange(const std::string& topic, int64_t afterNs,
                                    const std::string& other, int timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    std::optional<Message> found;
    changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
      for (const Message& m : kept_[topic])
        if (m.ns >= afterNs && m.payload != other) return (found = m).has_value();
      return false;
    });
    return found;
  }
  std::optional<std::string> Last(const std::string& topic) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto at = kept_.find(topic);
    if (at == kept_.end() || at->second.empty()) return std::nullopt;
    return at->second.back().payload;
  }

 private:
  void Take(const mosquitto_message* msg, int64_t now) {
    const std::string topic = msg->topic;
    std::lock_guard<std::mutex> lock(mutex_);
    if (topic.rfind("homeassistant/", 0) == 0) {
      if (msg->payloadlen <= 0 || now < countFrom_ || (retainedOnly_ && !msg->retain)) return;
      if (!seen_.insert(topic).second) return;
      if (topic.rfind("homeassistant/cover/", 0) == 0 && ++covers_ == expectCovers_)
        coversDoneNs_ = now;
      if (seen_.size() == expectConfigs_) allDoneNs_ = now;
      if (seen_.size() % 64 == 0 || seen_.size() >= expectConfigs_) changed_.notify_all();
      return;
    }
    for (const std::string& p : keep_) {
      if (topic.rfind(p, 0) != 0) continue;
      kept_[topic].push_back({PayloadOf(msg), now});
      changed_.notify_all();
      return;
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  int subscribed_ = 0;
  int64_t countFrom_ = 0;
  bool retainedOnly_ = false;
  std::unordered_set<std::string> seen_;
  size_t covers_ = 0, expectCovers_ = 0, expectConfigs_ = 0;
  int64_t coversDoneNs_ = 0, allDoneNs_ = 0;
  std::vector<std::string> keep_;
  std::map<std::string, std::vector<Message>> kept_;
  MqttSession mqtt_{nullptr, this};
};

// ----- the setting: folders, simulators, daemons -----

struct MotorAt {
  std::string name;
  int id, channel;
};

// count motors on receivers 1.., channels 1 to 16 each: r1c1, r1c2, ... r1c16, r2c1, ...
std::vector<MotorAt> Motors(int count) {
  std::vector<MotorAt> motors;
  for (int i = 0; i < count; ++i) {
    const int id = 1 + i / 16, channel = 1 + i % 16;
    std::string name = "r";  // built in place ("r" + std::string trips GCC 12's -Wrestrict)
    name += std::to_string(id);
    name += 'c';
    name += std::to_string(channel);
    motors.push_back({name, id, channel});
  }
  return motors;
}

class Site {
 public:
  explicit Site(const std::string& mosquitto) : dir_(folder_.path()) {
    broker_ = StartBroker(mosquitto, dir_, dir_ + "/mosquitto.log");
    if (broker_.child.pid <= 0) {
      std::fprintf(stderr, "no broker could be started\n");
      std::exit(1);
    }
  }
  ~Site() {
    for (Child& d : daemons_) Stop(d);
    taps_.reset();
    for (int fd : simFds_) ::close(fd);
    for (Child& s : sims_) Stop(s);
    Stop(broker_.child);
  }
  const Broker& broker() const { return broker_; }
  Taps& taps() { return *taps_; }

  // A simulator with the motors standing at 50 %, behind a tap; returns the tap's slave.
  std::string AddLine(const std::string& sim, const std::vector<MotorAt>& motors) {
    const int n = int(sims_.size());
    const std::string conf = dir_ + "/sim" + std::to_string(n) + ".conf";
    {
      std::ofstream c(conf);
      for (const MotorAt& m : motors) c << "motor " << m.id << ":" << m.channel << "@50\n";
    }
    const std::string name = "COM" + std::to_string(10 + n);
    sims_.push_back(Spawn({sim, "--name", name, "--quiet", "--config", conf}));
    const std::string line = ReadLine(sims_.back(), 10000);
    const size_t device = line.rfind(' ');
    if (line.rfind("port " + name + " ", 0) != 0 || device == std::string::npos) {
      std::fprintf(stderr, "the simulator did not start (%s)\n", line.c_str());
      std::exit(1);
    }
    simFds_.push_back(OpenRaw(line.substr(device + 1)));
    if (simFds_.back() < 0) {
      std::fprintf(stderr, "%s cannot be opened\n", line.substr(device + 1).c_str());
      std::exit(1);
    }
    if (!taps_) taps_ = std::make_unique<Taps>();
    return taps_->Add(simFds_.back());
  }
  void StartTaps() { taps_->Start(); }

  // Writes the daemon's config and starts it (its log in the folder).
  Child& StartDaemon(const std::string& ravlo, const std::string& bridgeId,
                     const std::string& device, const std::vector<MotorAt>& motors) {
    const std::string file = dir_ + "/" + bridgeId + ".yaml";
    {
      std::ofstream c(file);
      c << "broker: mqtt://127.0.0.1:" << broker_.port << "\nbridge_id: " << bridgeId
        << "\nport: " << device << "\nmotors:\n";
      for (const MotorAt& m : motors)
        c << "  - {name: " << m.name << ", id: " << m.id << ", channel: " << m.channel << "}\n";
    }
    daemons_.push_back(
        Spawn({ravlo, "bridge", "--config", file}, ToLog(dir_ + "/" + bridgeId + ".log")));
    return daemons_.back();
  }
  const std::vector<Child>& daemons() const { return daemons_; }
  const std::vector<Child>& sims() const { return sims_; }
  void ShowLog(const std::string& bridgeId) {
    std::ifstream log(dir_ + "/" + bridgeId + ".log");
    int n = 0;
    for (std::string l; std::getline(log, l) && n < 40; ++n)
      std::fprintf(stderr, "  %s\n", l.c_str());
  }

 private:
  RunFolder folder_{"scale"};
  std::string dir_;
  Broker broker_;
  std::vector<Child> sims_;
  std::vector<int> simFds_;
  std::unique_ptr<Taps> taps_;
  std::vector<Child> daemons_;
};

// ----- one daemon with 1,584 motors -----

int Big(const std::string& ravlo, const std::string& mosquitto, const std::string& sim,
        double idleSeconds, double refreshSeconds, int commands) {
  constexpr int kMotors = 99 * 16;
  const std::vector<MotorAt> motors = Motors(kMotors);
  const size_t configs = size_t(kMotors) * kConfigsPerMotor;
  Site site(mosquitto);
  const std::string device = site.AddLine(sim, motors);
  site.StartTaps();
  Client client(site.broker().port);
  client.Keep("ravlo/big/");
  if (!client.Subscribe("homeassistant/+/+/config") || !client.Subscribe("ravlo/big/+/position")) {
    std::fprintf(stderr, "big: the benchmark's client could not subscribe\n");
    return 1;
  }

  // The discovery burst: every config at the subscriber, counted from the daemon's start.
  client.CountFrom(0);
  std::fprintf(stderr, "big: the daemon with %d motors starts\n", kMotors);
  Child& daemon = site.StartDaemon(ravlo, "big", device, motors);
  const Client::Count burst = client.WaitConfigs(configs, kMotors, 60000);
  const double coversS =
      burst.coversDoneNs ? double(burst.coversDoneNs - daemon.startNs) / 1e9 : 1e9;
  const double allS = burst.allDoneNs ? double(burst.allDoneNs - daemon.startNs) / 1e9 : 1e9;
  std::fprintf(stderr,
               "big: %zu configs (%zu covers) at the subscriber; covers in %.2f s, all in %.2f s; "
               "the daemon's CPU so far %.0f ms (its loop %.0f ms)\n",
               burst.configs, burst.covers, coversS, allS, Ms(ProcCpuNs(daemon.pid)),
               Ms(MainThreadCpuNs(daemon.pid)));
  if (burst.configs < configs) {
    std::fprintf(stderr, "big: the discovery did not come whole; the daemon's log:\n");
    site.ShowLog("big");
  }
  // Retained on the broker: a client of its own that subscribes now gets them all replayed.
  size_t retained = 0;
  {
    Client late(site.broker().port);
    late.CountFrom(0, true);
    late.Subscribe("homeassistant/+/+/config");
    retained = late.WaitConfigs(configs, kMotors, 20000).configs;
  }
  std::fprintf(stderr, "big: %zu of %zu configs retained on the broker\n", retained, configs);
  Print(FigureLine("scale_discovery_1584_covers_s", coversS, "s", "< 5 from the start", coversS < 5,
                   2));
  Print(FigureLine("scale_discovery_all_7920_configs_s", allS, "s",
                   "< 5 from the start (covers and limit point buttons, all retained)",
                   allS < 5 && retained == configs, 2));

  Sleep(3000);
  const long rss = StatusKb(daemon.pid, "VmRSS"), hwm = StatusKb(daemon.pid, "VmHWM");
  std::fprintf(stderr, "big: the daemon's resident memory %ld kB, peak %ld kB\n", rss, hwm);
  Print(FigureLine("scale_bridge_1584_rss_mb", double(rss) / 1024, "MB",
                   Format("< 30 (peak %.1f MB)", double(hwm) / 1024), rss > 0 && rss < 30 * 1024,
                   1));

  // Home Assistant restarts: its status topic says online, and everything comes again.
  const int64_t burstCpu = ProcCpuNs(daemon.pid), burstLoop = MainThreadCpuNs(daemon.pid);
  const int64_t restart = NowNs();
  client.CountFrom(restart);
  client.Publish("homeassistant/status", "online");
  const Client::Count again = client.WaitConfigs(configs, kMotors, 60000);
  const double againS = again.allDoneNs ? double(again.allDoneNs - restart) / 1e9 : 1e9;
  std::fprintf(stderr,
               "big: after homeassistant/status online %zu configs again, covers in %.2f s; the "
               "daemon's CPU for it %.0f ms (its loop %.0f ms)\n",
               again.configs, again.coversDoneNs ? double(again.coversDoneNs - restart) / 1e9 : 1e9,
               Ms(ProcCpuNs(daemon.pid) - burstCpu), Ms(MainThreadCpuNs(daemon.pid) - burstLoop));
  Print(FigureLine("scale_ha_restart_all_7920_configs_s", againS, "s",
                   "< 5 from homeassistant/status online", againS < 5, 2));
  Sleep(3000);

  // Commands: each to another motor, from 50 % to 53 % (0.6 s of travel); the time from the
  // publish to the first position message that differs.
  std::vector<double> toPosition, toWire;
  int missing = 0;
  for (int k = 0; k < commands; ++k) {
    const MotorAt& m = motors[size_t((k * 397 + 11) % kMotors)];
    const std::string base = "ravlo/big/" + m.name;
    const std::string before = client.Last(base + "/position").value_or("50");
    const int goal = std::atoi(before.c_str()) > 50 ? 47 : 53;
    const size_t frames = site.taps().Count(0);
    const int64_t sent = NowNs();
    client.Publish(base + "/set_position", std::to_string(goal));
    const std::optional<Client::Message> moved =
        client.WaitChange(base + "/position", sent, before, 3000);
    if (moved)
      toPosition.push_back(Ms(moved->ns - sent));
    else
      ++missing;
    if (const auto wire = site.taps().FirstCommand(0, frames)) toWire.push_back(Ms(*wire - sent));
    std::fprintf(stderr, "big: %s to %d: %s\n", m.name.c_str(), goal,
                 moved ? Format("%.0f %% after %.1f ms", std::atof(moved->payload.c_str()),
                                Ms(moved->ns - sent))
                             .c_str()
                       : "no new position in 3 s");
    Sleep(1000 + (k * 37) % 150);  // the next one at another place in the tick
  }
  if (commands > 0) {
    // Three ticks (both copies, then the query) after the tick the command waited for; the
    // largest adds the reply's way back through the daemon and the broker.
    const double p50 = Percentile(toPosition, 50), p95 = Percentile(toPosition, 95);
    const double worst =
        toPosition.empty() ? 1e9 : *std::max_element(toPosition.begin(), toPosition.end());
    std::fprintf(stderr, "big: command to wire p50 %.1f ms, max %.1f ms\n", Percentile(toWire, 50),
                 toWire.empty() ? 0.0 : *std::max_element(toWire.begin(), toWire.end()));
    const bool all = missing == 0;
    Print(FigureLine("scale_command_to_position_ms_p50", p50, "ms", "≤ 450", all && p50 <= 450, 1));
    Print(FigureLine("scale_command_to_position_ms_p95", p95, "ms",
                     Format("≤ 450 (%.0f commands)", commands), all && p95 <= 450, 1));
    Print(FigureLine("scale_command_to_position_ms_max", worst, "ms", "≤ 450 + 10",
                     all && worst <= 460, 1));
  }

  // Nothing commanded: the idle CPU, and the round of status queries.
  Sleep(2000);
  const int64_t t0 = NowNs();
  const int64_t cpu0 = ProcCpuNs(daemon.pid), sim0 = ProcCpuNs(site.sims()[0].pid),
                broker0 = ProcCpuNs(site.broker().child.pid);
  const size_t frames0 = site.taps().Count(0);
  SleepUntilNs(t0 + int64_t(idleSeconds * 1e9));
  const int64_t t1 = NowNs();
  const double idle = CpuPercent(ProcCpuNs(daemon.pid) - cpu0, t1 - t0);
  std::fprintf(stderr, "big: over %.0f s idle: the simulator %.3f %%, the broker %.3f %%\n",
               idleSeconds, CpuPercent(ProcCpuNs(site.sims()[0].pid) - sim0, t1 - t0),
               CpuPercent(ProcCpuNs(site.broker().child.pid) - broker0, t1 - t0));
  Print(FigureLine("scale_bridge_1584_idle_cpu_percent", idle, "%",
                   Format("< 1 (over %.0f s)", idleSeconds), idle < 1, 3));

  const double round = kMotors * kTickMs;
  SleepUntilNs(t0 + int64_t(std::max(idleSeconds, refreshSeconds) * 1e9));
  const int64_t t2 = NowNs();
  std::map<std::pair<int, int>, std::vector<int64_t>> queried;
  size_t queries = 0;
  const std::vector<Frame> frames = site.taps().Frames(0);
  for (size_t i = frames0; i < frames.size(); ++i) {
    if (frames[i].command != kCmdStatusQuery) continue;
    queried[{frames[i].id, frames[i].mask}].push_back(frames[i].ns);
    ++queries;
  }
  const double windowMs = Ms(t2 - t0);
  // The tick the queries came on: from the first to the last of the window.
  int64_t first = 0, last = 0;
  for (size_t i = frames0; i < frames.size(); ++i)
    if (frames[i].command == kCmdStatusQuery) (first ? last : first) = frames[i].ns;
  const double perQueryMs = queries > 1 && last ? Ms(last - first) / double(queries - 1) : 1e9;
  // Late ticks: a frame more than 5 ms after a whole tick past the one before.
  std::vector<double> gaps;
  for (size_t i = frames0 + 1; i < frames.size(); ++i)
    gaps.push_back(Ms(frames[i].ns - frames[i - 1].ns));
  const size_t late = size_t(std::count_if(gaps.begin(), gaps.end(), [](double g) {
    return std::fmod(g, kTickMs) > 5 && std::fmod(g, kTickMs) < kTickMs - 5;
  }));
  std::fprintf(stderr,
               "big: %zu status queries in %.1f s (one per %.2f ms), %zu motors asked; %zu of "
               "%zu gaps between frames off the 150 ms grid by more than 5 ms, the longest "
               "%.1f ms\n",
               queries, windowMs / 1000, perQueryMs, queried.size(), late, gaps.size(),
               gaps.empty() ? 0.0 : *std::max_element(gaps.begin(), gaps.end()));
  if (windowMs >= round + 2000) {
    // Every gap between two queries of a motor, and the open ones at the window's ends.
    double longest = 0;
    for (const MotorAt& m : motors) {
      const std::vector<int64_t>& q = queried[{m.id, uint16_t(1u << (m.channel - 1))}];
      int64_t last = t0;
      for (int64_t ns : q) {
        longest = std::max(longest, Ms(ns - last));
        last = ns;
      }
      longest = std::max(longest, Ms(t2 - last));
    }
    Print(FigureLine("scale_refresh_standing_1584_ms", longest, "ms",
                     "≤ 1584 x 150 = 237600 (+5 wake-up)", longest <= round + 5, 1));
  } else {
    // Too short for a round: the round the queries seen would take.
    const double projected = kMotors * perQueryMs;
    Print(FigureLine("scale_refresh_round_projected_ms", projected, "ms",
                     Format("≤ 1584 x 150 = 237600 (projected from %.0f s)", windowMs / 1000),
                     projected <= round + 5, 1));
  }
  return 0;
}

// ----- many daemons on one broker -----

// The bridge_id of the fleet's daemon i: f1, f2, ... (appended, not inserted: GCC 12 at -O3
// takes "f" + std::to_string(...) for an overlapping copy).
std::string FleetId(int i) {
  std::string id = "f";
  id += std::to_string(i + 1);
  return id;
}

int Fleet(const std::string& ravlo, const std::string& mosquitto, const std::string& sim,
          int daemons, int motorsEach, int rounds) {
  const std::vector<MotorAt> motors = Motors(motorsEach);
  Site site(mosquitto);
  std::vector<std::string> devices;
  for (int i = 0; i < daemons; ++i) devices.push_back(site.AddLine(sim, motors));
  site.StartTaps();
  Client client(site.broker().port);
  client.Keep("ravlo/");
  client.Subscribe("ravlo/+/adapter");
  client.Subscribe("ravlo/+/+/set");  // each command back from the broker, for a slow one
  std::fprintf(stderr, "fleet: %d daemons with %d motors each start\n", daemons, motorsEach);
  for (int i = 0; i < daemons; ++i) site.StartDaemon(ravlo, FleetId(i), devices[size_t(i)], motors);
  for (int i = 0; i < daemons; ++i) {
    const std::string id = FleetId(i);
    if (!client.WaitChange("ravlo/" + id + "/adapter", 0, "offline", 30000)) {
      std::fprintf(stderr, "fleet: %s did not come up; its log:\n", id.c_str());
      site.ShowLog(id);
      return 1;
    }
  }
  Sleep(3000);  // discovery and first replies out of the way

  std::vector<int64_t> cpu0;
  for (const Child& d : site.daemons()) cpu0.push_back(ProcCpuNs(d.pid));
  const int64_t broker0 = ProcCpuNs(site.broker().child.pid);
  const int64_t t0 = NowNs();
  std::vector<std::vector<double>> latencies(static_cast<size_t>(daemons));
  int missing = 0;
  for (int r = 0; r < rounds; ++r) {
    const MotorAt& m = motors[size_t((r * 7) % motorsEach)];
    std::vector<size_t> before;
    std::vector<int64_t> sent;
    for (int i = 0; i < daemons; ++i) before.push_back(site.taps().Count(size_t(i)));
    for (int i = 0; i < daemons; ++i) {
      sent.push_back(NowNs());
      client.Publish("ravlo/f" + std::to_string(i + 1) + "/" + m.name + "/set",
                     r % 2 ? "OPEN" : "CLOSE");
    }
    // Both copies are out within three ticks; a little more puts the next round anywhere in a
    // tick.
    Sleep(450 + (r * 37) % 150);
    for (int i = 0; i < daemons; ++i) {
      const auto at = site.taps().FirstCommand(size_t(i), before[size_t(i)]);
      if (at) {
        latencies[size_t(i)].push_back(Ms(*at - sent[size_t(i)]));
        if (Ms(*at - sent[size_t(i)]) > 160) {
          // What the line carried meanwhile: the frames before and up to the command.
          std::string seen;
          for (const Frame& f : site.taps().Frames(size_t(i)))
            if (f.ns > sent[size_t(i)] - 400000000 && f.ns <= *at)
              seen += Format(" %+.1f", Ms(f.ns - sent[size_t(i)])) +
                      (f.command == kCmdStatusQuery ? "q" : "c");
          const auto echo = client.WaitChange(
              "ravlo/f" + std::to_string(i + 1) + "/" + m.name + "/set", sent[size_t(i)], "", 0);
          std::fprintf(stderr,
                       "fleet: f%d round %d: %.1f ms (back from the broker after %.1f ms); "
                       "frames (ms from the publish):%s\n",
                       i + 1, r, Ms(*at - sent[size_t(i)]),
                       echo ? Ms(echo->ns - sent[size_t(i)]) : -1.0, seen.c_str());
        }
      } else
        ++missing;
    }
    if ((r + 1) % 50 == 0) std::fprintf(stderr, "fleet: %d of %d rounds\n", r + 1, rounds);
  }
  const int64_t wall = NowNs() - t0;
  double worstP99 = 0, sumCpu = 0, maxCpu = 0;
  std::vector<double> all;
  for (int i = 0; i < daemons; ++i) {
    const double p99 = Percentile(latencies[size_t(i)], 99);
    const double cpu = CpuPercent(ProcCpuNs(site.daemons()[size_t(i)].pid) - cpu0[size_t(i)], wall);
    std::fprintf(stderr, "fleet: f%d p50 %.1f ms, p99 %.1f ms, CPU %.2f %%\n", i + 1,
                 Percentile(latencies[size_t(i)], 50), p99, cpu);
    worstP99 = std::max(worstP99, p99);
    sumCpu += cpu;
    maxCpu = std::max(maxCpu, cpu);
    all.insert(all.end(), latencies[size_t(i)].begin(), latencies[size_t(i)].end());
  }
  const double brokerCpu = CpuPercent(ProcCpuNs(site.broker().child.pid) - broker0, wall);
  if (missing) std::fprintf(stderr, "fleet: %d commands never reached their line\n", missing);
  double load[3] = {0, 0, 0};
  ::getloadavg(load, 3);
  std::fprintf(stderr,
               "fleet: %zu pairs of frames less than 140 ms apart (the first held up on its way); "
               "load average %.2f over the last minute\n",
               site.taps().HeldUp(), load[0]);
  const std::string tag = Format("fleet_%.0fx%.0f", daemons, motorsEach);
  Print(FigureLine(tag + "_command_to_wire_ms_p50", Percentile(all, 50), "ms",
                   "≤ 150 + 10 (all daemons)", missing == 0 && Percentile(all, 50) <= 160, 1));
  Print(FigureLine(tag + "_command_to_wire_ms_p99_worst", worstP99, "ms",
                   Format("≤ 150 + 10 (each daemon's p99, %.0f rounds)", rounds),
                   missing == 0 && worstP99 <= 160, 1));
  Report(tag + "_broker_cpu_percent", brokerCpu, "%", 2);
  Report(tag + "_daemon_cpu_percent_max", maxCpu, "%", 2);
  Report(tag + "_daemons_cpu_percent_sum", sumCpu, "%", 2);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() == 7 && a[0] == "big")
    return Big(a[1], a[2], a[3], std::atof(a[4].c_str()), std::atof(a[5].c_str()),
               std::atoi(a[6].c_str()));
  if (a.size() == 7 && a[0] == "fleet")
    return Fleet(a[1], a[2], a[3], std::atoi(a[4].c_str()), std::atoi(a[5].c_str()),
                 std::atoi(a[6].c_str()));
  std::fprintf(stderr,
               "usage: ravlo-bench-scale big RAVLO MOSQUITTO SIM IDLE_S REFRESH_S COMMANDS\n"
               "       ravlo-bench-scale fleet RAVLO MOSQUITTO SIM DAEMONS MOTORS ROUNDS\n");
  return 1;
}
