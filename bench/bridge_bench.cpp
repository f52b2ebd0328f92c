// The figures of ravlo bridge, each against a mosquitto broker of the benchmark's own on a
// loopback port:
//   wire RAVLO MOSQUITTO COUNT     publishing .../set to the first frame's last byte on the line
//   lag RAVLO MOSQUITTO SECONDS    a reply on the line to its position message at a subscriber
//   refresh RAVLO MOSQUITTO SECONDS  32 motors: the longest gap between two queries of a
//                                  standing motor, and of the one moving motor
//   idle RAVLO MOSQUITTO SIM SECONDS [BASELINE]  CPU of the bridge with 8 standing motors on the
//                                  simulator at the line's speed; with BASELINE (another ravlo)
//                                  that one's too, turn about, and the goal half of its figure
//   rss RAVLO MOSQUITTO SECONDS    resident memory at the start and the end of a run with a
//                                  command every 200 ms (bench/bridge-rss.sh; not in bench/run)
// and of its page (an http: section, no broker):
//   web-wire RAVLO COUNT           a POST of a command to the first frame's last byte on the line
//   web-lag RAVLO SECONDS          a reply on the line to its event at an /api/events client
//   web-clients RAVLO SECONDS      50 clients on /api/events, a motor moving: the daemon's CPU
//                                  and the growth of its resident memory
// Each prints "name value unit  goal  met|not met". The line's far end is played here on a
// pseudo-terminal (except for idle), answering every status query at once.
#include <arpa/inet.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "bench/bench_util.h"
#include "bench/mqtt_session.h"
#include "codec/command_frame.h"
#include "codec/status_reply.h"

namespace {

using namespace ravlo;
using namespace ravlo::bench;

// A broker (or, without one, the page on a loopback port), a port table with COM5, a bridge
// config; everything removed at the end.
class Setup {
 public:
  Setup(const std::string& mosquitto, int motors) {
    char pattern[] = "/tmp/ravlo-bench-bridge-XXXXXX";
    if (!::mkdtemp(pattern)) std::exit(1);
    dir_ = pattern;
    std::filesystem::create_directory(dir_ + "/ports");
    ::setenv("RAVLO_PORTS_DIR", (dir_ + "/ports").c_str(), 1);
    if (mosquitto.empty()) {
      port_ = FreePort();
      std::ofstream config(dir_ + "/bridge.yaml");
      config << "http:\n  listen: 127.0.0.1:" << port_ << "\nport: COM5\nmotors:\n";
      for (int i = 1; i <= motors; ++i)
        config << "  - {name: m" << i << ", id: " << i << ", channel: 1}\n";
      return;
    }
    broker_ = StartBroker(mosquitto, dir_, "");
    port_ = broker_.port;
    if (broker_.child.pid <= 0) {
      std::fprintf(stderr, "no broker could be started\n");
      std::exit(1);
    }
    std::ofstream config(dir_ + "/bridge.yaml");
    config << "broker: mqtt://127.0.0.1:" << port_ << "\nbridge_id: bench\nport: COM5\nmotors:\n";
    for (int i = 1; i <= motors; ++i)
      config << "  - {name: m" << i << ", id: " << i << ", channel: 1}\n";
  }
  ~Setup() {
    if (bridge_.pid > 0) Stop(bridge_);
    Stop(broker_.child);
    std::filesystem::remove_all(dir_);
  }
  void PublishCom5(const std::string& device) {
    std::filesystem::create_symlink(device, dir_ + "/ports/COM5");
  }
  Child& StartBridge(const std::string& ravlo) {
    bridge_ = Spawn({ravlo, "bridge", "--config", dir_ + "/bridge.yaml"});
    return bridge_;
  }
  int port() const { return port_; }

