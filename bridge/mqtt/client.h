#pragma once
// A small owner of one libmosquitto client (the C API). The network runs on libmosquitto's
// own thread (mosquitto_loop_start), which connects, keeps the connection alive and
// reconnects with a growing delay on its own. The callbacks below run on that thread; the
// owner hands what they bring to its own thread. Publish() and Subscribe() may be called
// from any thread.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "link/retry_policy.h"

struct mosquitto;
struct mosquitto_message;

namespace ravlo::bridge::mqtt {

struct MqttOptions {
  std::string host;
  int port = 1883;
  std::string clientId;
  std::string username;
  const std::string* password = nullptr;  // not copied: lives in the config
  bool tls = false;
  std::string caFile;  // empty: the system's certificate folder
  std::string willTopic;
  std::string willPayload;
  int keepaliveSeconds = 30;
  // A lost broker is tried again as every service is (link::kServiceRetry: 1 s, then every
  // 2 s). A broker that refuses the client is asked less and less often, from 2 s up to once a
  // minute, until it takes it. Both in whole seconds, the factor 2: libmosquitto's own terms.
  link::RetryPolicy reconnect = link::kServiceRetry;
  link::RetryPolicy refused{2000, 2, 60000};
};

struct MqttMessage {
  std::string topic;
  std::string payload;
  bool retained = false;
};

class MqttClient {
 public:
  // Throws std::runtime_error with the reason when the client cannot be set up.
  explicit MqttClient(const MqttOptions& options);
  ~MqttClient();
  MqttClient(const MqttClient&) = delete;
  MqttClient& operator=(const MqttClient&) = delete;

  // Set before Start(). connected: true with rc 0 on a session, false with the reason.
  std::function<void(bool connected, const std::string& reason)> onConnection;
  std::function<void(MqttMessage)> onMessage;

  // Starts the network thread and the first connection attempt.
  void Start();
  // false when the message could not be handed to the library (not connected).
  bool Publish(const std::string& topic, const std::string& payload, bool retain);
  bool Subscribe(const std::string& pattern);
  // Waits (bounded) until the broker has acknowledged everything published so far.
  bool WaitForAcknowledgements(int timeoutMs);
  // Disconnects cleanly (nothing but what was already queued goes out) and ends the thread.
  void Stop();

 private:
  static void OnConnect(mosquitto*, void* self, int rc);
  static void OnDisconnect(mosquitto*, void* self, int rc);
  static void OnMessage(mosquitto*, void* self, const mosquitto_message* message);
  static void OnPublish(mosquitto*, void* self, int mid);

  MqttOptions options_;
  mosquitto* client_ = nullptr;
  bool started_ = false;
  std::atomic<bool> refused_{false};  // the last connect was refused by the broker
  std::mutex mutex_;
  std::condition_variable acknowledged_changed_;
  uint64_t published_ = 0;
  uint64_t acknowledged_ = 0;
};

}  // namespace ravlo::bridge::mqtt
