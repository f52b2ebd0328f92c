// The chaos soak of ravlo bridge (bench/chaos.sh runs it; neither bench/run by default nor CI):
//   ravlo-bench-chaos RAVLO SIM MOSQUITTO SECONDS SCALE LOGDIR
// The daemon runs with MQTT (a mosquitto of its own on a free loopback port), the page and the
// control socket, against ravlo-sim with 4 motors: m5 (5:1), m6 (6:1), m7 (7:1) and m12 (12:9,
// invert: true). For SECONDS it is kept busy and disturbed:
//   commands   3 a second, one slot every 333 ms: slot k goes to motor k % 4 from source k % 3
//              (MQTT .../set or set_position, POST /api/motors/<m>/command, a socket line), the
//              motor's n-th command being open, close, stop, position (n % 4); so every source
//              sends 1 a second and every motor hears one command every 1.33 s, after the two
//              copies of its previous one have gone (two 150 ms ticks), and two commands in a
//              row for a motor never make the same frame
//   the broker SIGKILLed every 120 s / SCALE and started again on its port 5 s / SCALE later
//   the line   unplugged every 180 s / SCALE and plugged in again 10 s / SCALE later (simulator
//              commands unplug and replug)
//   silence    one receiver silent (the simulator's 'silent ID:CH on') for 60 s / SCALE once
//              every 360 s / SCALE, m5, m6, m7 and m12 in turn
//   the page   50 /api/events clients held open (each reconnects a second after it loses its
//              stream, as a browser does; the reconnects are counted)
// (SCALE 1 is the real pace; SCALE 5 puts 30 minutes' worth of faults into 6; never less than
// 1 s for the broker's and 2 s for the line's absence.) No fault starts in the last 20 s.
//
// Every command is recorded (LOGDIR/commands.tsv) with its source, the time it was sent and
// its fate: accepted (page 202, socket {"queued":true}, and for MQTT the daemon's
// "<motor>: <command> from <topic>" log line), refused with a reason (a page answer with
// "error", a socket {"error":...} line, a "dropped ..." or "ignored ..." log line, or a
// publish that libmosquitto refused for want of a broker), lost with the broker (MQTT, sent
// between a SIGKILL and the daemon's "connected to the broker" on the restarted one, plus
// 100 ms for its subscriptions: nobody was subscribed), or refused without a reason (anything else:
// no answer, an error without text, an MQTT command the daemon never mentions while it was on the
// broker).
//
// Matching commands to frames: the simulator logs every frame it hears (LOGDIR/sim.log), a
// command frame as "receiver 5, channels 1: Up" and, when it repeats the frame before it,
// "... (again)"; status queries do not count. The driver stamps each line as it arrives (the
// simulator flushes every line). Per motor, a frame belongs to the latest command sent to
// that motor before the frame came whose frame it is (Up/Down/Stop/go to N %, Up and Down
// swapped for m12), looking back at most 3 commands: consecutive commands of a motor differ,
// and a command's frame can only come after it was sent, so the match is exact even when a
// copy comes late. A frame that matches none, or a third copy, is an unasked frame, and so is
// a frame matched to a command that was not accepted. A command accepted while the line was
// open must have exactly two frames; one sent within 1 s of an unplug (its copies may still
// be waiting, or the daemon has not seen the line go yet) is counted apart.
//
// Availability: each unplug, replug and silence change (stamped by the simulator's log line)
// to the first message that tells it: the retained adapter topic (unplug, replug) or every
// motor's availability topic (silence), and at every /api/events client connected through
// the span, the adapter event (unplug, replug) or each motor's "replying" (silence). A change
// not told before the next change counts with the whole span. The daemon's resident memory
// and open descriptors are taken at the first quiet moment after minute 2 (no fault for 5 s,
// line open, bridge on the broker) and at the end (least of 5 looks 50 ms apart).
//
// Prints "name value unit  goal  met|not met"; the details go to stderr and LOGDIR.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "bench/bench_util.h"
#include "bench/mqtt_session.h"

namespace {

using namespace ravlo::bench;
namespace fs = std::filesystem;
namespace process = ravlo::process;

constexpr int64_t kMs = 1000000;
constexpr int64_t kS = 1000000000;
constexpr int kClients = 50;
constexpr const char* kRoot = "ravlo/chaos";

std::atomic<bool> gStop{false};
std::atomic<int64_t> gT0{0};  // the start of the chaos; before it, the program's start

double Rel(int64_t ns) {
  return double(ns - gT0.load()) / 1e9;
}

struct Motor {
  const char* name;
  int id;
  int channel;
  bool invert;
  int start;  // percent
};
constexpr Motor kMotors[] = {{"m5", 5, 1, false, 20},
                             {"m6", 6, 1, false, 40},
                             {"m7", 7, 1, false, 60},
                             {"m12", 12, 9, true, 80}};
constexpr int kMotorCount = 4;

enum class Source { Mqtt, Page, Socket };
enum class Act { Open, Close, Stop, Position };
enum class Fate { Pending, Accepted, Refused, Lost, Unreasoned };

const char* SourceName(Source s) {
  return s == Source::Mqtt ? "mqtt" : s == Source::Page ? "page" : "socket";
}
const char* FateName(Fate f) {
  switch (f) {
    case Fate::Pending:
      return "pending";
    case Fate::Accepted:
      return "accepted";
    case Fate::Refused:
      return "refused";
    case Fate::Lost:
      return "lost-with-broker";
    case Fate::Unreasoned:
      return "refused-without-reason";
  }
  return "?";
}

struct Cmd {
  int k = 0;
  Source source = Source::Mqtt;
  int motor = 0;
  Act act = Act::Open;
  int value = 0;
  int64_t dueNs = 0;
  int64_t sentNs = 0;  // 0: not sent yet
  int64_t answerNs = 0;
  Fate fate = Fate::Pending;
  std::string answer;  // the answer, log line or reason
  int frames = 0;
  int lateFrames = 0;  // frames that came after the motor's next command was sent
  bool cut = false;    // sent within 1 s of an unplug

  std::string Text() const {  // as the daemon logs it
    switch (act) {
      case Act::Open:
        return "open";
      case Act::Close:
        return "close";
      case Act::Stop:
        return "stop";
      case Act::Position:
        return "position " + std::to_string(value);
    }
    return "";
  }
  std::string Topic() const {
    return std::string(kRoot) + "/" + kMotors[motor].name +
           (act == Act::Position ? "/set_position" : "/set");
  }
  std::string Payload() const {
    switch (act) {
      case Act::Open:
        return "OPEN";
      case Act::Close:
        return "CLOSE";
      case Act::Stop:
        return "STOP";
      case Act::Position:
        return std::to_string(value);
    }
    return "";
  }
  std::string Json() const {
    std::string j =
        "{\"action\":\"" + std::string(act == Act::Position ? "position" : Text()) + "\"";
    if (source == Source::Socket) j += ",\"motor\":\"" + std::string(kMotors[motor].name) + "\"";
    if (act == Act::Position) j += ",\"value\":" + std::to_string(value);
    return j + "}";
  }
  // The words the simulator logs for its frame.
  std::string Words() const {
    const bool inv = kMotors[motor].invert;
    switch (act) {
      case Act::Open:
        return inv ? "Down" : "Up";
      case Act::Close:
        return inv ? "Up" : "Down";
      case Act::Stop:
        return "Stop";
      case Act::Position:
        return "go to " + std::to_string(value) + " %";
    }
    return "";
  }
};

// ----- the child processes' lines -----

// The lines a child writes, each with the time it came, also written to a file.
class Lines {
 public:
  struct Line {
    int64_t ns;
    std::string text;
  };
  Lines(int fd, const std::string& tee) : fd_(fd), tee_(std::fopen(tee.c_str(), "w")) {
    thread_ = std::thread([this] { Run(); });
  }
  ~Lines() {
    stop_ = true;
    thread_.join();
    if (fd_ >= 0) ::close(fd_);
    if (tee_) std::fclose(tee_);
  }
  std::vector<Line> All() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  size_t Size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_.size();
  }
  // The index of the first line from `from` on that matches, once it has come within
  // timeoutMs.
  std::optional<size_t> WaitFor(size_t from, const std::function<bool(const std::string&)>& match,
                                int timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      for (size_t i = from; i < lines_.size(); ++i)
        if (match(lines_[i].text)) return i;
      from = lines_.size();
      if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
        for (size_t i = from; i < lines_.size(); ++i)
          if (match(lines_[i].text)) return i;
        return std::nullopt;
      }
    }
  }

 private:
  void Run() {
    std::string pending;
    char buffer[4096];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        break;  // the child closed its end
      }
      const int64_t now = NowNs();
      pending.append(buffer, size_t(n));
      std::vector<Line> got;
      for (size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1))
        got.push_back({now, pending.substr(0, end)});
      if (got.empty()) continue;
      if (tee_) {
        for (const Line& l : got) std::fprintf(tee_, "%10.3f  %s\n", Rel(l.ns), l.text.c_str());
        std::fflush(tee_);
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        for (Line& l : got) lines_.push_back(std::move(l));
      }
      changed_.notify_all();
    }
  }
  int fd_;
  FILE* tee_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Line> lines_;
  std::thread thread_;
};