 private:
  std::string dir_;
  int port_ = 0;
  Broker broker_;
  Child bridge_;
};

// The benchmark's own MQTT client on its own network thread.
class Client {
 public:
  explicit Client(int port) {
    mosquitto_message_callback_set(mqtt_.get(),
                                   [](mosquitto*, void* self, const mosquitto_message* msg) {
                                     auto* c = static_cast<Client*>(self);
                                     std::lock_guard<std::mutex> lock(c->mutex_);
                                     c->messages_.push_back({msg->topic, PayloadOf(msg), NowNs()});
                                   });
    mqtt_.Connect(port, 30);
  }
  void Subscribe(const std::string& topic) {
    mosquitto_subscribe(mqtt_.get(), nullptr, topic.c_str(), 0);
  }
  void Publish(const std::string& topic, const std::string& payload) {
    mqtt_.Publish(topic, payload);
  }
  struct Message {
    std::string topic, payload;
    int64_t ns;
  };
  std::vector<Message> Messages() {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
  }
  bool WaitFor(const std::string& topic, int timeoutMs) {
    for (int64_t end = NowNs() + int64_t(timeoutMs) * 1000000; NowNs() < end;) {
      for (const Message& m : Messages())
        if (m.topic == topic) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  std::mutex mutex_;
  std::vector<Message> messages_;
  MqttSession mqtt_{nullptr, this};
};

std::string Goal(const char* format, double value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// Sends count commands (send(i); false when one was refused) and prints the p50 and p99 of
// the time from the sending to the first frame's last byte on the line.
void WireFigures(const std::string& name, QueryResponder& far, int count,
                 const std::function<bool(int)>& send) {
  std::vector<double> latencies;
  for (int i = 0; i < count; ++i) {
    const size_t before = far.CommandTimes().size();
    const int64_t sent = NowNs();
    if (!send(i)) continue;
    // Both copies are out within three ticks; a little more puts the next one anywhere in a tick.
    std::this_thread::sleep_for(std::chrono::milliseconds(450 + (i * 37) % 150));
    const std::vector<int64_t> times = far.CommandTimes();
    if (times.size() > before) latencies.push_back(Ms(times[before] - sent));
  }
  const double p50 = Percentile(latencies, 50), p99 = Percentile(latencies, 99);
  std::fprintf(stderr, "%s: %zu of %d commands reached the line\n", name.c_str(), latencies.size(),
               count);
  const bool all = latencies.size() == size_t(count);
  std::printf("%s\n",
              FigureLine(name + "_p50", p50, "ms", "≤ 150 + 10", all && p50 <= 160, 1).c_str());
  std::printf("%s\n",
              FigureLine(name + "_p99", p99, "ms", "≤ 150 + 10", all && p99 <= 160, 1).c_str());
}

int Wire(const std::string& ravlo, const std::string& mosquitto, int count) {
  Setup setup(mosquitto, 1);
  RawPty pty = OpenRawPty();
  setup.PublishCom5(pty.slavePath);
  QueryResponder far(pty.master, QueryResponder::Moving::AdvancingPosition);
  setup.StartBridge(ravlo);
  Client client(setup.port());
  client.Subscribe("ravlo/bench/m1/position");
  if (!client.WaitFor("ravlo/bench/m1/position", 10000)) {
    std::fprintf(stderr, "wire: the bridge did not come up\n");
    return 1;
  }
  WireFigures("mqtt_command_to_wire_ms", far, count, [&](int i) {
    client.Publish("ravlo/bench/m1/set", i % 2 ? "OPEN" : "CLOSE");
    return true;
  });
  ClosePty(pty);
  return 0;
}

int Lag(const std::string& ravlo, const std::string& mosquitto, double seconds) {
  Setup setup(mosquitto, 1);
  RawPty pty = OpenRawPty();
  setup.PublishCom5(pty.slavePath);
  QueryResponder far(pty.master, QueryResponder::Moving::AdvancingPosition);
  far.SetMoving(1);
  setup.StartBridge(ravlo);
  Client client(setup.port());
  client.Subscribe("ravlo/bench/m1/position");
  std::this_thread::sleep_for(std::chrono::milliseconds(int64_t(seconds * 1000)));
  const std::map<int, int64_t> replies = far.ReplyTimes();
  std::vector<double> lags;
  for (const Client::Message& m : client.Messages()) {
    const auto r = replies.find(std::atoi(m.payload.c_str()));
    if (r != replies.end() && m.ns >= r->second && m.ns - r->second < 1000000000)
      lags.push_back(Ms(m.ns - r->second));
  }
  const double p99 = Percentile(lags, 99);
  std::fprintf(stderr, "lag: %zu position messages, p50 %.2f ms\n", lags.size(),
               Percentile(lags, 50));
  std::printf("%s\n", FigureLine("mqtt_position_lag_ms_p99", p99, "ms", "< 20",
                                 lags.size() >= 10 && p99 < 20, 2)
                          .c_str());
  ClosePty(pty);
  return 0;
}

double LongestGap(const std::vector<int64_t>& times) {
  double longest = 0;
  for (size_t i = 1; i < times.size(); ++i)
    longest = std::max(longest, Ms(times[i] - times[i - 1]));
  return times.size() < 2 ? 1e9 : longest;
}

int Refresh(const std::string& ravlo, const std::string& mosquitto, double seconds) {
  Setup setup(mosquitto, 32);
  RawPty pty = OpenRawPty();
  setup.PublishCom5(pty.slavePath);
  QueryResponder far(pty.master, QueryResponder::Moving::AdvancingPosition);
  setup.StartBridge(ravlo);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  far.TakeQueries();
  std::this_thread::sleep_for(std::chrono::milliseconds(int64_t(seconds * 1000)));
  double standing = 0;
  auto queries = far.TakeQueries();
  for (uint8_t id = 1; id <= 32; ++id) standing = std::max(standing, LongestGap(queries[id]));
  far.SetMoving(7);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  far.TakeQueries();
  std::this_thread::sleep_for(std::chrono::milliseconds(int64_t(seconds * 1000)));
  const double moving = LongestGap(far.TakeQueries()[7]);
  std::printf("%s\n", FigureLine("mqtt_refresh_standing_32_ms", standing, "ms",
                                 "≤ 32 x 150 = 4800 (+5 wake-up)", standing <= 4805, 1)
                          .c_str());
  std::printf("%s\n", FigureLine("mqtt_refresh_moving_32_ms", moving, "ms", "≤ 450 (+5 wake-up)",
                                 moving <= 455, 1)
                          .c_str());
  ClosePty(pty);
  return 0;
}

// The bridge's CPU, in percent of one processor, with 8 standing motors on the simulator at the
// line's speed over seconds; a negative figure when it could not be measured.
double IdlePercent(const std::string& ravlo, const std::string& mosquitto, const std::string& sim,
                   double seconds) {
  Setup setup(mosquitto, 8);
  // Replies as the transmitter's 2400 bit/s line brings them: about 75 ms after each query,
  // a byte at a time.
  std::vector<std::string> args = {sim, "--name", "COM5", "--quiet", "--line-speed"};
  for (int i = 1; i <= 8; ++i)
    args.insert(args.end(), {"--motor", std::to_string(i) + ":1@" + std::to_string(i * 10)});
  Child simulator = Spawn(args);
  if (ReadLine(simulator, 5000).rfind("port COM5", 0) != 0) {
    std::fprintf(stderr, "idle: the simulator did not start\n");
    Stop(simulator);
    return -1;
  }
  Child& bridge = setup.StartBridge(ravlo);
  Client client(setup.port());
  client.Subscribe("ravlo/bench/m8/position");
  client.WaitFor("ravlo/bench/m8/position", 10000);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const int64_t cpu0 = ThreadsRunNs(bridge.pid);
  const int64_t t0 = NowNs();
  std::this_thread::sleep_for(std::chrono::milliseconds(int64_t(seconds * 1000)));
  const double percent = 100.0 * double(ThreadsRunNs(bridge.pid) - cpu0) / double(NowNs() - t0);
  Stop(simulator);
  return percent;
}

// With a baseline (the same bridge as built before a change), both are measured in this run,
// turn about, and the figure's goal is at most half the baseline's as well.
int Idle(const std::string& ravlo, const std::string& mosquitto, const std::string& sim,
         double seconds, const std::string& baseline) {
  if (baseline.empty()) {
    const double percent = IdlePercent(ravlo, mosquitto, sim, seconds);
    if (percent < 0) return 1;
    std::printf("%s\n",
                FigureLine("mqtt_bridge_idle_cpu_percent", percent, "%", "< 0.5", percent < 0.5, 3)
                    .c_str());
    return 0;
  }
  double now = 0, before = 0;
  for (int turn = 0; turn < 2; ++turn) {
    const double b = IdlePercent(baseline, mosquitto, sim, seconds / 2);
    const double n = IdlePercent(ravlo, mosquitto, sim, seconds / 2);
    if (b < 0 || n < 0) return 1;
    before += b / 2;
    now += n / 2;
  }
  std::printf("%s\n", FigureLine("mqtt_bridge_idle_cpu_baseline_percent", before, "%",
                                 "reported (" + baseline + ")", true, 3)
                          .c_str());
  std::printf("%s\n", FigureLine("mqtt_bridge_idle_cpu_percent", now, "%",
                                 Goal("< 0.5 and ≤ half the baseline's %.3f", before),
                                 now < 0.5 && now <= before / 2, 3)
                          .c_str());
  return 0;
}

int Rss(const std::string& ravlo, const std::string& mosquitto, double seconds) {
  Setup setup(mosquitto, 8);
  RawPty pty = OpenRawPty();
  setup.PublishCom5(pty.slavePath);
  QueryResponder far(pty.master, QueryResponder::Moving::AdvancingPosition);
  Child& bridge = setup.StartBridge(ravlo);
  Client client(setup.port());
  std::this_thread::sleep_for(std::chrono::seconds(5));
  const long start = StatusKb(bridge.pid, "VmRSS");
  const int64_t end = NowNs() + int64_t(seconds * 1e9);
  for (int i = 0; NowNs() < end; ++i) {
    client.Publish("ravlo/bench/m" + std::to_string(1 + i % 8) + "/set_position",
                   std::to_string(i % 101));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  const long last = StatusKb(bridge.pid, "VmRSS");
  std::printf("%s\n",
              FigureLine("mqtt_bridge_rss_growth_kb", double(last - start), "kB",
                         Goal("< 1024 (start %.0f kB)", double(start)), last - start < 1024, 0)
                  .c_str());
  ClosePty(pty);
  return 0;
}

// ----- the page -----

// A client of /api/events read straight from its socket: the time each event's last byte came.
class EventClient {
 public:
  explicit EventClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    const std::string request = "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
          ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size());
  }
  ~EventClient() { ::close(fd_); }
  int fd() const { return fd_; }
  bool ok() const { return ok_; }
  // Reads what is there; each complete "data:" line with the time it came.
  void Take(int64_t now, std::vector<std::pair<std::string, int64_t>>* events) {
    char buffer[8192];
    const ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n <= 0) {
      ok_ = false;
      return;
    }
    if (!events) return;
    pending_.append(buffer, size_t(n));
    for (size_t end; (end = pending_.find('\n')) != std::string::npos; pending_.erase(0, end + 1))
      if (pending_.rfind("data: ", 0) == 0) events->push_back({pending_.substr(6, end - 6), now});
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::string pending_;
};

bool PageUp(int port) {
  for (int i = 0; i < 250; ++i) {
    httplib::Client c("127.0.0.1", port);
    if (auto r = c.Get("/api/motors");
        r && r->status == 200 && r->body.find("\"replying\":true") != std::string::npos)
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
  }
  return false;
}

// The page alone (one motor, no broker) with the far end of its line on a pseudo-terminal.
struct PageRun {
  Setup setup{"", 1};
  RawPty pty = OpenRawPty();
  std::unique_ptr<QueryResponder> far;
  Child* bridge = nullptr;
  explicit PageRun(const std::string& ravlo) {
    setup.PublishCom5(pty.slavePath);
    far = std::make_unique<QueryResponder>(pty.master, QueryResponder::Moving::AdvancingPosition);
    bridge = &setup.StartBridge(ravlo);
  }
  ~PageRun() {
    far.reset();
    ClosePty(pty);
  }
  // Whether the page answers with the motor available (said on stderr when not).
  bool Up(const char* figure) {
    if (PageUp(setup.port())) return true;
    std::fprintf(stderr, "%s: the page did not come up\n", figure);
    return false;
  }
  int port() const { return setup.port(); }
};

int WebWire(const std::string& ravlo, int count) {
  PageRun run(ravlo);
  if (!run.Up("web-wire")) return 1;
  httplib::Client client("127.0.0.1", run.port());
  client.set_keep_alive(true);
  client.set_tcp_nodelay(true);  // as browsers do
  WireFigures("web_command_to_wire_ms", *run.far, count, [&](int i) {
    const auto r =
        client.Post("/api/motors/m1/command",
                    i % 2 ? R"({"action":"open"})" : R"({"action":"close"})", "application/json");
    return r && r->status == 202;
  });
  return 0;
}

int WebLag(const std::string& ravlo, double seconds) {
  PageRun run(ravlo);
  if (!run.Up("web-lag")) return 1;
  EventClient client(run.port());
  run.far->SetMoving(1);
  std::vector<std::pair<std::string, int64_t>> events;
  for (const int64_t end = NowNs() + int64_t(seconds * 1e9); NowNs() < end && client.ok();) {
    pollfd p{client.fd(), POLLIN, 0};
    if (::poll(&p, 1, 100) == 1) client.Take(NowNs(), &events);
  }
  const std::map<int, int64_t> replies = run.far->ReplyTimes();
  std::vector<double> lags;
  for (const auto& [json, ns] : events) {
    const size_t at = json.find("\"position\":");
    if (at == std::string::npos) continue;
    const auto r = replies.find(std::atoi(json.c_str() + at + 11));
    if (r != replies.end() && ns >= r->second && ns - r->second < 1000000000)
      lags.push_back(Ms(ns - r->second));
  }
  const double p99 = Percentile(lags, 99);
  std::fprintf(stderr, "web-lag: %zu position events, p50 %.2f ms\n", lags.size(),
               Percentile(lags, 50));
  std::printf("%s\n", FigureLine("web_event_lag_ms_p99", p99, "ms", "< 20",
                                 lags.size() >= 10 && p99 < 20, 2)
                          .c_str());
  return 0;
}

int WebClients(const std::string& ravlo, double seconds) {
  constexpr int kClients = 50;
  PageRun run(ravlo);
  if (!run.Up("web-clients")) return 1;
  const pid_t bridge = run.bridge->pid;
  std::vector<std::unique_ptr<EventClient>> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(std::make_unique<EventClient>(run.port()));
  run.far->SetMoving(1);
  // The clients read on this thread, everything they get thrown away.
  auto pump = [&](int64_t until) {
    std::vector<pollfd> fds;
    for (const auto& c : clients) fds.push_back({c->fd(), POLLIN, 0});
    while (NowNs() < until) {
      if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
      for (size_t i = 0; i < fds.size(); ++i)
        if (fds[i].revents & POLLIN) clients[i]->Take(0, nullptr);
    }
  };
  pump(NowNs() + 3000000000);  // everybody connected and the motor running
  const long rss0 = StatusKb(bridge, "VmRSS");
  const int64_t cpu0 = ProcCpuNs(bridge);
  const int64_t t0 = NowNs();
  pump(t0 + int64_t(seconds * 1e9));
  const double percent = 100.0 * double(ProcCpuNs(bridge) - cpu0) / double(NowNs() - t0);
  const long rss1 = StatusKb(bridge, "VmRSS");
  int connected = 0;
  for (const auto& c : clients) connected += c->ok();
  std::fprintf(stderr, "web-clients: %d of %d clients still connected\n", connected, kClients);
  std::printf("%s\n", FigureLine("web_50_clients_cpu_percent", percent, "%", "< 2",
                                 connected == kClients && percent < 2, 2)
                          .c_str());
  std::printf("%s\n",
              FigureLine("web_50_clients_rss_growth_kb", double(rss1 - rss0), "kB",
                         Goal("< 2048 (start %.0f kB)", double(rss0)), rss1 - rss0 < 2048, 0)
                  .c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() == 4 && a[0] == "wire") return Wire(a[1], a[2], std::atoi(a[3].c_str()));
  if (a.size() == 4 && a[0] == "lag") return Lag(a[1], a[2], std::atof(a[3].c_str()));
  if (a.size() == 4 && a[0] == "refresh") return Refresh(a[1], a[2], std::atof(a[3].c_str()));
  if ((a.size() == 5 || a.size() == 6) && a[0] == "idle")
    return Idle(a[1], a[2], a[3], std::atof(a[4].c_str()), a.size() == 6 ? a[5] : "");
  if (a.size() == 4 && a[0] == "rss") return Rss(a[1], a[2], std::atof(a[3].c_str()));
  if (a.size() == 3 && a[0] == "web-wire") return WebWire(a[1], std::atoi(a[2].c_str()));
  if (a.size() == 3 && a[0] == "web-lag") return WebLag(a[1], std::atof(a[2].c_str()));
  if (a.size() == 3 && a[0] == "web-clients") return WebClients(a[1], std::atof(a[2].c_str()));
  std::fprintf(stderr,
               "usage: ravlo-bench-bridge wire|lag|refresh|rss RAVLO MOSQUITTO N | idle RAVLO "
               "MOSQUITTO SIM SECONDS [BASELINE_RAVLO]\n"
               "       ravlo-bench-bridge web-wire|web-lag|web-clients RAVLO N\n");
  return 1;
}
