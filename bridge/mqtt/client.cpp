#include "bridge/mqtt/client.h"

#include <mosquitto.h>

#include <chrono>
#include <stdexcept>

namespace ravlo::bridge::mqtt {
namespace {

// mosquitto_lib_init() once for the program, mosquitto_lib_cleanup() at its end.
struct Library {
  Library() { mosquitto_lib_init(); }
  ~Library() { mosquitto_lib_cleanup(); }
};

// The library waits whole seconds and grows its wait by doubling it, or else by adding the
// first: a policy it cannot follow exactly is refused (MOSQ_ERR_INVAL).
int SetReconnectDelay(mosquitto* client, const link::RetryPolicy& policy) {
  if (policy.firstMs % 1000 != 0 || policy.mostMs % 1000 != 0 ||
      (policy.factor != 2 && policy.firstMs != policy.mostMs))
    return MOSQ_ERR_INVAL;
  return mosquitto_reconnect_delay_set(client, unsigned(policy.firstMs / 1000),
                                       unsigned(policy.mostMs / 1000), true);
}

void Check(int rc, const char* what) {
  if (rc == MOSQ_ERR_SUCCESS) return;
  std::string text = what;
  text += ": ";
  text += mosquitto_strerror(rc);
  throw std::runtime_error(text);
}

}  // namespace

MqttClient::MqttClient(const MqttOptions& options) : options_(options) {
  static Library library;
  client_ = mosquitto_new(options.clientId.c_str(), true, this);
  if (!client_) throw std::runtime_error("cannot create the MQTT client");
  try {
    if (!options.username.empty())
      Check(mosquitto_username_pw_set(client_, options.username.c_str(),
                                      options.password ? options.password->c_str() : nullptr),
            "user name");
    if (options.tls)
      Check(mosquitto_tls_set(client_, options.caFile.empty() ? nullptr : options.caFile.c_str(),
                              options.caFile.empty() ? "/etc/ssl/certs" : nullptr, nullptr, nullptr,
                              nullptr),
            "TLS");
    if (!options.willTopic.empty())
      Check(mosquitto_will_set(client_, options.willTopic.c_str(), int(options.willPayload.size()),
                               options.willPayload.data(), 1, true),
            "last will");
    Check(SetReconnectDelay(client_, options.reconnect), "reconnect delay");
  } catch (...) {
    mosquitto_destroy(client_);
    throw;
  }
  mosquitto_connect_callback_set(client_, &MqttClient::OnConnect);
  mosquitto_disconnect_callback_set(client_, &MqttClient::OnDisconnect);
  mosquitto_message_callback_set(client_, &MqttClient::OnMessage);
  mosquitto_publish_callback_set(client_, &MqttClient::OnPublish);
}

MqttClient::~MqttClient() {
  Stop();
  mosquitto_destroy(client_);
}

void MqttClient::Start() {
  // A broker that is down now is no error: the thread retries until it answers. Only a bad
  // host name or a setup error fails here, and the thread retries those as well.
  const int rc = mosquitto_connect_async(client_, options_.host.c_str(), options_.port,
                                         options_.keepaliveSeconds);
  if (rc != MOSQ_ERR_SUCCESS && onConnection) onConnection(false, mosquitto_strerror(rc));
  Check(mosquitto_loop_start(client_), "network thread");
  started_ = true;
}

bool MqttClient::Publish(const std::string& topic, const std::string& payload, bool retain) {
  if (mosquitto_publish(client_, nullptr, topic.c_str(), int(payload.size()), payload.data(), 1,
                        retain) != MOSQ_ERR_SUCCESS)
    return false;
  std::lock_guard<std::mutex> lock(mutex_);
  ++published_;
  return true;
}

bool MqttClient::WaitForAcknowledgements(int timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  return acknowledged_changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                        [this] { return acknowledged_ >= published_; });
}

void MqttClient::OnPublish(mosquitto*, void* self, int) {
  auto* c = static_cast<MqttClient*>(self);
  std::lock_guard<std::mutex> lock(c->mutex_);
  ++c->acknowledged_;
  c->acknowledged_changed_.notify_all();
}

bool MqttClient::Subscribe(const std::string& pattern) {
  return mosquitto_subscribe(client_, nullptr, pattern.c_str(), 0) == MOSQ_ERR_SUCCESS;
}

void MqttClient::Stop() {
  if (!started_) return;
  started_ = false;
  const bool wasConnected = mosquitto_disconnect(client_) == MOSQ_ERR_SUCCESS;
  // Connected: the thread ends once the disconnect is out. Otherwise it may sit in a
  // reconnect wait or a connect to an unreachable host: it is cancelled.
  mosquitto_loop_stop(client_, !wasConnected);
}

void MqttClient::OnConnect(mosquitto*, void* self, int rc) {
  auto* c = static_cast<MqttClient*>(self);
  {
    // What went out on an earlier connection is never acknowledged now.
    std::lock_guard<std::mutex> lock(c->mutex_);
    c->acknowledged_ = c->published_;
  }
  // The library's reconnect loop runs on this thread and reads the delays before each wait.
  SetReconnectDelay(c->client_, rc == 0 ? c->options_.reconnect : c->options_.refused);
  if (!c->onConnection) return;
  if (rc == 0) {
    c->onConnection(true, "");
    return;
  }
  // "Connection Refused: not authorised." -> "the broker refused the client: not authorised";
  // the disconnect that follows is the same event and is not reported again.
  c->refused_ = true;
  std::string why = mosquitto_connack_string(rc);
  const std::string prefix = "Connection Refused: ";
  if (why.rfind(prefix, 0) == 0) why.erase(0, prefix.size());
  if (!why.empty() && why.back() == '.') why.pop_back();
  c->onConnection(false, "the broker refused the client: " + why);
}

void MqttClient::OnDisconnect(mosquitto*, void* self, int rc) {
  auto* c = static_cast<MqttClient*>(self);
  if (c->refused_.exchange(false)) return;
  if (c->onConnection) c->onConnection(false, rc == 0 ? "disconnected" : "the connection was lost");
}

void MqttClient::OnMessage(mosquitto*, void* self, const mosquitto_message* m) {
  auto* c = static_cast<MqttClient*>(self);
  if (!c->onMessage) return;
  MqttMessage message;
  message.topic = m->topic;
  if (m->payloadlen > 0)
    message.payload.assign(static_cast<const char*>(m->payload), size_t(m->payloadlen));
  message.retained = m->retain;
  c->onMessage(std::move(message));
}

}  // namespace ravlo::bridge::mqtt