// ----- the driver's MQTT client -----

class Mqtt {
 public:
  struct Message {
    int64_t ns;
    std::string topic, payload;
  };
  explicit Mqtt(int port) {
    mosquitto* m = mqtt_.get();
    mosquitto_reconnect_delay_set(m, 1, 1, false);
    mosquitto_connect_callback_set(m, [](mosquitto* m, void* self, int rc) {
      (void)self;
      if (rc != 0) return;
      // The broker forgets everything when it is killed: subscribe on every connection.
      for (const std::string& t :
           {std::string(kRoot) + "/availability", std::string(kRoot) + "/adapter",
            std::string(kRoot) + "/+/availability"})
        mosquitto_subscribe(m, nullptr, t.c_str(), 1);
    });
    mosquitto_message_callback_set(m, [](mosquitto*, void* self, const mosquitto_message* msg) {
      auto* c = static_cast<Mqtt*>(self);
      std::lock_guard<std::mutex> lock(c->mutex_);
      c->messages_.push_back({NowNs(), msg->topic, PayloadOf(msg)});
    });
    mqtt_.Connect(port, 10);
  }
  int Publish(const std::string& topic, const std::string& payload) {
    return mqtt_.Publish(topic, payload);
  }
  std::vector<Message> Messages() {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
  }
  // The time the bridge said "online" at or after ns, if it has.
  std::optional<int64_t> OnlineAfter(int64_t ns) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Message& m : messages_)
      if (m.ns >= ns && m.topic == std::string(kRoot) + "/availability" && m.payload == "online")
        return m.ns;
    return std::nullopt;
  }

 private:
  std::mutex mutex_;
  std::vector<Message> messages_;
  MqttSession mqtt_{"ravlo-chaos-driver", this, true};
};

// ----- the /api/events clients -----

class EventClients {
 public:
  struct Event {
    int64_t ns;
    int8_t motor;  // -1: the adapter
    bool on;       // online / available
  };
  struct Client {
    int fd = -1;
    bool header = false;
    std::string buffer;
    int64_t since = 0;    // connected since
    int64_t retryAt = 0;  // when lost: the next try
    int64_t lastEvent = 0;
    size_t events = 0;
    int reconnects = 0;  // streams lost after they had been open
    int refusals = 0;    // tries that did not give a stream
    std::vector<Event> told;
    std::vector<std::pair<int64_t, int64_t>> spans;  // closed spans of connection
  };

  explicit EventClients(int port) : port_(port), clients_(kClients) {
    for (Client& c : clients_) Connect(c, NowNs());
    thread_ = std::thread([this] { Run(); });
  }
  ~EventClients() { Stop(); }
  void Stop() {
    if (stop_.exchange(true)) return;
    thread_.join();
    const int64_t now = NowNs();
    for (Client& c : clients_)
      if (c.fd >= 0) {
        c.spans.push_back({c.since, now});
        ::close(c.fd);
        c.fd = -1;
      }
  }
  // Clients with a stream now whose last event came after ns.
  int Alive(int64_t ns) {
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    for (const Client& c : clients_) n += c.fd >= 0 && c.header && c.lastEvent >= ns;
    return n;
  }
  int Connected() {
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    for (const Client& c : clients_) n += c.fd >= 0 && c.header;
    return n;
  }
  // After Stop().
  const std::vector<Client>& clients() const { return clients_; }

 private:
  void Connect(Client& c, int64_t now) {
    c.fd = ConnectTcp(port_);
    c.header = false;
    c.buffer.clear();
    c.since = now;
    if (c.fd < 0) {
      ++c.refusals;
      c.retryAt = now + kS;
      return;
    }
    const std::string request =
        "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n";
    if (::send(c.fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size()))
      Lose(c, now);
  }
  void Lose(Client& c, int64_t now) {
    if (c.header) {
      ++c.reconnects;
      c.spans.push_back({c.since, now});
    } else {
      ++c.refusals;
    }
    ::close(c.fd);
    c.fd = -1;
    c.header = false;
    c.retryAt = now + kS;  // as a browser's EventSource does
  }
  void Take(Client& c, int64_t now) {
    char buffer[16384];
    const ssize_t n = ::read(c.fd, buffer, sizeof buffer);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) return;
      Lose(c, now);
      return;
    }
    c.buffer.append(buffer, size_t(n));
    if (!c.header) {
      const size_t end = c.buffer.find("\r\n\r\n");
      if (end == std::string::npos) return;
      if (c.buffer.rfind("HTTP/1.1 200", 0) != 0) {
        Lose(c, now);
        return;
      }
      c.header = true;
      c.buffer.erase(0, end + 4);
    }
    for (size_t end; (end = c.buffer.find('\n')) != std::string::npos; c.buffer.erase(0, end + 1)) {
      if (c.buffer.rfind("data: ", 0) != 0) continue;
      const std::string json = c.buffer.substr(6, end - 6);
      ++c.events;
      c.lastEvent = now;
      if (json.find("\"type\":\"adapter\"") != std::string::npos) {
        c.told.push_back({now, -1, json.find("\"adapter\":\"online\"") != std::string::npos});
        continue;
      }
      for (int m = 0; m < kMotorCount; ++m) {
        if (json.find("\"name\":\"" + std::string(kMotors[m].name) + "\"") == std::string::npos)
          continue;
        c.told.push_back({now, int8_t(m), json.find("\"replying\":true") != std::string::npos});
        break;
      }
    }
  }
  void Run() {
    std::vector<pollfd> fds(clients_.size());
    while (!stop_) {
      const int64_t now = NowNs();
      {
        std::lock_guard<std::mutex> lock(mutex_);
        for (Client& c : clients_)
          if (c.fd < 0 && now >= c.retryAt) Connect(c, now);
        for (size_t i = 0; i < clients_.size(); ++i) fds[i] = {clients_[i].fd, POLLIN, 0};
      }
      if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
      const int64_t at = NowNs();
      std::lock_guard<std::mutex> lock(mutex_);
      for (size_t i = 0; i < clients_.size(); ++i)
        if (clients_[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
          Take(clients_[i], at);
    }
  }

  int port_;
  std::vector<Client> clients_;
  std::mutex mutex_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// ----- the command senders -----

class Commands {
 public:
  Cmd& Add(Cmd c) {
    std::lock_guard<std::mutex> lock(mutex_);
    all_.push_back(std::move(c));
    return all_.back();
  }
  template <class F>
  void With(size_t index, F f) {
    std::lock_guard<std::mutex> lock(mutex_);
    f(all_[index]);
  }
  std::deque<Cmd>& all() { return all_; }  // once the senders are done

 private:
  std::mutex mutex_;
  std::deque<Cmd> all_;
};

// A thread that sends the commands handed to it, one after the other.
class Sender {
 public:
  explicit Sender(std::function<void(size_t)> send) : send_(std::move(send)) {
    thread_ = std::thread([this] { Run(); });
  }
  ~Sender() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  void Hand(size_t index) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      queue_.push_back(index);
    }
    changed_.notify_all();
  }

 private:
  void Run() {
    for (;;) {
      size_t index;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return stop_ || !queue_.empty(); });
        if (queue_.empty()) return;  // stopping, all sent
        index = queue_.front();
        queue_.pop_front();
      }
      send_(index);
    }
  }
  std::function<void(size_t)> send_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<size_t> queue_;
  bool stop_ = false;
  std::thread thread_;
};

// A client of the control socket: one connection, one request line and its answer at a time.
class SocketClient {
 public:
  explicit SocketClient(std::string path) : path_(std::move(path)) {}
  ~SocketClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The answer line, or "" with why.
  std::string Ask(const std::string& line, std::string* why) {
    if (fd_ < 0 && !Connect(why)) return "";
    const std::string out = line + "\n";
    if (::send(fd_, out.data(), out.size(), MSG_NOSIGNAL) != ssize_t(out.size())) {
      *why = std::string("send: ") + std::strerror(errno);
      Drop();
      return "";
    }
    const int64_t deadline = NowNs() + 5 * kS;
    for (;;) {
      const size_t end = buffer_.find('\n');
      if (end != std::string::npos) {
        std::string answer = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return answer;
      }
      const int64_t left = (deadline - NowNs()) / kMs;
      if (left <= 0) {
        *why = "no answer within 5 s";
        Drop();
        return "";
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, int(left)) <= 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) {
        *why = n == 0 ? "the daemon closed the connection" : std::strerror(errno);
        Drop();
        return "";
      }
      buffer_.append(buffer, size_t(n));
    }
  }
  int reconnects() const { return connects_ - 1; }

 private:
  bool Connect(std::string* why) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path_.c_str());
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      *why = std::string("connect: ") + std::strerror(errno);
      Drop();
      return false;
    }
    ++connects_;
    return true;
  }
  void Drop() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    buffer_.clear();
  }
  std::string path_;
  int fd_ = -1;
  int connects_ = 0;
  std::string buffer_;
};

