/*
 * Connects motors behind a serial transmitter to an MQTT broker, with Home Assistant discovery,
 * and to a web page. RunBridge loads the config, prepares the signal pipe and runs one Bridge,
 * whose loop takes events from the inbox, services the line and sleeps until something is due.
 * Commands from MQTT and from the page meet in Send, which queues them on the link; replies return
 * through OnUpdate, which updates the Motor and sends out what changed. A Motor's values are kept
 * even while no broker is connected, so PublishAll can send the whole state at the next connect.
 */
#include "cli/bridge.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli/bridge_config.h"
#include "cli/mqtt_client.h"
#include "cli/web_server.h"
#include "link/line_setup.h"
#include "link/transmitter_link.h"

// Threads: libmosquitto's own network thread (mosquitto_loop_start) connects, reconnects
// with a growing delay and keeps the connection alive; its callbacks only hand events
// (connected, lost, a message) to the bridge's thread through an inbox and a wake-up pipe.
// The page's server threads (web_server.h) hand over checked commands the same way and wait
// for the answer; the bridge's thread publishes every change to them. Either side is there
// only when the config asks for it. The bridge's thread owns everything else: the line, the link, the motors' state and every
// decision. It sleeps in poll() on the wake-up pipe and the signal pipe until the link's next
// tick (or, while a reply is awaited, a few milliseconds), so it never spins, and a command
// or a stop signal wakes it at once.

namespace ravlo::bridge {
namespace {

using Json = nlohmann::ordered_json;
using link::MotorAddress;
using link::MotorState;

constexpr uint32_t kMissesForOffline = 3;  // status queries in a row without a valid reply
constexpr int64_t kReopenMs = 2000;        // a port that is gone or missing is tried this often
constexpr int64_t kReplyWatchMs = 5;       // while a reply is awaited, look at the line this often
constexpr int64_t kAwaitWindowMs = 20;     // the link asks for a wake this soon while it awaits one
constexpr int64_t kLastSeenRefreshMs = 60000;
constexpr int64_t kCommandSettleMs = 1000; // a standing reply this soon after a command is stale
constexpr auto kPageAnswerWait = std::chrono::seconds(2);  // a page's command waits this long

// The handler gets no pointer of its own to work with, so the pipe's write end is a global.
int gSignalWrite = -1;
// Runs in signal context, where taking a lock, allocating or logging could deadlock. write is
// async-signal-safe, and its byte makes the poll in Run return.
extern "C" void OnBridgeSignal(int) {
  const char byte = 1;
  // write: the count, or -1; nothing to do about a full pipe, it is readable already.
  (void)!::write(gSignalWrite, &byte, 1);
}

// The steady clock does not jump when the system time is set, so deadlines and intervals here
// hold; UtcNow is for display only.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string UtcNow() {
  const time_t now = ::time(nullptr);
  tm t{};
  ::gmtime_r(&now, &t);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &t);
  return text;
}

std::string Trim(const std::string& s) {
  // Text of nothing but blanks has no first character to keep and gives an empty string. Otherwise
  // the length counts both ends: two blanks, then on and a line break, give a = 2, last = 3 and
  // length 2.
  const size_t a = s.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return "";
  return s.substr(a, s.find_last_not_of(" \t\r\n") - a + 1);
}

// "living_room" -> "Living room".
std::string DisplayName(const std::string& name) {
  std::string text = name;
  std::replace(text.begin(), text.end(), '_', ' ');
  if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') text[0] = char(text[0] - 'a' + 'A');
  return text;
}

class Log {
 public:
  explicit Log(bool verbose) : verbose_(verbose) {}
  void Info(const std::string& text) const {
    // The page's workers log through this too, for a wrong password. Each line goes out in a
    // single fprintf, which locks the stream, so lines of two threads do not mix.
    std::fprintf(stderr, "ravlo bridge: %s\n", text.c_str());
    std::fflush(stderr);
  }
  void Detail(const std::string& text) const {
    if (verbose_) Info(text);
  }
  bool verbose() const { return verbose_; }

 private:
  bool verbose_;
};

using Answer = std::optional<std::string>;  // nullopt: queued; else why not

