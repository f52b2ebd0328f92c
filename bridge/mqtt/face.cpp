#include "bridge/mqtt/face.h"

#include <time.h>

#include "bridge/mqtt/discovery.h"
#include "link/clock.h"
#include "link/motor_view_json.h"
#include "net/host_port.h"
#include "protocol/version.h"

namespace ravlo::bridge::mqtt {
namespace {

constexpr int64_t kLostLogMs = 60000;

std::string UtcNow() {
  const time_t now = ::time(nullptr);
  tm t{};
  ::gmtime_r(&now, &t);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &t);
  return text;
}

}  // namespace

MqttFace::MqttFace(const BridgeConfig& config, const std::vector<MotorStatus>& motors, Inbox& inbox,
                   const Log& log)
    : config_(config), motors_(motors), log_(log), topics_(config) {
  for (const MotorStatus& m : motors_)
    for (std::string& t : DiscoveryTopicsOf(config_, m.config()))
      ownDiscovery_.insert(std::move(t));
  // Without group: true the group's cover of an earlier run is one to clear.
  if (config_.group) ownDiscovery_.insert(GroupDiscoveryTopic(config_));
  attributes_.resize(motors_.size());
  lastSeen_.resize(motors_.size());
  MqttOptions o;
  o.host = config_.host;
  o.port = config_.port;
  o.clientId = config_.clientId;
  o.username = config_.username;
  o.password = config_.password ? &*config_.password : nullptr;
  o.tls = config_.tls;
  o.caFile = config_.caFile;
  o.willTopic = topics_.Availability();
  o.willPayload = "offline";
  client_ = std::make_unique<MqttClient>(o);
  client_->onConnection = [&inbox](bool up, const std::string& reason) {
    if (up)
      inbox.Push(BrokerConnected{});
    else
      inbox.Push(BrokerLost{reason});
  };
  client_->onMessage = [&inbox](MqttMessage m) { inbox.Push(BrokerMessage{std::move(m)}); };
}

MqttFace::~MqttFace() = default;

std::string MqttFace::Url() const {
  return Cat(config_.tls ? "mqtts://" : "mqtt://", JoinHostPort(config_.host, config_.port));
}

void MqttFace::Start() {
  client_->Start();
}

void MqttFace::Stop() {
  if (connected_) {
    Publish(topics_.Availability(), "offline", true);
    Publish(topics_.Adapter(), "offline", true);
    // Acknowledged before the disconnect: a reply left unread on the socket would make the
    // close a reset, and the broker would take it for a lost client.
    client_->WaitForAcknowledgements(500);
  }
  client_->Stop();
}

void MqttFace::Publish(const std::string& topic, const std::string& payload, bool retain) {
  if (!connected_) return;  // everything retained goes out again on the next connect
  if (!client_->Publish(topic, payload, retain)) {
    log_.Detail(Cat("not sent (connection lost): ", topic));
    return;
  }
  if (log_.verbose()) log_.Detail(Cat("-> ", topic, " ", payload));
}

void MqttFace::Connected() {
  connected_ = true;
  log_.Info("connected to the broker");
  lastLostReason_.clear();
  // "/+/set" takes the group's <base>/<bridge>/group/set too.
  for (const char* pattern : {"/+/set", "/+/set_position", "/+/limit/set"})
    client_->Subscribe(topics_.root + pattern);
  client_->Subscribe(topics_.HomeAssistantStatus());
  // Retained discovery of motors this bridge no longer has comes back here and is cleared.
  client_->Subscribe(config_.discoveryPrefix + "/cover/+/config");
  client_->Subscribe(config_.discoveryPrefix + "/button/+/config");
  PublishAll();
}

// A fault that lasts (a broker that is down, or refuses the credentials) is logged when it
// starts and then once a minute; libmosquitto retries after 1 s and then every 2 s, and a
// broker that refuses the client less and less often, up to once a minute.
void MqttFace::Lost(const std::string& reason) {
  const int64_t now = link::NowMs();
  if (connected_ || reason != lastLostReason_ || now - lastLostLogMs_ >= kLostLogMs) {
    log_.Warning(Cat("broker: ", reason, "; retrying"));
    lastLostLogMs_ = now;
  }
  lastLostReason_ = reason;
  connected_ = false;
}

void MqttFace::AdapterChanged(bool online) {
  if (adapterKnown_ && online == adapterOnline_) return;  // said once per change
  adapterKnown_ = true;
  adapterOnline_ = online;
  Publish(topics_.Adapter(), online ? "online" : "offline", true);
}