// ----- the daemon's resources -----

struct Resources {
  long rssKb = -1;
  int fds = -1;
  std::vector<std::string> fdTargets;
};

Resources Look(pid_t pid) {
  Resources best;
  for (int i = 0; i < 5; ++i) {
    Resources r;
    r.rssKb = StatusKb(pid, "VmRSS");
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    if (DIR* d = ::opendir(dir.c_str())) {
      r.fds = 0;
      while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        ++r.fds;
        char target[512] = {};
        const ssize_t n = ::readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
        r.fdTargets.push_back(std::string(e->d_name) + " -> " + (n > 0 ? target : "?"));
      }
      ::closedir(d);
    }
    if (best.fds < 0 || (r.fds >= 0 && r.fds < best.fds)) best = r;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::sort(best.fdTargets.begin(), best.fdTargets.end());
  return best;
}

// The kinds of descriptors ("socket", "pipe", "/dev/pts/3" -> "/dev/pts", ...) and their counts.
std::map<std::string, int> FdKinds(const Resources& r) {
  std::map<std::string, int> kinds;
  for (const std::string& t : r.fdTargets) {
    std::string target = t.substr(t.find("-> ") + 3);
    const size_t cut = target.find_first_of(":[");
    if (cut != std::string::npos) target = target.substr(0, cut);
    if (target.rfind("/dev/pts/", 0) == 0) target = "/dev/pts";
    ++kinds[target];
  }
  return kinds;
}

// ----- the faults -----

enum class Chaos { BrokerKill, BrokerStart, Unplug, Replug, SilenceOn, SilenceOff };
const char* ChaosName(Chaos c) {
  switch (c) {
    case Chaos::BrokerKill:
      return "broker SIGKILL";
    case Chaos::BrokerStart:
      return "broker start";
    case Chaos::Unplug:
      return "unplug";
    case Chaos::Replug:
      return "replug";
    case Chaos::SilenceOn:
      return "a receiver silent";
    case Chaos::SilenceOff:
      return "the receiver answers again";
  }
  return "?";
}
struct Step {
  int64_t ns;
  Chaos what;
};

// The simulator's command for the n-th silence: one motor at a time, in turn.
std::string SilentCommand(int n, bool on) {
  const Motor& m = kMotors[n % kMotorCount];
  return "silent " + std::to_string(m.id) + ":" + std::to_string(m.channel) + (on ? " on" : " off");
}

// The faults over the run: each pair (kill and start, unplug and replug, silence on and off)
// only when both fall before the quiet end.
std::vector<Step> Timeline(int64_t t0, double seconds, double scale) {
  std::vector<Step> steps;
  const double quietEnd = seconds - 20;
  const double cycle = 360 / scale;
  const double brokerDown = std::max(1.0, 5 / scale);
  const double unplugged = std::max(2.0, 10 / scale);
  auto pair = [&](double at, double length, Chaos first, Chaos second) {
    if (at <= 0 || at + length >= quietEnd) return;
    steps.push_back({t0 + int64_t(at * 1e9), first});
    steps.push_back({t0 + int64_t((at + length) * 1e9), second});
  };
  for (double base = 0; base < seconds; base += cycle) {
    pair(base + 90 / scale, unplugged, Chaos::Unplug, Chaos::Replug);
    pair(base + 120 / scale, brokerDown, Chaos::BrokerKill, Chaos::BrokerStart);
    pair(base + 150 / scale, 60 / scale, Chaos::SilenceOn, Chaos::SilenceOff);
    pair(base + 240 / scale, brokerDown, Chaos::BrokerKill, Chaos::BrokerStart);
    pair(base + 270 / scale, unplugged, Chaos::Unplug, Chaos::Replug);
    pair(base + 360 / scale, brokerDown, Chaos::BrokerKill, Chaos::BrokerStart);
  }
  std::sort(steps.begin(), steps.end(), [](const Step& a, const Step& b) { return a.ns < b.ns; });
  return steps;
}

struct Frame {
  int64_t ns;
  int motor;  // -1: none of ours
  std::string words;
  std::string text;
  bool again;
};

// The simulator's log line without its time stamp, or "" for a line without one.
std::string Unstamped(const std::string& line) {
  size_t at = line.find_first_not_of(' ');
  if (at == std::string::npos || !std::isdigit(static_cast<unsigned char>(line[at]))) return "";
  at = line.find("  ", at);
  return at == std::string::npos ? "" : line.substr(at + 2);
}

struct Change {
  int64_t ns;
  Chaos what;      // Unplug, Replug, SilenceOn, SilenceOff
  int motor = -1;  // the silent one
};

struct Told {
  double lagMs = -1;  // -1: not measured
  bool late = false;  // not told before the next change
  std::string who;
};

void Keep(Told& worst, double lagMs, bool notTold, const std::string& who) {
  if (lagMs > worst.lagMs) worst = {lagMs, notTold, who};
}

// ----- the run -----

// What a run leaves to be judged: the logs and messages with the times they came, the commands
// and what was measured on the way.
struct Record {
  int64_t lastNs = 0;  // the end, 2 s after the last command
  std::vector<Lines::Line> simLog, daemonLog;
  std::vector<Mqtt::Message> messages;
  std::vector<EventClients::Client> clients;
  std::deque<Cmd> commands;
  std::vector<int64_t> kills, listening;  // the broker's SIGKILLs, and when it listened again
  std::vector<std::string> faults;        // for stderr: what went wrong with the run itself
  Resources first, last;                  // the daemon's, at the first quiet moment and the end
  int64_t firstNs = 0;
  std::optional<int> daemonEnded;  // its status when it ended during the run
  int daemonStatus = 0;
  int alive = 0;  // event clients with an event in the last 15 s
  int socketReconnects = 0;
};

struct Setting {
  std::string ravlo, sim, mosquitto;
  double seconds = 0, scale = 1;
  std::string logDir;
  std::string dir;  // the run's own folder: ports, runtime, configs
};

// The broker, the simulator, the daemon and the driver's clients of one run.
class Soak {
 public:
  explicit Soak(Setting setting)
      : set_(std::move(setting)), socket_(set_.dir + "/runtime/chaos.sock") {}
  ~Soak() { StopProcesses(); }
  Soak(const Soak&) = delete;
  Soak& operator=(const Soak&) = delete;

  // Everything up and the event clients connected; false (said on stderr) when a part is not.
  bool Start() {
    if (!StartBroker()) {
      std::fprintf(stderr, "chaos: no broker could be started\n");
      return false;
    }
    httpPort_ = FreePort();
    WriteConfig();
    if (!StartSimulator()) {
      std::fprintf(stderr, "chaos: the simulator did not start\n");
      return false;
    }
    if (!StartDaemon()) {
      std::fprintf(stderr,
                   "chaos: the daemon did not come up (page, broker, 4 motors answering)\n");
      return false;
    }
    events_ = std::make_unique<EventClients>(httpPort_);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    return true;
  }

  // The commands and the faults for the run's length, then everything stopped.
  Record Run() {
    t0_ = NowNs();
    gT0 = t0_;
    endNs_ = t0_ + int64_t(set_.seconds * 1e9);
    steps_ = Timeline(t0_, set_.seconds, set_.scale);
    std::fprintf(stderr,
                 "chaos: %.0f s, scale %g: %zu faults; broker 127.0.0.1:%d, page 127.0.0.1:%d, "
                 "daemon pid %d, logs in %s\n",
                 set_.seconds, set_.scale, steps_.size(), broker_.port, httpPort_, int(daemonPid_),
                 set_.logDir.c_str());
    StartSenders();
    Disturb();
    return Finish();
  }

 private:
  // The broker, on a port that stays its own for the whole run.
  bool StartBroker() {
    brokerLog_ = set_.logDir + "/mosquitto.log";
    std::ofstream(brokerLog_, std::ios::trunc);
    broker_ = ravlo::bench::StartBroker(set_.mosquitto, set_.dir, brokerLog_);
    return broker_.child.pid > 0;
  }

  void WriteConfig() const {
    std::ofstream config(set_.dir + "/bridge.yaml");
    config << "broker: mqtt://127.0.0.1:" << broker_.port << "\nbridge_id: chaos\nhttp:\n"
           << "  listen: 127.0.0.1:" << httpPort_ << "\nport: COM5\nmotors:\n";
    for (const Motor& m : kMotors)
      config << "  - {name: " << m.name << ", id: " << m.id << ", channel: " << m.channel
             << (m.invert ? ", invert: true" : "") << "}\n";
  }