// What the network thread and the page's threads hand over.
struct Event {
  // The kind decides which fields count: reason for Lost, message for Message, command and answer
  // for PageCommand. answer is null for the other kinds.
  enum Kind { Connected, Lost, Message, PageCommand } kind = Message;
  std::string reason;
  MqttMessage message;
  WebCommand command;
  std::shared_ptr<std::promise<Answer>> answer;
};

// A locked queue with a pipe beside it that exists only to make poll return. The bytes carry no
// data, and their number need not match the number of events.
class Inbox {
 public:
  Inbox() {
    int fds[2];
    // pipe2: 0, or -1 with errno.
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe2 failed");
    read_ = fds[0];
    write_ = fds[1];
  }
  ~Inbox() {
    ::close(read_);
    ::close(write_);
  }
  void Push(Event e) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      events_.push_back(std::move(e));
    }
    // Written after the event is stored, so a reader woken by the byte finds the event.
    const char byte = 1;
    (void)!::write(write_, &byte, 1);
  }
  std::vector<Event> Take() {
    char drain[64];
    // The pipe is emptied before the queue is taken. In the other order, an event pushed between
    // the two steps would lose its byte and lie there until some later wake; this way the worst
    // case is one wake with nothing to do. The pipe does not block, so read ends the loop with -1
    // once it is empty.
    while (::read(read_, drain, sizeof drain) > 0) {
    }
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Event> taken;
    // The events are swapped out so that they can be handled without the lock, while other threads
    // go on pushing.
    taken.swap(events_);
    return taken;
  }
  int fd() const { return read_; }

 private:
  int read_ = -1, write_ = -1;
  std::mutex mutex_;
  std::vector<Event> events_;
};

struct Motor {
  MotorConfig config;
  std::string topic;  // <base>/<bridge>/<name>
  std::string uniqueId;
  // The retained values as last published ("" or nullopt: nothing yet).
  std::optional<int> position;
  std::string state;
  std::string availability;
  // The full JSON with last_seen, kept so that PublishAll can send it again.
  std::string attributes;
  std::string attributesCore;  // without last_seen
  int64_t attributesMs = 0;
  // Where the last command sends it: -1 towards 0 %, +1 towards 100 %, 0 unknown.
  int towards = 0;
  // When the last command was queued, -1 before the first; UpdateMotor measures the settling time
  // from it.
  int64_t commandedMs = -1;
  int trend = 0;  // the direction of the last position change
};

// Its callbacks hold this, and UpdatePage works out a motor's index from its address, so motors_
// must not grow, shrink or be reordered after the constructor.
class Bridge {
 public:
  Bridge(BridgeConfig config, const Log& log, int signalFd)
      : config_(std::move(config)), log_(log), signalFd_(signalFd) {
    root_ = config_.baseTopic + "/" + config_.bridgeId;
    for (const MotorConfig& m : config_.motors) {
      Motor motor;
      motor.config = m;
      motor.topic = root_ + "/" + m.name;
      motor.uniqueId = Cat("ravlo_", config_.bridgeId, "_", m.name);
      // Only the id changes, not the topic: bridge up-stairs with motor bed has the id
      // ravlo_up_stairs_bed, but its topics keep the hyphen.
      std::replace(motor.uniqueId.begin(), motor.uniqueId.end(), '-', '_');
      motors_.push_back(std::move(motor));
    }
    // Needs every uniqueId in place, since the discovery topics are built from it. ClearIfStale
    // later uses this set to leave the bridge's own configs alone.
    for (const Motor& m : motors_)
      for (const std::string& t : DiscoveryTopics(m)) ownDiscovery_.insert(t);

    if (config_.http) {
      web_ = std::make_unique<WebServer>(
          *config_.http, config_.motors, [this](const WebCommand& c) { return SubmitFromPage(c); },
          [this](const std::string& line) { log_.Info(line); });
      // Fills each motor's slot before the page is served. The slots start as empty strings, which
      // would leave holes in the JSON that the server joins from them.
      for (const Motor& m : motors_) UpdatePage(m, nullptr);
    }
    if (!config_.mqtt) return;
    MqttOptions o;
    o.host = config_.host;
    o.port = config_.port;
    o.clientId = config_.clientId;
    o.username = config_.username;
    // Points into config_, which is declared before client_ and therefore outlives it.
    o.password = config_.password ? &*config_.password : nullptr;
    o.tls = config_.tls;
    o.caFile = config_.caFile;
    // The broker publishes this will when the connection breaks without a proper disconnect, so a
    // crash also shows as offline.
    o.willTopic = AvailabilityTopic();
    o.willPayload = "offline";
    client_ = std::make_unique<MqttClient>(o);
    client_->onConnection = [this](bool up, const std::string& reason) {
      inbox_.Push({up ? Event::Connected : Event::Lost, reason, {}, {}, {}});
    };
    client_->onMessage = [this](MqttMessage m) {
      inbox_.Push({Event::Message, "", std::move(m), {}, {}});
    };
  }