void MqttFace::PublishAll() {
  Publish(topics_.Availability(), "online", true);
  Publish(topics_.Adapter(), adapterOnline_ ? "online" : "offline", true);
  const std::string version = "ravlo " RAVLO_VERSION;
  if (config_.group) {
    const Retained group = GroupDiscoveryOf(config_, version);
    Publish(group.topic, group.payload, true);
  }
  for (size_t i = 0; i < motors_.size(); ++i) {
    for (const Retained& r : DiscoveryOf(config_, motors_[i].config(), version))
      Publish(r.topic, r.payload, true);
    MotorChanged(i, MotorChanges{true, true, true, false});
    if (!attributes_[i].empty())
      Publish(topics_.Motor(motors_[i].config().name) + "/attributes", attributes_[i], true);
  }
}

void MqttFace::Forget(const MotorConfig& motor) {
  for (const std::string& topic : DiscoveryTopicsOf(config_, motor)) Publish(topic, "", true);
  const std::string base = topics_.Motor(motor.name);
  for (const char* leaf : {"/position", "/state", "/availability", "/attributes"})
    Publish(base + leaf, "", true);
}

void MqttFace::MotorChanged(size_t index, const MotorChanges& what) {
  const MotorStatus& m = motors_[index];
  const std::string base = topics_.Motor(m.config().name);
  if (what.position && m.position())
    Publish(base + "/position", std::to_string(*m.position()), true);
  if (what.state && !m.state().empty()) Publish(base + "/state", m.state(), true);
  if (what.availability && !m.availability().empty())
    Publish(base + "/availability", m.availability(), true);
  if (what.attributes && m.attributes()) {
    // The view's fields with the time of the latest reply: this one's, while it is replying.
    if (m.attributes()->replying) lastSeen_[index] = UtcNow();
    link::ViewExtras extras;
    extras.lastSeen = lastSeen_[index];
    attributes_[index] = link::ViewJson(*m.attributes(), extras).dump();
    Publish(base + "/attributes", attributes_[index], true);
  }
}

void MqttFace::Message(const MqttMessage& msg) {
  if (log_.verbose())
    log_.Detail(Cat("<- ", msg.topic, " ", msg.payload, msg.retained ? " (retained)" : ""));
  if (msg.topic == topics_.HomeAssistantStatus()) {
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

void MqttFace::ClearIfStale(const MqttMessage& msg) {
  if (ownDiscovery_.count(msg.topic) ||
      !IsStaleDiscovery(msg.topic, msg.payload, {}, topics_.Availability()))
    return;
  log_.Info(Cat("clearing the discovery of a motor or group no longer configured: ", msg.topic));
  Publish(msg.topic, "", true);
}

void MqttFace::HandleCommand(const MqttMessage& msg) {
  if (Trim(msg.payload).empty()) {
    // Never a command: a retained command being cleared (an empty retained message).
    log_.Detail(Cat("an empty message on ", msg.topic, ": nothing to do"));
    return;
  }
  const std::optional<TopicParts> parts = ParseMotorTopic(msg.topic, topics_.root);
  // With group: true no motor is named group (the config refuses it).
  const bool group = config_.group && parts && parts->motor == kGroupName;
  size_t index = group ? kGroupMotor : motors_.size();
  for (size_t i = 0; parts && !group && i < motors_.size(); ++i)
    if (motors_[i].config().name == parts->motor) index = i;
  if (index == motors_.size()) {
    log_.Warning(Cat("ignored ", msg.topic, ": no such motor in ", config_.file));
    return;
  }
  if (msg.retained) {
    // A broker replaying an old command must not move a blind.
    log_.Warning(Cat("ignored a retained command on ", msg.topic));
    return;
  }
  if (!parts->kind || (group && *parts->kind != CommandTopic::Set)) {
    log_.Warning(Cat("ignored ", msg.topic,
                     group ? ": the group takes OPEN, CLOSE and STOP on its set topic only"
                           : ": not a command topic"));
    return;
  }
  const std::string quoted = Cat("\"", Trim(msg.payload).substr(0, 40), "\"");
  std::string why;
  const std::optional<link::MotorCommand> command =
      ParseCommandPayload(*parts->kind, msg.payload, &why);
  if (!command) {
    log_.Warning(Cat("ignored ", msg.topic, " ", quoted, ": ", why));
    return;
  }
  if (const Answer refused = onCommand(index, *command, msg.topic))
    log_.Warning(Cat("dropped ", msg.topic, " ", quoted, ": ", *refused));
}

}  // namespace ravlo::bridge::mqtt