  // The simulator with the motors, its commands on a pipe and its log stamped line by line.
  bool StartSimulator() {
    std::vector<std::string> args = {set_.sim, "--name", "COM5", "--plain"};
    for (const Motor& m : kMotors)
      args.insert(args.end(), {"--motor", std::to_string(m.id) + ":" + std::to_string(m.channel) +
                                              "@" + std::to_string(m.start)});
    simulator_ =
        Spawn(args, {process::Stream::Pipe, process::Stream::Pipe, process::Stream::AsOut, {}});
    simLines_ = std::make_unique<Lines>(simulator_.out, set_.logDir + "/sim.log");
    simulator_.out = -1;
    return simLines_
        ->WaitFor(
            0, [](const std::string& l) { return l.rfind("port COM5 ", 0) == 0; }, 5000)
        .has_value();
  }

  bool SimSay(const std::string& command) {
    const std::string line = command + "\n";
    return ::write(simulator_.in, line.data(), line.size()) == ssize_t(line.size());
  }

  // The daemon, up once its page answers with every motor available and it is on the broker.
  bool StartDaemon() {
    daemon_ = Spawn({set_.ravlo, "bridge", "--config", set_.dir + "/bridge.yaml"},
                    {process::Stream::Null, process::Stream::Pipe, process::Stream::AsOut, {}});
    daemonLines_ = std::make_unique<Lines>(daemon_.out, set_.logDir + "/bridge.log");
    daemon_.out = -1;
    daemonPid_ = daemon_.pid;
    mqtt_ = std::make_unique<Mqtt>(broker_.port);
    bool up = false;
    for (int i = 0; i < 200 && !up; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      httplib::Client page("127.0.0.1", httpPort_);
      page.set_connection_timeout(1);
      const auto r = page.Get("/api/motors");
      up = r && r->status == 200 && r->body.find("\"replying\":false") == std::string::npos &&
           mqtt_->OnlineAfter(0).has_value();
    }
    return up;
  }

  // The daemon, the simulator and the broker, each stopped once.
  void StopProcesses() {
    mqtt_.reset();
    if (daemon_.pid > 0) Stop(daemon_);
    if (simulator_.pid > 0) {
      SimSay("quit");
      Stop(simulator_);
    }
    Stop(broker_.child);
  }

  // ----- the senders -----

  void Mark(size_t i, int64_t sent, int64_t answered, Fate fate, std::string answer) {
    commands_.With(i, [&](Cmd& c) {
      if (sent) c.sentNs = sent;
      c.answerNs = answered;
      c.fate = fate;
      c.answer = std::move(answer);
    });
  }

  void SendToPage(size_t i) {
    std::string path, body;
    commands_.With(i, [&](Cmd& c) {
      path = "/api/motors/" + std::string(kMotors[c.motor].name) + "/command";
      body = c.Json();
    });
    httplib::Client page("127.0.0.1", httpPort_);
    page.set_keep_alive(false);
    page.set_connection_timeout(2);
    page.set_read_timeout(5);
    const int64_t sent = NowNs();
    const auto r = page.Post(path, body, "application/json");
    const int64_t answered = NowNs();
    if (!r) {
      Mark(i, sent, answered, Fate::Unreasoned, "no answer: " + httplib::to_string(r.error()));
      return;
    }
    const std::string answer = std::to_string(r->status) + " " + r->body;
    if (r->status == 202 && r->body.find("\"queued\":true") != std::string::npos)
      Mark(i, sent, answered, Fate::Accepted, answer);
    else if (r->status != 202 && r->body.find("\"error\":\"") != std::string::npos)
      Mark(i, sent, answered, Fate::Refused, answer);
    else
      Mark(i, sent, answered, Fate::Unreasoned, answer);
  }

  void SendToSocket(size_t i) {
    std::string line;
    commands_.With(i, [&](Cmd& c) { line = c.Json(); });
    std::string why;
    const int64_t sent = NowNs();
    const std::string answer = socket_.Ask(line, &why);
    const int64_t answered = NowNs();
    if (answer == R"({"queued":true})")
      Mark(i, sent, answered, Fate::Accepted, answer);
    else if (answer.find("{\"error\":\"") == 0)
      Mark(i, sent, answered, Fate::Refused, answer);
    else
      Mark(i, sent, answered, Fate::Unreasoned, answer.empty() ? why : answer);
  }

  void PublishCommand(size_t index, const Cmd& c) {
    const int64_t sent = NowNs();
    const int rc = mqtt_->Publish(c.Topic(), c.Payload());
    if (rc == MOSQ_ERR_SUCCESS)
      commands_.With(index, [&](Cmd& x) { x.sentNs = sent; });
    else
      Mark(index, sent, sent, Fate::Refused,
           std::string("not published: ") + mosquitto_strerror(rc));
  }

  // One command a slot (a third of a second) until commandsEnd_: slot k goes to motor k % 4
  // from source k % 3, the motor's n-th command being open, close, stop, position (n % 4).
  void Schedule() {
    const int64_t slot = kS / 3;
    for (int k = 0;; ++k) {
      const int64_t due = t0_ + k * slot;
      if (due >= commandsEnd_ || gStop) break;
      SleepUntilNs(due);
      Cmd c;
      c.k = k;
      c.motor = k % kMotorCount;
      const int n = k / kMotorCount;  // the motor's n-th command
      c.source = Source(k % 3);
      c.act = Act(n % 4);
      c.value = 5 + (k * 37) % 91;
      c.dueNs = due;
      commands_.Add(c);
      const size_t index = size_t(k);
      if (c.source == Source::Page)
        pageSender_->Hand(index);
      else if (c.source == Source::Socket)
        socketSender_->Hand(index);
      else
        PublishCommand(index, c);
    }
  }

  void StartSenders() {
    pageSender_ = std::make_unique<Sender>([this](size_t i) { SendToPage(i); });
    socketSender_ = std::make_unique<Sender>([this](size_t i) { SendToSocket(i); });
    commandsEnd_ = endNs_;
    scheduler_ = std::thread([this] { Schedule(); });
  }

  // ----- the faults -----

  void Apply(Chaos what) {
    switch (what) {
      case Chaos::BrokerKill:
        record_.kills.push_back(NowNs());
        Stop(broker_.child, SIGKILL);
        break;
      case Chaos::BrokerStart:
        if (!RestartBroker(broker_, set_.mosquitto, set_.dir, brokerLog_))
          record_.faults.push_back("the broker did not start again");
        record_.listening.push_back(NowNs());
        break;
      case Chaos::Unplug:
        SimSay("unplug");
        plugged_ = false;
        break;
      case Chaos::Replug:
        SimSay("replug");
        plugged_ = true;
        break;
      case Chaos::SilenceOn:
        SimSay(SilentCommand(silences_, true));
        silent_ = true;
        break;
      case Chaos::SilenceOff:
        SimSay(SilentCommand(silences_++, false));
        silent_ = false;
        break;
    }
  }

  // The daemon's latest word on its port.
  bool PortOpen() const {
    const std::vector<Lines::Line> lines = daemonLines_->All();
    for (size_t i = lines.size(); i-- > 0;) {
      const std::string& t = lines[i].text;
      if (t.ends_with(": open") || t.ends_with(": open again")) return true;
      if (t.find("opening it again in") != std::string::npos) return false;
    }
    return false;
  }

  // After minute 2 (a third of a shorter run), no fault for 5 s and none for 2 s more, the
  // line open, every receiver answering and the bridge on the broker.
  bool Quiet(int64_t now) {
    const int64_t firstAfter = std::min<int64_t>(120 * kS, int64_t(set_.seconds * 1e9 / 3));
    const std::vector<int64_t>& kills = record_.kills;
    return now - t0_ >= firstAfter && now - lastStepNs_ >= 5 * kS &&
           (next_ >= steps_.size() || steps_[next_].ns - now >= 2 * kS) && plugged_ && !silent_ &&
           broker_.child.pid > 0 && PortOpen() &&
           (kills.empty() || mqtt_->OnlineAfter(kills.back()));
  }

  // The faults in their time, and the daemon's resources at the first quiet moment, until the
  // end (or the daemon's).
  void Disturb() {
    lastStepNs_ = t0_;
    while (!gStop && NowNs() < endNs_) {
      const int64_t now = NowNs();
      if (next_ < steps_.size() && now >= steps_[next_].ns) {
        const Step s = steps_[next_++];
        lastStepNs_ = now;
        std::fprintf(stderr, "chaos: %8.3f s  %s\n", Rel(now), ChaosName(s.what));
        Apply(s.what);
      }
      if (!record_.firstNs && Quiet(now)) {
        record_.first = Look(daemonPid_);
        record_.firstNs = NowNs();
        std::fprintf(stderr, "chaos: %8.3f s  the daemon: %ld kB resident, %d descriptors\n",
                     Rel(record_.firstNs), record_.first.rssKb, record_.first.fds);
      }
      if (const auto status = Reap(daemon_, 0)) {
        record_.daemonEnded = *status;
        std::fprintf(stderr, "chaos: %8.3f s  the daemon ended (%s)\n", Rel(NowNs()),
                     StatusText(*status).c_str());
        break;
      }
      int64_t wake = std::min(endNs_, NowNs() + 100 * kMs);
      if (next_ < steps_.size()) wake = std::min(wake, steps_[next_].ns);
      SleepUntilNs(wake);
    }
  }