  int Run() {
    std::string served;
    if (web_) {
      std::string error;
      // Started before the MQTT client, so a page that cannot listen ends the run before any
      // contact with the broker.
      if (!web_->Start(error)) {
        log_.Info(Cat("page: ", error));
        return kBridgeSetupError;
      }
      const std::string& host = config_.http->host;
      // An IPv6 address needs brackets in a URL, or its colons would run into the port: ::1 is
      // shown as [::1].
      served = Cat(", page http://", host.find(':') == std::string::npos ? host : Cat("[", host, "]"),
                   ":", std::to_string(web_->port()), "/");
    }
    std::string broker;
    if (client_)
      broker = Cat(", broker ", config_.tls ? "mqtts://" : "mqtt://", config_.host, ":",
                   std::to_string(config_.port));
    log_.Info(Cat("bridge ", config_.bridgeId, broker, served, ", port ", config_.serialPort, ", ",
                  std::to_string(motors_.size()), " motor(s)"));
    if (client_) client_->Start();
    for (;;) {
      const int64_t now = NowMs();
      for (Event& e : inbox_.Take()) Handle(e);
      ServiceLine(now);

      // Ten seconds is the longest sleep; the link's next tick or the next try to open the port
      // can only shorten it.
      int64_t wake = now + 10000;
      if (link_) {
        int64_t w = link_->NextWakeMs(now);
        // A wake asked for within 20 ms means that a reply is awaited, so the line is looked at
        // after 5 ms at the latest. A wake 300 ms away is left as it is.
        if (w - now <= kAwaitWindowMs) w = std::min(w, now + kReplyWatchMs);
        wake = std::min(wake, w);
      } else {
        wake = std::min(wake, nextOpenMs_);
      }
      pollfd fds[2] = {{signalFd_, POLLIN, 0}, {inbox_.fd(), POLLIN, 0}};
      ::poll(fds, 2, int(std::max<int64_t>(0, wake - NowMs())));
      // Only the signal pipe is checked. The inbox is taken on every round, so its wake-up needs
      // no test of its own.
      if (fds[0].revents & POLLIN) break;
    }
    log_.Info("stopping");
    if (web_) {
      // Answered before the server stops, so that a worker waiting in SubmitFromPage gets its
      // answer at once and does not sit out its two seconds.
      for (Event& e : inbox_.Take())
        if (e.answer) e.answer->set_value("the daemon is stopping");
      web_->Stop();
    }
    if (connected_) {
      // A normal disconnect makes the broker discard the will, so offline has to be published by
      // hand here.
      Publish(AvailabilityTopic(), "offline", true);
      Publish(AdapterTopic(), "offline", true);
      // Acknowledged before the disconnect: a reply left unread on the socket would make the
      // close a reset, and the broker would take it for a lost client.
      client_->WaitForAcknowledgements(500);
    }
    if (client_) client_->Stop();
    CloseLine();
    return kBridgeStopped;
  }

 private:
  std::string AvailabilityTopic() const { return root_ + "/availability"; }
  std::string AdapterTopic() const { return root_ + "/adapter"; }
  std::string CoverTopic(const Motor& m) const {
    return config_.discoveryPrefix + "/cover/" + m.uniqueId + "/config";
  }
  std::string ButtonTopic(const Motor& m, int point) const {
    return config_.discoveryPrefix + "/button/" + m.uniqueId + "_limit" + std::to_string(point) +
           "/config";
  }
  std::vector<std::string> DiscoveryTopics(const Motor& m) const {
    std::vector<std::string> topics{CoverTopic(m)};
    for (int n = 1; n <= 4; ++n) topics.push_back(ButtonTopic(m, n));
    return topics;
  }

