/*
 * Runs a libmosquitto client on the caller's thread and turns its callbacks into state the caller
 * can poll. The constructor creates and configures the client, Connect opens the connection and
 * waits for the answer, and later replies are handled only while the caller is inside Loop.
 * Subscribe and Publish therefore just start an exchange, and Loop has to run before its
 * acknowledgement is counted. Set-up errors are kept until Connect, which returns them as text.
 */
#include "bridge/mqtt/once.h"

#include <mosquitto.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "link/clock.h"

namespace ravlo::bridge::mqtt {
namespace {

std::string ErrnoText() {
  std::string text = std::strerror(errno);
  text[0] = char(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// libmosquitto's error codes as words; MOSQ_ERR_ERRNO: errno says why (refused, unreachable).
std::string Why(int rc) {
  return rc == MOSQ_ERR_ERRNO ? ErrnoText() : std::string(mosquitto_strerror(rc));
}

}  // namespace

BrokerOnce::BrokerOnce(const BridgeConfig& c, const std::string& idSuffix) {
  mosquitto_lib_init();
  // The config's ID is cut, not the suffix that sets this client apart from the daemon: with
  // "-check" (6 bytes) at most 178 bytes of it remain, 184 together.
  const std::string id = Cat(c.clientId.substr(0, 184 - idSuffix.size()), idSuffix);
  m_ = mosquitto_new(id.c_str(), true, this);
  if (!m_) return;
  // Each step as the daemon takes it: one that fails here fails there, so the check says so.
  // mosquitto_username_pw_set and mosquitto_tls_set: MOSQ_ERR_SUCCESS, or why not.
  int rc = MOSQ_ERR_SUCCESS;
  if (!c.username.empty() &&
      (rc = mosquitto_username_pw_set(
           m_, c.username.c_str(), c.password ? c.password->c_str() : nullptr)) != MOSQ_ERR_SUCCESS)
    setUp_ = Cat("the user name and password: ", Why(rc));
  // Skipped once the credentials have failed, so setUp_ keeps the first reason.
  if (setUp_.empty() && c.tls &&
      (rc = mosquitto_tls_set(m_, c.caFile.empty() ? nullptr : c.caFile.c_str(),
                              c.caFile.empty() ? "/etc/ssl/certs" : nullptr, nullptr, nullptr,
                              nullptr)) != MOSQ_ERR_SUCCESS)
    setUp_ = Cat("TLS with ", c.caFile.empty() ? "/etc/ssl/certs" : c.caFile, ": ", Why(rc));
  mosquitto_connect_callback_set(m_, OnConnect);
  mosquitto_subscribe_callback_set(m_, [](mosquitto*, void* self, int, int, const int*) {
    ++static_cast<BrokerOnce*>(self)->subscribed_;
  });
  mosquitto_publish_callback_set(
      m_, [](mosquitto*, void* self, int) { --static_cast<BrokerOnce*>(self)->pending_; });
  mosquitto_message_callback_set(m_, [](mosquitto*, void* self, const mosquitto_message* msg) {
    auto* once = static_cast<BrokerOnce*>(self);
    MqttMessage message;
    message.topic = msg->topic;
    // An empty message can come with a null payload pointer, so the string is then left empty.
    // libmosquitto frees msg after the callback, hence the copies.
    if (msg->payloadlen > 0)
      message.payload.assign(static_cast<const char*>(msg->payload), size_t(msg->payloadlen));
    message.retained = msg->retain;
    once->received.push_back(std::move(message));
    once->lastMessageMs = link::NowMs();
  });
  host_ = c.host;
  port_ = c.port;
}

// Does not wait for acknowledgements: run Loop until Pending() is 0 first if the messages must
// arrive.
BrokerOnce::~BrokerOnce() {
  if (m_) {
    mosquitto_disconnect(m_);
    mosquitto_destroy(m_);
  }
  mosquitto_lib_cleanup();
}

void BrokerOnce::OnConnect(mosquitto*, void* self, int rc) {
  auto* once = static_cast<BrokerOnce*>(self);
  once->answered_ = true;
  once->connack_ = rc;
}

std::optional<std::string> BrokerOnce::Connect(int64_t waitMs) {
  if (!m_) return std::string("cannot create the MQTT client");
  if (!setUp_.empty()) return setUp_;
  // mosquitto_connect: MOSQ_ERR_SUCCESS once the connection is made and CONNECT sent; the
  // broker's answer comes in the loop.
  const int rc = mosquitto_connect(m_, host_.c_str(), port_, 10);
  if (rc != MOSQ_ERR_SUCCESS) return Why(rc);
  for (const int64_t end = link::NowMs() + waitMs; !answered_ && link::NowMs() < end;) {
    // A broker that refuses the client may close the connection right after its answer, so Loop
    // can fail with answered_ already set; connack_ then gives the reason below.
    if (auto why = Loop(100)) {
      if (!answered_) return why;
    }
  }
  if (!answered_) return Cat("no answer in ", std::to_string(waitMs / 1000), " s");
  if (connack_ != 0) return std::string(mosquitto_connack_string(connack_));
  return std::nullopt;
}

std::optional<std::string> BrokerOnce::Loop(int ms) {
  const int rc = mosquitto_loop(m_, ms, 1);
  if (rc == MOSQ_ERR_SUCCESS) return std::nullopt;
  return Why(rc);
}

bool BrokerOnce::Subscribe(const std::string& pattern) {
  return mosquitto_subscribe(m_, nullptr, pattern.c_str(), 1) == MOSQ_ERR_SUCCESS;
}

bool BrokerOnce::Publish(const std::string& topic, const std::string& payload, bool retain) {
  if (mosquitto_publish(m_, nullptr, topic.c_str(), int(payload.size()), payload.data(), 1,
                        retain) != MOSQ_ERR_SUCCESS)
    return false;
  // Counted down by the publish callback, which at QoS 1 comes with the broker's PUBACK, during a
  // later Loop.
  ++pending_;
  return true;
}

}  // namespace ravlo::bridge::mqtt