  // The end: no more commands; the last ones' frames, then the daemon's resources and the
  // event clients; everything stopped and its logs kept.
  Record Finish() {
    commandsEnd_ = std::min(commandsEnd_.load(), NowNs());
    scheduler_.join();
    pageSender_.reset();
    socketSender_.reset();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    Record& r = record_;
    r.lastNs = NowNs();
    if (!r.daemonEnded) r.last = Look(daemonPid_);
    r.alive = events_->Alive(r.lastNs - 15 * kS);
    events_->Stop();
    r.clients = events_->clients();
    r.messages = mqtt_->Messages();
    mqtt_.reset();
    r.socketReconnects = socket_.reconnects();
    r.daemonStatus = r.daemonEnded ? *r.daemonEnded : Stop(daemon_);
    StopProcesses();
    r.simLog = simLines_->All();
    r.daemonLog = daemonLines_->All();
    simLines_.reset();
    daemonLines_.reset();
    r.commands = std::move(commands_.all());
    return std::move(record_);
  }

  Setting set_;
  std::string brokerLog_;
  Broker broker_;
  int httpPort_ = 0;
  Child simulator_, daemon_;
  pid_t daemonPid_ = -1;
  std::unique_ptr<Lines> simLines_, daemonLines_;
  std::unique_ptr<Mqtt> mqtt_;
  std::unique_ptr<EventClients> events_;
  Commands commands_;
  SocketClient socket_;
  std::unique_ptr<Sender> pageSender_, socketSender_;
  std::atomic<int64_t> commandsEnd_{0};
  std::thread scheduler_;
  int64_t t0_ = 0, endNs_ = 0;
  std::vector<Step> steps_;
  size_t next_ = 0;  // the next step
  int64_t lastStepNs_ = 0;
  bool silent_ = false, plugged_ = true;
  int silences_ = 0;  // the n-th silence is motor n % 4's
  Record record_;
};

// ----- the broker's absences -----

// Off the broker: a SIGKILL to the daemon's "connected to the broker" (its subscriptions go
// out right after; 100 ms for them).
struct OffBroker {
  std::vector<std::pair<int64_t, int64_t>> spans;
  double brokerGone = 0;  // the longest SIGKILL to listening again, in seconds
  double bridgeGone = 0;  // the longest SIGKILL to the bridge on the broker again

  // The span that overlaps from..to (counting 100 ms before each SIGKILL), or none.
  const std::pair<int64_t, int64_t>* During(int64_t from, int64_t to) const {
    for (const auto& span : spans)
      if (from <= span.second && to >= span.first - 100 * kMs) return &span;
    return nullptr;
  }
};

OffBroker BrokerAbsences(const Record& r) {
  OffBroker off;
  for (size_t i = 0; i < r.kills.size(); ++i) {
    int64_t back = r.lastNs;
    for (const Lines::Line& l : r.daemonLog)
      if (l.ns >= r.kills[i] && l.text.ends_with("connected to the broker")) {
        back = l.ns + 100 * kMs;
        break;
      }
    off.spans.push_back({r.kills[i], back});
    if (i < r.listening.size())
      off.brokerGone = std::max(off.brokerGone, double(r.listening[i] - r.kills[i]) / 1e9);
    off.bridgeGone = std::max(off.bridgeGone, double(back - r.kills[i]) / 1e9);
  }
  return off;
}

// ----- the fate of each command -----

// The daemon's word on an MQTT command: accepted, dropped or ignored.
struct MqttWord {
  int64_t ns;
  std::string topic, content;  // the command's text (accepted) or the quoted payload
  Fate fate;
  std::string line;
  bool used = false;
};

// What the daemon's log says of the commands: its word on each MQTT command, oldest first,
// and its count of the page's and the socket's.
struct DaemonSaid {
  std::vector<MqttWord> mqtt;
  int pageLines = 0, socketLines = 0;
};

DaemonSaid ReadDaemonLog(const std::vector<Lines::Line>& daemonLog) {
  DaemonSaid said;
  for (const Lines::Line& l : daemonLog) {
    const std::string prefix = "ravlo bridge: ";
    if (l.text.rfind(prefix, 0) != 0) continue;
    const std::string t = l.text.substr(prefix.size());
    if (t.rfind("dropped ", 0) == 0 || t.rfind("ignored ", 0) == 0) {
      const size_t topicAt = t.find(kRoot);
      if (topicAt == std::string::npos) continue;
      const std::string topic = t.substr(topicAt, t.find_first_of(" :", topicAt) - topicAt);
      const size_t q = t.find('"');
      const std::string payload =
          q == std::string::npos ? "" : t.substr(q + 1, t.find('"', q + 1) - q - 1);
      said.mqtt.push_back({l.ns, topic, payload, Fate::Refused, t});
      continue;
    }
    const size_t from = t.find(" from ");
    const size_t colon = t.find(": ");
    if (from == std::string::npos || colon == std::string::npos || colon > from) continue;
    const std::string source = t.substr(from + 6);
    if (source.rfind(kRoot, 0) == 0)
      said.mqtt.push_back({l.ns, source, t.substr(colon + 2, from - colon - 2), Fate::Accepted, t});
    else if (source == "the page")
      ++said.pageLines;
    else if (source.rfind("the socket", 0) == 0)
      ++said.socketLines;
  }
  return said;
}

// The fate of the commands still pending (the MQTT ones): the daemon's word on it, matched by
// topic and content; else lost with the broker, or refused without a reason.
void JudgeCommands(std::deque<Cmd>& all, std::vector<MqttWord>& said, const OffBroker& off) {
  for (Cmd& c : all) {
    if (c.fate != Fate::Pending) continue;
    if (c.sentNs == 0) {
      c.fate = Fate::Unreasoned;
      c.answer = "never sent";
      continue;
    }
    for (MqttWord& w : said) {
      if (w.used || w.topic != c.Topic() || w.ns < c.sentNs || w.ns > c.sentNs + 5 * kS) continue;
      if (w.content != (w.fate == Fate::Accepted ? c.Text() : c.Payload())) continue;
      w.used = true;
      c.fate = w.fate;
      c.answerNs = w.ns;
      c.answer = w.line;
      break;
    }
    if (c.fate != Fate::Pending) continue;
    if (const auto* span = off.During(c.sentNs, c.sentNs)) {
      char text[160];
      std::snprintf(text, sizeof text,
                    "published while the bridge was off the broker (SIGKILL at %.3f s, the bridge "
                    "on it again at %.3f s)",
                    Rel(span->first), Rel(span->second));
      c.fate = Fate::Lost;
      c.answer = text;
    } else {
      c.fate = Fate::Unreasoned;
      c.answer = "published, and the daemon's log says nothing of it";
    }
  }
}

// ----- the line -----

// What the simulator heard and said: command frames, the changes (unplug, replug, silence)
// and the status queries, per motor.
struct Heard {
  std::vector<Frame> frames;
  std::vector<Change> changes;
  size_t queries = 0;
  std::vector<std::vector<int64_t>> queried = std::vector<std::vector<int64_t>>(kMotorCount);
};

// The motor (0..3) of a frame's head "receiver 5, channels 1", or -1.
int MotorOf(const std::string& head) {
  int motor = -1;
  for (int m = 0; m < kMotorCount; ++m)
    if (head == "receiver " + std::to_string(kMotors[m].id) + ", channels " +
                    std::to_string(kMotors[m].channel))
      motor = m;
  return motor;
}