  void Publish(const std::string& topic, const std::string& payload, bool retain) {
    if (!connected_) return;  // everything retained goes out again on the next connect
    if (!client_->Publish(topic, payload, retain)) {
      log_.Detail(Cat("not sent (connection lost): ", topic));
      return;
    }
    log_.Detail(Cat("-> ", topic, " ", payload));
  }

  // ----- MQTT events -----

  void Handle(Event& e) {
    switch (e.kind) {
      case Event::Connected:
        // Has to be set before OnConnected, because Publish drops everything while it is false.
        connected_ = true;
        log_.Info("connected to the broker");
        OnConnected();
        break;
      case Event::Lost:
        // While the broker stays away, each failed retry brings another Lost event; a line is
        // logged only when a live connection ends or the reason changes.
        if (connected_ || e.reason != lastLostReason_)
          log_.Info(Cat("broker: ", e.reason, "; retrying"));
        lastLostReason_ = e.reason;
        connected_ = false;
        break;
      case Event::Message:
        OnMessage(e.message);
        break;
      case Event::PageCommand:
        e.answer->set_value(Send(motors_[e.command.motor], e.command.action, e.command.value, "the page"));
        break;
    }
  }

  // On a server thread: hands the command to the bridge's thread and waits for its answer.
  Answer SubmitFromPage(const WebCommand& command) {
    // Shared between the waiting worker and the event: the worker may give up while the event is
    // still in the inbox, and set_value then still needs a live promise.
    auto answer = std::make_shared<std::promise<Answer>>();
    std::future<Answer> future = answer->get_future();
    inbox_.Push({Event::PageCommand, "", {}, command, answer});
    if (future.wait_for(kPageAnswerWait) != std::future_status::ready) return "the daemon is busy";
    return future.get();
  }

  void OnConnected() {
    lastLostReason_.clear();
    // Each plus sign stands for one topic level, here the motor's name. HandleCommand has to know
    // the same three endings.
    for (const char* pattern : {"/+/set", "/+/set_position", "/+/limit/set"})
      client_->Subscribe(root_ + pattern);
    client_->Subscribe(config_.discoveryPrefix + "/status");
    // Retained discovery of motors this bridge no longer has comes back here and is cleared.
    client_->Subscribe(config_.discoveryPrefix + "/cover/+/config");
    client_->Subscribe(config_.discoveryPrefix + "/button/+/config");
    PublishAll();
  }

  void PublishAll() {
    Publish(AvailabilityTopic(), "online", true);
    Publish(AdapterTopic(), link_ ? "online" : "offline", true);
    for (const Motor& m : motors_) {
      // Values never received are left out below, so a motor that has not answered yet gets its
      // discovery but no invented state.
      PublishDiscovery(m);
      if (m.position) Publish(m.topic + "/position", std::to_string(*m.position), true);
      if (!m.state.empty()) Publish(m.topic + "/state", m.state, true);
      if (!m.availability.empty()) Publish(m.topic + "/availability", m.availability, true);
      if (!m.attributes.empty()) Publish(m.topic + "/attributes", m.attributes, true);
    }
  }

  Json DeviceBlock(const Motor& m) const {
    std::string model = "Tubular motor, ";
    model += link::Describe(m.config.Commanded());
    std::string via = "ravlo bridge ";
    via += config_.bridgeId;
    return Json{{"identifiers", Json::array({m.uniqueId})},
                {"name", DisplayName(m.config.name)},
                {"model", model},
                {"suggested_area", DisplayName(m.config.name)},
                {"sw_version", Cat("ravlo 1.0.0 (", via, ")")}};
  }

  // The bridge's own topic must stay first: ClearIfStale recognises this bridge's configs by the
  // first entry. With the mode all, Home Assistant shows a motor as available only while all three
  // topics say online.
  Json Availability(const Motor& m) const {
    return Json::array({Json{{"topic", AvailabilityTopic()}}, Json{{"topic", AdapterTopic()}},
                        Json{{"topic", m.topic + "/availability"}}});
  }

  // The topics and payloads announced here must match what OnConnected subscribes to and what
  // HandleCommand accepts, or the entity appears but its commands are ignored.
  void PublishDiscovery(const Motor& m) {
    Json cover;
    cover["name"] = nullptr;  // the entity is the device itself
    cover["unique_id"] = m.uniqueId;
    cover["device"] = DeviceBlock(m);
    if (!m.config.deviceClass.empty()) cover["device_class"] = m.config.deviceClass;
    cover["availability"] = Availability(m);
    cover["availability_mode"] = "all";
    cover["command_topic"] = m.topic + "/set";
    cover["payload_open"] = "OPEN";
    cover["payload_close"] = "CLOSE";
    cover["payload_stop"] = "STOP";
    cover["position_topic"] = m.topic + "/position";
    cover["set_position_topic"] = m.topic + "/set_position";
    // 0 % is the open end of the motor's travel, unless it is mounted the other way round.
    cover["position_open"] = m.config.invert ? 100 : 0;
    cover["position_closed"] = m.config.invert ? 0 : 100;
    cover["state_topic"] = m.topic + "/state";
    cover["state_open"] = "open";
    cover["state_opening"] = "opening";
    cover["state_closed"] = "closed";
    cover["state_closing"] = "closing";
    cover["state_stopped"] = "stopped";
    cover["json_attributes_topic"] = m.topic + "/attributes";
    // Commands must not be retained, because HandleCommand refuses retained ones.
    cover["retain"] = false;
    cover["qos"] = 0;
    Publish(CoverTopic(m), cover.dump(), true);
    for (int n = 1; n <= 4; ++n) {
      Json button;
      button["name"] = Cat("Limit point ", std::to_string(n));
      button["unique_id"] = m.uniqueId + "_limit" + std::to_string(n);
      // The same identifier as the cover's is enough for Home Assistant to put the button under
      // the same device.
      button["device"] = Json{{"identifiers", Json::array({m.uniqueId})}};
      button["availability"] = Availability(m);
      button["availability_mode"] = "all";
      button["command_topic"] = m.topic + "/limit/set";
      button["payload_press"] = std::to_string(n);
      button["retain"] = false;
      button["qos"] = 0;
      Publish(ButtonTopic(m, n), button.dump(), true);
    }
  }

  void OnMessage(const MqttMessage& msg) {
    log_.Detail(Cat("<- ", msg.topic, " ", msg.payload, msg.retained ? " (retained)" : ""));
    // Tested before the general prefix below, which this topic matches too; there it would be
    // taken for a discovery config.
    if (msg.topic == config_.discoveryPrefix + "/status") {
      if (Trim(msg.payload) == "online") {
        log_.Info("Home Assistant is online: discovery and states again");
        PublishAll();
      }
      return;
    }
    if (msg.topic.rfind(config_.discoveryPrefix + "/", 0) == 0) {
      ClearIfStale(msg);
      return;
    }
    HandleCommand(msg);
  }

  // A retained discovery config that names this bridge's availability topic but no motor of
  // the config: a motor that was removed. An empty retained message removes it.
  void ClearIfStale(const MqttMessage& msg) {
    // The subscription also returns the configs of motors that are still in use, so those must be
    // skipped or the bridge would delete its own discovery.
    if (msg.payload.empty() || ownDiscovery_.count(msg.topic)) return;
    const Json config = Json::parse(msg.payload, nullptr, false);
    if (!config.is_object() || !config.contains("availability")) return;
    const Json& a = config["availability"];
    if (!a.is_array() || a.empty() || !a[0].is_object() || a[0].value("topic", "") != AvailabilityTopic())
      return;
    log_.Info(Cat("clearing the discovery of a motor no longer configured: ", msg.topic));
    Publish(msg.topic, "", true);
  }

  // Splits the topic behind the root into the motor's name and the rest: root/kitchen/limit/set
  // gives kitchen and limit/set. Null when there is no second level or no motor has that name.
  Motor* MotorOfTopic(const std::string& topic, std::string& rest) {
    const std::string prefix = root_ + "/";
    if (topic.rfind(prefix, 0) != 0) return nullptr;
    const size_t slash = topic.find('/', prefix.size());
    if (slash == std::string::npos) return nullptr;
    const std::string name = topic.substr(prefix.size(), slash - prefix.size());
    rest = topic.substr(slash + 1);
    for (Motor& m : motors_)
      if (m.config.name == name) return &m;
    return nullptr;
  }