Heard ReadSimulatorLog(const std::vector<Lines::Line>& simLog) {
  Heard heard;
  for (const Lines::Line& l : simLog) {
    const std::string u = Unstamped(l.text);
    if (u == "line closed (unplugged)") {
      heard.changes.push_back({l.ns, Chaos::Unplug});
    } else if (u.rfind("line plugged in again: ", 0) == 0) {
      heard.changes.push_back({l.ns, Chaos::Replug});
    } else if (u.rfind("motor #", 0) == 0 &&
               (u.ends_with(" answers no status query") || u.ends_with(" answers again"))) {
      // The simulator's motors are ours, in order: "motor #2 answers again" is m6.
      const int m = std::atoi(u.c_str() + 7) - 1;
      if (m >= 0 && m < kMotorCount)
        heard.changes.push_back(
            {l.ns, u.ends_with(" again") ? Chaos::SilenceOff : Chaos::SilenceOn, m});
    } else if (u.rfind("receiver ", 0) == 0 || u.rfind("group, ", 0) == 0) {
      const size_t colon = u.find(": ");
      if (colon == std::string::npos) continue;
      const std::string head = u.substr(0, colon);
      std::string w = u.substr(colon + 2);
      if (w == "status query") {
        ++heard.queries;
        if (const int m = MotorOf(head); m >= 0) heard.queried[size_t(m)].push_back(l.ns);
        continue;
      }
      const bool again = w.ends_with(" (again)");
      if (again) w.resize(w.size() - 8);
      heard.frames.push_back({l.ns, MotorOf(head), w, u, again});
    }
  }
  return heard;
}

// ----- the commands' frames -----

// The frames matched to commands: unasked frames (described), and the second copies heard,
// with how many of them the simulator marked (again).
struct Matched {
  std::vector<std::string> unasked;
  int secondCopies = 0, secondAgain = 0;
};

// Per motor, a frame belongs to the latest command sent to it before the frame came whose
// frame it is, looking back at most 3 commands; counts each command's frames.
Matched MatchFrames(std::deque<Cmd>& all, const std::vector<Frame>& frames) {
  std::vector<std::vector<size_t>> ofMotor(kMotorCount);
  for (size_t i = 0; i < all.size(); ++i) ofMotor[size_t(all[i].motor)].push_back(i);
  for (auto& list : ofMotor)
    std::stable_sort(list.begin(), list.end(),
                     [&](size_t a, size_t b) { return all[a].sentNs < all[b].sentNs; });
  Matched m;
  for (const Frame& f : frames) {
    bool matched = false;
    if (f.motor >= 0) {
      const std::vector<size_t>& list = ofMotor[size_t(f.motor)];
      const size_t before =
          size_t(std::lower_bound(list.begin(), list.end(), f.ns,
                                  [&](size_t i, int64_t ns) { return all[i].sentNs < ns; }) -
                 list.begin());
      for (size_t back = 0; back < 3 && back < before && !matched; ++back) {
        Cmd& c = all[list[before - 1 - back]];
        if (c.sentNs == 0 || c.Words() != f.words || c.frames >= 2) continue;
        matched = true;
        if (++c.frames == 2) {
          ++m.secondCopies;
          m.secondAgain += f.again;
        }
        if (back > 0) ++c.lateFrames;
      }
    }
    if (!matched) {
      char text[200];
      std::snprintf(text, sizeof text, "%.3f s  %s: asked by no command", Rel(f.ns),
                    f.text.c_str());
      m.unasked.push_back(text);
    }
  }
  // A frame of a command that was not accepted was not asked for either.
  for (const Cmd& c : all) {
    if (c.fate == Fate::Accepted || c.frames == 0) continue;
    char text[300];
    std::snprintf(text, sizeof text,
                  "%.3f s  %d frame(s) of command %d (%s %s %s), which was %s: %s", Rel(c.sentNs),
                  c.frames, c.k, SourceName(c.source), kMotors[c.motor].name, c.Text().c_str(),
                  FateName(c.fate), c.answer.c_str());
    for (int i = 0; i < c.frames; ++i) m.unasked.push_back(text);
  }
  return m;
}

// The commands counted by fate and by their frames, with the ones worth naming.
struct Tally {
  int accepted = 0, twice = 0, cut = 0, cutTwice = 0, refused = 0, lost = 0, unreasoned = 0;
  int late = 0;
  std::map<std::string, int> bySource;
  std::vector<std::string> notTwice, unreasonedList, cutShort;
};

// "12.345 s  command 7 (page m6 open" (closed by the caller).
std::string Described(const Cmd& c) {
  char text[200];
  std::snprintf(text, sizeof text, "%.3f s  command %d (%s %s %s", Rel(c.sentNs), c.k,
                SourceName(c.source), kMotors[c.motor].name, c.Text().c_str());
  return text;
}

// An accepted command sent within 1 s of an unplug: short of two frames, the daemon must name
// it ("... dropped: the port closed", "... went out once only: the port closed").
void CountCut(const Cmd& c, const std::vector<Change>& changes,
              const std::vector<Lines::Line>& daemonLog, Tally& t) {
  ++t.cut;
  t.cutTwice += c.frames == 2;
  if (c.frames >= 2) return;
  int64_t unplug = 0;
  for (const Change& ch : changes)
    if (ch.what == Chaos::Unplug && std::llabs(c.sentNs - ch.ns) <= kS) unplug = ch.ns;
  char text[300];
  std::snprintf(text, sizeof text, "%s): %d frame(s), sent %+.1f ms from the unplug, answered %s",
                Described(c).c_str(), c.frames, double(c.sentNs - unplug) / 1e6, c.answer.c_str());
  t.cutShort.push_back(text);
  const std::string said =
      std::string(kMotors[c.motor].name) + ": " + c.Text() +
      (c.frames == 0 ? " dropped: the port closed" : " went out once only: the port closed");
  bool named = false;
  for (const Lines::Line& l : daemonLog)
    named = named || (l.ns >= c.sentNs && l.text.find(said) != std::string::npos);
  if (!named) {
    ++t.unreasoned;
    t.unreasonedList.push_back(std::string(text) + " (the daemon never said it)");
  }
}

Tally CountCommands(std::deque<Cmd>& all, const std::vector<Change>& changes,
                    const std::vector<Lines::Line>& daemonLog) {
  Tally t;
  for (Cmd& c : all) {
    ++t.bySource[std::string(SourceName(c.source)) + " " + FateName(c.fate)];
    if (c.fate == Fate::Refused) ++t.refused;
    if (c.fate == Fate::Lost) ++t.lost;
    if (c.fate == Fate::Unreasoned) {
      ++t.unreasoned;
      char text[300];
      std::snprintf(text, sizeof text, "%s): %s", Described(c).c_str(), c.answer.c_str());
      t.unreasonedList.push_back(text);
    }
    if (c.fate != Fate::Accepted) continue;
    for (const Change& ch : changes)
      if (ch.what == Chaos::Unplug && c.sentNs >= ch.ns - kS && c.sentNs <= ch.ns + kS)
        c.cut = true;
    if (c.cut) {
      CountCut(c, changes, daemonLog, t);
      continue;
    }
    ++t.accepted;
    t.late += c.lateFrames > 0;
    if (c.frames == 2) {
      ++t.twice;
    } else {
      char text[300];
      std::snprintf(text, sizeof text, "%s, %s): %d frame(s)", Described(c).c_str(),
                    c.Words().c_str(), c.frames);
      t.notTwice.push_back(text);
    }
  }
  return t;
}

void WriteCommands(const std::string& logDir, const std::deque<Cmd>& all) {
  std::ofstream tsv(logDir + "/commands.tsv");
  tsv << "k\tsource\tmotor\tcommand\tdue_s\tsent_s\tanswer_ms\tfate\tframes\tlate\tcut\tanswer\n";
  for (const Cmd& c : all) {
    char text[160];
    std::snprintf(text, sizeof text, "%d\t%s\t%s\t%s\t%.3f\t%.3f\t%.1f\t%s\t%d\t%d\t%d\t", c.k,
                  SourceName(c.source), kMotors[c.motor].name, c.Text().c_str(), Rel(c.dueNs),
                  c.sentNs ? Rel(c.sentNs) : 0.0,
                  c.answerNs && c.sentNs ? double(c.answerNs - c.sentNs) / 1e6 : 0.0,
                  FateName(c.fate), c.frames, c.lateFrames, int(c.cut));
    tsv << text << c.answer << "\n";
  }
}

// ----- availability -----

// Per kind of change, how long it took to be told over MQTT and on the page.
struct Kind {
  int changes = 0;
  Told mqtt, page;
  int mqttSkipped = 0;  // the bridge was off the broker
  int notTold = 0;
  // Replug: the daemon's reopening of the port after the replug. Silence on: the third
  // query heard after the change, per motor. The most of each, and of the time from it to
  // the MQTT message.
  double knownMs = -1, afterKnownMs = -1;
};

// One change, up to the next one (or the end).
struct Span {
  Change ch;
  int64_t end = 0;
  bool on = false;       // told as online / available
  bool silence = false;  // a receiver's, not the line's
  std::string stamp;     // "12.345 s"
  // When the daemon could know, per motor and (last) for the line.
  std::vector<std::optional<int64_t>> known = std::vector<std::optional<int64_t>>(kMotorCount + 1);

  const std::optional<int64_t>& Known(int m) const {
    return known[m < 0 ? kMotorCount : size_t(m)];
  }
  // A silence is told from the moment the daemon could know it; a line's change from the
  // change itself.
  int64_t From(int m) const { return silence && Known(m) ? *Known(m) : ch.ns; }
  // What is told: the silent motor, or the adapter (-1).
  int FirstMotor() const { return silence ? ch.motor : -1; }
  int EndMotor() const { return silence ? ch.motor + 1 : 0; }
};