  void HandleCommand(const MqttMessage& msg) {
    std::string rest;
    Motor* m = MotorOfTopic(msg.topic, rest);
    if (!m) {
      log_.Info(Cat("ignored ", msg.topic, ": no such motor in ", config_.file));
      return;
    }
    if (msg.retained) {
      // A broker replaying an old command must not move a blind.
      log_.Info(Cat("ignored a retained command on ", msg.topic));
      return;
    }
    const std::string payload = Trim(msg.payload);
    std::string quoted = "\"";
    // Cut to 40 bytes so that a huge payload cannot flood the log.
    quoted += payload.substr(0, 40);
    quoted += '"';
    std::string action;
    int value = 0;
    if (rest == "set") {
      std::string word = payload;
      std::transform(word.begin(), word.end(), word.begin(), ::tolower);
      if (word != "open" && word != "close" && word != "stop") {
        log_.Info(Cat("ignored ", msg.topic, " ", quoted, ": expected OPEN, CLOSE or STOP"));
        return;
      }
      action = word;
    } else if (rest == "set_position" || rest == "limit/set") {
      const bool position = rest == "set_position";
      char* end = nullptr;
      const long n = std::strtol(payload.c_str(), &end, 10);
      const long low = position ? 0 : 1, high = position ? 100 : 4;
      // strtol reads an empty payload as 0 with nothing left over, which would pass as position 0,
      // hence the separate test. 50% stops at the percent sign and is refused, and a number too
      // large for long is clamped and fails the range.
      if (payload.empty() || *end != '\0' || n < low || n > high) {
        log_.Info(Cat("ignored ", msg.topic, " ", quoted,
                      position ? ": a position is 0 to 100" : ": limit points are 1 to 4"));
        return;
      }
      action = position ? "position" : "limit";
      value = int(n);
    } else {
      log_.Info(Cat("ignored ", msg.topic, ": not a command topic"));
      return;
    }
    if (const Answer refused = Send(*m, action, value, msg.topic))
      log_.Info(Cat("dropped ", msg.topic, " ", quoted, ": ", *refused));
  }

  // Queues a checked command (open, close, stop, position 0..100, limit 1..4); nullopt when
  // it is queued, else why not.
  Answer Send(Motor& m, const std::string& action, int value, const std::string& from) {
    if (!link_) return std::string("the transmitter's port is not open");
    uint8_t command = kCmdMotion;
    uint8_t parameter = uint8_t(value);
    int towards = 0;
    // Directions follow the reported position: -1 is towards 0 and +1 towards 100. Without invert,
    // open runs up towards 0; with invert, it runs down towards 100, in line with position_open in
    // the discovery.
    const int openWay = m.config.invert ? +1 : -1;
    if (action == "open") {
      parameter = m.config.invert ? kParamDown : kParamUp;
      towards = openWay;
    } else if (action == "close") {
      parameter = m.config.invert ? kParamUp : kParamDown;
      towards = -openWay;
    } else if (action == "stop") {
      parameter = kParamStop;
    } else if (action == "position") {
      command = kCmdGoToPosition;
      // From 30 to 70 is +1, from 70 to 30 is -1. With no known position the direction stays 0,
      // and StateOf goes by the observed trend instead.
      if (m.position) towards = value > *m.position ? +1 : value < *m.position ? -1 : 0;
    }
    log_.Info(Cat(m.config.name, ": ", action, action == "position" || action == "limit" ? Cat(" ", std::to_string(value)) : "",
                  " from ", from));
    m.towards = towards;
    // Starts the settling time in which a reply that still shows the motor at rest does not clear
    // towards.
    m.commandedMs = NowMs();
    link_->Queue(m.config.Commanded(), command, parameter);
    return std::nullopt;
  }

  // ----- the line -----

  void ServiceLine(int64_t now) {
    // While the port is closed, each round ends here until nextOpenMs_; after a successful open
    // the new link is serviced in the same round.
    if (!link_) {
      if (now < nextOpenMs_) return;
      OpenLine();
      if (!link_) return;
    }
    link_->Service(now);
    if (link_->Failure()) {
      log_.Info(line_.label + ": " + link::DescribeFailure(*link_->Failure()) + "; trying again every " +
                std::to_string(kReopenMs / 1000) + " s");
      // Matches none of the texts that OpenLine builds, so the first failed reopen is logged and
      // the identical ones after it are not.
      lastOpenFailure_ = "gone";
      CloseLine();
      nextOpenMs_ = now + kReopenMs;
      Publish(AdapterTopic(), "offline", true);
    }
  }

  void OpenLine() {
    line_ = link::OpenLine(config_.serialPort);
    if (!line_.line) {
      nextOpenMs_ = NowMs() + kReopenMs;
      const std::string failure = line_.label + ": " + line_.reason;
      if (failure != lastOpenFailure_)
        log_.Info(failure + "; trying again every " + std::to_string(kReopenMs / 1000) + " s");
      lastOpenFailure_ = failure;
      if (!adapterReported_) Publish(AdapterTopic(), "offline", true);
      // Publish does nothing without a connection, so the flag is set only when offline could go
      // out; after that it is not repeated with every try.
      adapterReported_ = connected_;
      return;
    }
    lastOpenFailure_.clear();
    adapterReported_ = false;
    log_.Info(line_.label + ": open");
    link_ = std::make_unique<link::TransmitterLink>(*line_.line);
    // Each open builds a new link, which knows no motors yet, so the watches and the callback are
    // set every time.
    for (const Motor& m : motors_) link_->Watch(m.config.Polled());
    link_->onUpdate = [this](MotorAddress polled, const MotorState& s) { OnUpdate(polled, s); };
    Publish(AdapterTopic(), "online", true);
    if (web_) web_->SetAdapter(true);
  }

  void CloseLine() {
    // The link works on the line by reference, so it goes first.
    link_.reset();
    if (line_.line) line_.line->close();
    line_.line.reset();
    if (!web_) return;
    web_->SetAdapter(false);
    // Only the page needs each motor marked. For MQTT, the adapter topic going offline already
    // makes all of them unavailable.
    for (const Motor& m : motors_) UpdatePage(m, nullptr);
  }

  // ----- motor state -----

  void OnUpdate(MotorAddress polled, const MotorState& s) {
    for (size_t i = 0; i < motors_.size(); ++i) {
      // The loop goes on after a match, so motors that share a polled address all get the state.
      // UpdateMotor runs first because the page shows the m.state it sets.
      if (motors_[i].config.Polled() != polled) continue;
      UpdateMotor(motors_[i], s);
      UpdatePage(motors_[i], &s);
    }
  }

  // The motor as the page shows it; without a state (the port closed) it is unavailable.
  void UpdatePage(const Motor& m, const MotorState* s) {
    if (!web_) return;
    // Too many misses end availability but not the last known position, which stays shown while
    // replied holds: position 40 with three misses gives 40, available false and moving false.
    const bool available = s && s->replied && s->misses < kMissesForOffline;
    const bool valid = s && s->replied && s->last.positionValid;
    Json points = Json::array();
    // Bit n - 1 stands for limit point n, so a value of 5 (binary 0101) gives the points 1 and 3.
    // Without a reply the loop does not run and the list is empty.
    for (int n = 1; s && s->replied && n <= 4; ++n)
      if (s->last.limitPoints & (1u << (n - 1))) points.push_back(n);
    Json j{{"name", m.config.name},
           {"id", m.config.id},
           {"channels", link::Channels(m.config.mask)},
           {"position", valid ? Json(s->last.position) : Json()},
           {"position_valid", valid},
           {"limit_points", points},
           {"moving", available && s->moving()},
           {"available", available},
           {"state", m.state.empty() ? "unknown" : m.state}};
    // The index comes from the address, so m must be an element of motors_ and not a copy. motors_
    // has the order of config_.motors, which is also the server's.
    web_->SetMotor(size_t(&m - motors_.data()), j.dump());
  }