Span SpanOf(const std::vector<Change>& changes, size_t i, const Record& r, const Heard& heard) {
  Span s;
  s.ch = changes[i];
  const Change& ch = s.ch;
  s.end = i + 1 < changes.size() ? changes[i + 1].ns : r.lastNs;
  s.on = ch.what == Chaos::Replug || ch.what == Chaos::SilenceOff;
  s.silence = ch.what == Chaos::SilenceOn || ch.what == Chaos::SilenceOff;
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%.3f s", Rel(ch.ns));
  s.stamp = stamp;
  // When the daemon could know: it opened the port again; a motor's third query went out.
  if (ch.what == Chaos::Replug)
    for (const Lines::Line& l : r.daemonLog)
      if (l.ns >= ch.ns && l.ns < s.end && l.text.ends_with(": open again")) {
        s.known[kMotorCount] = l.ns;
        break;
      }
  // Silence on: the motor's third query after the change goes unanswered (a motor counts as
  // silent after three); off: its first query after the change is answered.
  if (s.silence)
    for (int m = 0; m < kMotorCount; ++m) {
      int n = 0;
      for (int64_t q : heard.queried[size_t(m)])
        if (q >= ch.ns && q < s.end && ++n == (ch.what == Chaos::SilenceOn ? 3 : 1)) {
          s.known[size_t(m)] = q;
          break;
        }
    }
  return s;
}

// Per change, the first message or event after it that tells it, before the next change.
class Availability {
 public:
  Availability(const Record& r, const OffBroker& off)
      : record_(r),
        off_(off),
        pageOffline_(r.clients.size(), std::vector<bool>(kMotorCount, false)) {}

  void Judge(const Heard& heard) {
    for (size_t i = 0; i < heard.changes.size(); ++i) {
      const Span s = SpanOf(heard.changes, i, record_, heard);
      Kind& kind = kinds[s.ch.what];
      ++kind.changes;
      TellMqtt(s, kind);
      for (size_t c = 0; c < record_.clients.size(); ++c) TellPage(s, c, kind);
    }
    for (const auto& [what, kind] : kinds) {
      if (what == Chaos::SilenceOn || what == Chaos::SilenceOff)
        noticedMax = std::max(noticedMax, kind.knownMs);
      for (const Told* t : {&kind.mqtt, &kind.page}) {
        if (t->lagMs < 0) continue;
        lagMeasured = true;
        lagMax = std::max(lagMax, t->lagMs);
      }
    }
  }

  std::map<Chaos, Kind> kinds;
  double lagMax = 0;
  bool lagMeasured = false;
  double noticedMax = -1;  // a silence's change to its third unanswered or first answered query

 private:
  // MQTT: the adapter, or the silent motor's availability.
  void TellMqtt(const Span& s, Kind& kind) {
    for (int m = s.FirstMotor(); m < s.EndMotor(); ++m) {
      if (s.ch.what == Chaos::SilenceOff && !mqttOffline_[size_t(m)]) continue;  // nothing to tell
      const std::string topic =
          std::string(kRoot) + "/" +
          (m < 0 ? std::string("adapter") : std::string(kMotors[m].name) + "/availability");
      std::optional<int64_t> at;
      for (const Mqtt::Message& msg : record_.messages)
        if (msg.ns >= s.ch.ns && msg.ns < s.end && msg.topic == topic &&
            msg.payload == (s.on ? "online" : "offline")) {
          at = msg.ns;
          break;
        }
      if (off_.During(s.ch.ns, at.value_or(s.end))) {
        ++kind.mqttSkipped;
        continue;
      }
      if (s.ch.what == Chaos::SilenceOn) mqttOffline_[size_t(m)] = at.has_value();
      if (!at) ++kind.notTold;
      if (const auto& k = s.Known(m)) {
        kind.knownMs = std::max(kind.knownMs, double(*k - s.ch.ns) / 1e6);
        if (at) kind.afterKnownMs = std::max(kind.afterKnownMs, double(*at - *k) / 1e6);
      }
      Keep(kind.mqtt, double(at.value_or(s.end) - s.From(m)) / 1e6, !at,
           topic + " at the change of " + s.stamp);
    }
  }

  // The page: at client c when it was connected through the span (or until told).
  void TellPage(const Span& s, size_t c, Kind& kind) {
    const EventClients::Client& client = record_.clients[c];
    for (int m = s.FirstMotor(); m < s.EndMotor(); ++m) {
      if (s.ch.what == Chaos::SilenceOff && !pageOffline_[c][size_t(m)]) continue;
      std::optional<int64_t> at;
      for (const EventClients::Event& e : client.told)
        if (e.ns >= s.ch.ns && e.ns < s.end && e.motor == m && e.on == s.on) {
          at = e.ns;
          break;
        }
      const int64_t until = at.value_or(s.end);
      bool through = false;
      for (const auto& span : client.spans)
        through = through || (span.first <= s.ch.ns && span.second >= until);
      if (!through) continue;
      if (s.ch.what == Chaos::SilenceOn) pageOffline_[c][size_t(m)] = at.has_value();
      if (!at) ++kind.notTold;
      Keep(kind.page, double(until - s.From(m)) / 1e6, !at,
           "client " + std::to_string(c) +
               (m < 0 ? ", adapter" : ", " + std::string(kMotors[m].name)) + " at the change of " +
               s.stamp);
    }
  }

  const Record& record_;
  const OffBroker& off_;
  // Told offline in the last silence: per motor, over MQTT; per client and motor, on the page.
  std::vector<bool> mqttOffline_ = std::vector<bool>(kMotorCount, false);
  std::vector<std::vector<bool>> pageOffline_;
};

// ----- the report -----

struct ClientTotals {
  int reconnects = 0, refusals = 0;
  double gapMost = 0;  // the longest time without an event at a connected client, in seconds
};

ClientTotals TotalClients(const std::vector<EventClients::Client>& clients) {
  ClientTotals t;
  for (const EventClients::Client& c : clients) {
    t.reconnects += c.reconnects;
    t.refusals += c.refusals;
    for (const auto& span : c.spans) {
      int64_t before = span.first;
      for (const EventClients::Event& e : c.told)
        if (e.ns >= span.first && e.ns <= span.second) {
          t.gapMost = std::max(t.gapMost, double(e.ns - before) / 1e9);
          before = e.ns;
        }
    }
  }
  return t;
}

// Everything judged from a run's record but availability.
struct Judged {
  OffBroker off;
  DaemonSaid said;
  Heard heard;
  Matched matched;
  Tally tally;
  ClientTotals clients;
};

void ReportCommands(const Record& r, double seconds, const Judged& j) {
  const Tally& t = j.tally;
  std::fprintf(stderr, "chaos: %zu commands:", r.commands.size());
  for (const auto& [what, n] : t.bySource) std::fprintf(stderr, " %s %d,", what.c_str(), n);
  std::fprintf(stderr, "\nchaos: the daemon logged %d page and %d socket commands as queued\n",
               j.said.pageLines, j.said.socketLines);
  std::fprintf(stderr,
               "chaos: %zu command frames heard, %zu status queries logged (%.2f a second; the "
               "simulator leaves out a query that repeats the frame before it); %d of %d second "
               "copies marked (again)\n",
               j.heard.frames.size(), j.heard.queries, double(j.heard.queries) / seconds,
               j.matched.secondAgain, j.matched.secondCopies);
  std::fprintf(
      stderr,
      "chaos: %d accepted while the line was open, %d of them on the line twice (%d with a "
      "copy after the motor's next command was sent); %d sent within 1 s of an unplug, %d of "
      "them twice\n",
      t.accepted, t.twice, t.late, t.cut, t.cutTwice);
  auto some = [](const char* what, const std::vector<std::string>& list) {
    for (size_t i = 0; i < list.size() && i < 20; ++i)
      std::fprintf(stderr, "chaos:   %s: %s\n", what, list[i].c_str());
  };
  some("accepted near an unplug, short of two", t.cutShort);
  some("not twice", t.notTwice);
  some("without a reason", t.unreasonedList);
  some("unasked", j.matched.unasked);
}