  void UpdateMotor(Motor& m, const MotorState& s) {
    if (s.misses >= kMissesForOffline) {
      SetRetained(m.availability, "offline", m.topic + "/availability");
      return;
    }
    // One or two misses change nothing: the last values stand until the third miss in a row, or
    // until the next valid reply.
    if (s.misses != 0 || !s.replied) return;
    SetRetained(m.availability, "online", m.topic + "/availability");
    const DecodedReply& r = s.last;
    const int64_t now = NowMs();
    if (r.positionValid) {
      // Compared before m.position is overwritten. An unchanged position keeps the earlier trend.
      if (m.position && *m.position != r.position) m.trend = r.position > *m.position ? +1 : -1;
      // An empty optional differs from every number, so the first valid position is always taken.
      if (m.position != int(r.position)) {
        m.position = r.position;
        Publish(m.topic + "/position", std::to_string(r.position), true);
      }
    }
    // A motor may not have started when the first reply after a command arrives. One at rest 400
    // ms after the command keeps the direction for StateOf; one at rest after 1200 ms clears it.
    if (!s.moving() && now - m.commandedMs > kCommandSettleMs) {
      m.towards = 0;
      m.trend = 0;
    }
    SetRetained(m.state, StateOf(m, s), m.topic + "/state");

    Json points = Json::array();
    for (int n = 1; n <= 4; ++n)
      if (r.limitPoints & (1u << (n - 1))) points.push_back(n);
    Json a;
    a["position_valid"] = r.positionValid;
    a["limit_points"] = points;
    a["moving"] = r.moving;
    // Sent when something in it changes, and for last_seen alone once a minute.
    const std::string core = a.dump();
    if (core == m.attributesCore && now - m.attributesMs < kLastSeenRefreshMs) return;
    m.attributesCore = core;
    m.attributesMs = now;
    // Added after core was taken. Inside the comparison, the changing time would make nearly every
    // reply look like a change.
    a["last_seen"] = UtcNow();
    m.attributes = a.dump();
    Publish(m.topic + "/attributes", m.attributes, true);
  }

  std::string StateOf(const Motor& m, const MotorState& s) const {
    const bool invert = m.config.invert;
    if (s.moving()) {
      // The commanded direction wins over the observed one, as it is known before the position has
      // moved.
      int way = m.towards != 0 ? m.towards : m.trend;
      // With no direction at all, a state that already tells one is kept, so it does not flip
      // halfway; otherwise opening is assumed.
      if (way == 0) return m.state == "opening" || m.state == "closing" ? m.state : "opening";
      // invert swaps the meaning: way -1 is opening on a normal motor, while on an inverted one
      // (true != true) it is closing.
      const bool towardsOpen = (way < 0) != invert;
      return towardsOpen ? "opening" : "closing";
    }
    if (s.last.positionValid) {
      // Only the exact ends count as open or closed; every other position, or an invalid one, is
      // reported as stopped.
      if (s.last.position == 0) return invert ? "closed" : "open";
      if (s.last.position == 100) return invert ? "open" : "closed";
    }
    return "stopped";
  }

  void SetRetained(std::string& held, const std::string& value, const std::string& topic) {
    if (held == value) return;
    // Stored even when there is no connection and Publish drops the message; PublishAll sends it
    // at the next connect.
    held = value;
    Publish(topic, value, true);
  }

  BridgeConfig config_;
  const Log& log_;
  int signalFd_;
  std::string root_;
  std::vector<Motor> motors_;
  std::set<std::string> ownDiscovery_;

  Inbox inbox_;
  // After inbox_: their threads are gone before the inbox. Either may be absent.
  std::unique_ptr<MqttClient> client_;
  std::unique_ptr<WebServer> web_;
  bool connected_ = false;
  std::string lastLostReason_;

  // Declared before link_, so that it is destroyed after the link that uses it.
  link::OpenedLine line_;
  std::unique_ptr<link::TransmitterLink> link_;
  int64_t nextOpenMs_ = 0;
  std::string lastOpenFailure_;
  bool adapterReported_ = false;
};

}  // namespace

int RunBridge(const std::string& configFile, bool verbose) {
  // Bridge keeps a reference to this, so it has to outlive the bridge below.
  const Log log(verbose);
  BridgeConfig config;
  try {
    config = LoadBridgeConfig(configFile, std::getenv("RAVLO_MQTT_PASSWORD"));
  } catch (const ConfigError& e) {
    std::fprintf(stderr, "ravlo: %s\n", e.text.c_str());
    return kBridgeBadConfig;
  }

  int fds[2];
  // pipe2: 0, or -1 with errno.
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    log.Info("cannot create a pipe");
    return kBridgeSetupError;
  }
  // Set before the handlers are installed, so a signal that comes at once already finds the pipe.
  gSignalWrite = fds[1];
  struct sigaction action {};
  action.sa_handler = OnBridgeSignal;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  int code = kBridgeStopped;
  try {
    Bridge bridge(std::move(config), log, fds[0]);
    code = bridge.Run();
  } catch (const std::runtime_error& e) {
    // Setup failures thrown as runtime_error, such as the inbox failing to get its pipe, end up as
    // an exit code here.
    log.Info(e.what());
    code = kBridgeSetupError;
  }
  return code;
}

}  // namespace ravlo::bridge