void ReportAvailability(const std::map<Chaos, Kind>& kinds) {
  auto lag = [](const Told& t) {
    if (t.lagMs < 0) return std::string("n/a");
    char text[200];
    std::snprintf(text, sizeof text, "%.1f ms%s (%s)", t.lagMs, t.late ? ", not told" : "",
                  t.who.c_str());
    return std::string(text);
  };
  for (const auto& [what, kind] : kinds) {
    std::fprintf(stderr,
                 "chaos: availability, %s, %d changes: MQTT most %s; page most %s; %d not told "
                 "before the next change; %d MQTT skipped (off the broker)\n",
                 ChaosName(what), kind.changes, lag(kind.mqtt).c_str(), lag(kind.page).c_str(),
                 kind.notTold, kind.mqttSkipped);
    if (what == Chaos::Replug && kind.knownMs >= 0)
      std::fprintf(stderr,
                   "chaos:   the daemon opened the port again up to %.1f ms after a replug (its "
                   "wait before the next try); MQTT told it up to %.1f ms after that\n",
                   kind.knownMs, kind.afterKnownMs);
    if (what == Chaos::SilenceOn && kind.knownMs >= 0)
      std::fprintf(stderr,
                   "chaos:   a motor's third status query after the change went out up to %.1f "
                   "ms after it; MQTT told it up to %.1f ms after that query (a query is given "
                   "up two ticks later)\n",
                   kind.knownMs, kind.afterKnownMs);
    if (what == Chaos::SilenceOff && kind.knownMs >= 0)
      std::fprintf(stderr,
                   "chaos:   a motor's first status query after the change went out up to %.1f "
                   "ms after it; MQTT told it up to %.1f ms after that query\n",
                   kind.knownMs, kind.afterKnownMs);
  }
}

// The event clients, the daemon's resources and end, the broker's absences.
void ReportRun(const Record& r, const Judged& j) {
  std::fprintf(stderr,
               "chaos: event clients: %d alive at the end (an event in the last 15 s), %d "
               "reconnects, %d tries refused, at most %.1f s between two events at a client; the "
               "socket client reconnected %d times\n",
               r.alive, j.clients.reconnects, j.clients.refusals, j.clients.gapMost,
               r.socketReconnects);
  std::fprintf(stderr,
               "chaos: the daemon at %.0f s: %ld kB, %d descriptors; at the end: %ld kB, "
               "%d descriptors; it ended with %s%s\n",
               r.firstNs ? Rel(r.firstNs) : 0.0, r.first.rssKb, r.first.fds, r.last.rssKb,
               r.last.fds, StatusText(r.daemonStatus).c_str(),
               r.daemonEnded ? " during the run" : " on SIGTERM");
  if (r.first.fds >= 0 && r.last.fds >= 0 && r.first.fds != r.last.fds) {
    const auto a = FdKinds(r.first), b = FdKinds(r.last);
    std::set<std::string> names;
    for (const auto& [k, n] : a) names.insert(k);
    for (const auto& [k, n] : b) names.insert(k);
    for (const std::string& k : names)
      if (a.count(k) ? !b.count(k) || a.at(k) != b.at(k) : true)
        std::fprintf(stderr, "chaos:   descriptors %s: %d -> %d\n", k.c_str(),
                     a.count(k) ? a.at(k) : 0, b.count(k) ? b.at(k) : 0);
  }
  std::fprintf(stderr,
               "chaos: the broker was killed %zu times, down up to %.2f s each time (SIGKILL to "
               "listening again); the bridge was back on it up to %.2f s after a SIGKILL\n",
               r.kills.size(), j.off.brokerGone, j.off.bridgeGone);
  for (const std::string& f : r.faults) std::fprintf(stderr, "chaos: %s\n", f.c_str());
}

void PrintFigure(const std::string& name, double value, const std::string& unit,
                 const std::string& goal, bool met, int decimals) {
  std::printf("%s\n", FigureLine(name, value, unit, goal, met, decimals).c_str());
}

// Whether the run itself went as planned: the daemon ran to the end and every fault was made.
bool Ran(const Record& r) {
  return !r.daemonEnded && r.faults.empty();
}

// Each accepted command twice on the line, every refusal with a reason, no unasked frame.
void PrintCommandFigures(const Record& r, const Judged& j) {
  const Tally& t = j.tally;
  const bool ran = Ran(r);
  char goal[160];
  const double pct = t.accepted ? 100.0 * t.twice / t.accepted : 0;
  std::snprintf(goal, sizeof goal, "100 (%d of %d; %d near an unplug apart)", t.twice, t.accepted,
                t.cut);
  PrintFigure("chaos_accepted_commands_on_line_twice_pct", pct, "%", goal,
              ran && t.accepted > 0 && t.twice == t.accepted, 1);
  std::snprintf(goal, sizeof goal, "0 (of %d refused, %d lost with the broker)",
                t.refused + t.unreasoned, t.lost);
  PrintFigure("chaos_refused_without_reason", t.unreasoned, "", goal, ran && t.unreasoned == 0, 0);
  std::snprintf(goal, sizeof goal, "0 (of %zu command frames)", j.heard.frames.size());
  PrintFigure("chaos_unasked_frames", double(j.matched.unasked.size()), "", goal,
              ran && j.matched.unasked.empty(), 0);
}

// Availability told within a second, a silence noticed in its turn, no growth of the daemon,
// every event client alive.
void PrintRunFigures(const Record& r, const Judged& j, const Availability& a) {
  const bool ran = Ran(r);
  char goal[160];
  std::snprintf(goal, sizeof goal, "≤ 1000 (%zu changes)", j.heard.changes.size());
  PrintFigure("chaos_availability_lag_ms_max", a.lagMax, "ms", goal,
              ran && a.lagMeasured && a.lagMax <= 1000, 1);
  // Only the queries tell a silence. 3 commands a second take 6 of the line's 6.7 ticks, so a
  // query goes about every 1.5 s, every other one to a moving motor: the silent motor's turn in
  // the round of 4 comes within 4 x 2 x 1.5 s; it is then asked again at once, twice (3 ticks
  // each), and counts as silent two ticks after the third.
  const double noticedGoal = kMotorCount * 2 * 1500.0 + 1000;
  std::snprintf(goal, sizeof goal,
                "≤ %.0f (its turn among %d motors, then 2 more queries, under 3 commands a second)",
                noticedGoal, kMotorCount);
  PrintFigure("chaos_silence_noticed_ms_max", a.noticedMax, "ms", goal,
              ran && a.noticedMax >= 0 && a.noticedMax <= noticedGoal, 1);
  const Resources &first = r.first, &last = r.last;
  const double firstS = r.firstNs ? Rel(r.firstNs) : 0.0;
  const bool measured = r.firstNs && !r.daemonEnded && first.rssKb >= 0 && last.rssKb >= 0;
  std::snprintf(goal, sizeof goal, "< 2048 (%ld kB at %.0f s)", first.rssKb, firstS);
  PrintFigure("chaos_rss_growth_kb", double(last.rssKb - first.rssKb), "kB", goal,
              measured && last.rssKb - first.rssKb < 2048, 0);
  std::snprintf(goal, sizeof goal, "0 (%d at %.0f s)", first.fds, firstS);
  PrintFigure("chaos_fd_growth", double(last.fds - first.fds), "", goal,
              measured && last.fds == first.fds, 0);
  std::snprintf(goal, sizeof goal, "%d (%d reconnects)", kClients, j.clients.reconnects);
  PrintFigure("chaos_event_clients_alive", r.alive, "", goal, ran && r.alive == kClients, 0);
}

// Judges what the run left, writes LOGDIR/commands.tsv, reports on stderr and prints the
// figures.
void Judge(Record& r, double seconds, const std::string& logDir) {
  Judged j;
  j.off = BrokerAbsences(r);
  j.said = ReadDaemonLog(r.daemonLog);
  JudgeCommands(r.commands, j.said.mqtt, j.off);
  j.heard = ReadSimulatorLog(r.simLog);
  j.matched = MatchFrames(r.commands, j.heard.frames);
  j.tally = CountCommands(r.commands, j.heard.changes, r.daemonLog);
  WriteCommands(logDir, r.commands);
  Availability availability(r, j.off);
  availability.Judge(j.heard);
  j.clients = TotalClients(r.clients);
  ReportCommands(r, seconds, j);
  ReportAvailability(availability.kinds);
  ReportRun(r, j);
  PrintCommandFigures(r, j);
  PrintRunFigures(r, j, availability);
}

int Run(Setting setting) {
  fs::create_directories(setting.logDir);
  const RunFolder folder("chaos");
  setting.dir = folder.path();
  ::unsetenv("JOURNAL_STREAM");
  gT0 = NowNs();
  Record record;
  {
    Soak soak(setting);
    if (!soak.Start()) return 2;
    record = soak.Run();
  }
  Judge(record, setting.seconds, setting.logDir);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGINT, [](int) { gStop = true; });
  std::signal(SIGTERM, [](int) { gStop = true; });
  const std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() == 6)
    return Run({a[0], a[1], a[2], std::atof(a[3].c_str()), std::max(1.0, std::atof(a[4].c_str())),
                a[5], ""});
  std::fprintf(stderr, "usage: ravlo-bench-chaos RAVLO SIM MOSQUITTO SECONDS SCALE LOGDIR\n");
  return 1;
}
