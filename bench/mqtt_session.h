#pragma once
// The benchmarks' MQTT connection (libmosquitto): the library set up, a client whose callbacks
// its owner sets, connected to a broker on 127.0.0.1 and served by the library's own network
// thread. The owner holds it as its last member, so that it is gone (the thread stopped)
// before what its callbacks touch.
#include <mosquitto.h>

#include <algorithm>
#include <string>

namespace ravlo::bench {

class MqttSession {
 public:
  // id: the client id (nullptr: the library picks one); owner: the callbacks' user data;
  // forceStop: the network thread is cut short at the end instead of waited for.
  MqttSession(const char* id, void* owner, bool forceStop = false) : forceStop_(forceStop) {
    mosquitto_lib_init();
    m_ = mosquitto_new(id, true, owner);
  }
  ~MqttSession() {
    mosquitto_disconnect(m_);
    mosquitto_loop_stop(m_, forceStop_);
    mosquitto_destroy(m_);
    mosquitto_lib_cleanup();
  }
  MqttSession(const MqttSession&) = delete;
  MqttSession& operator=(const MqttSession&) = delete;

  mosquitto* get() const { return m_; }
  // Once the callbacks are set: connects to 127.0.0.1:port and starts the network thread.
  void Connect(int port, int keepaliveSeconds) {
    mosquitto_connect(m_, "127.0.0.1", port, keepaliveSeconds);
    mosquitto_loop_start(m_);
  }
  // QoS 0, not retained; MOSQ_ERR_SUCCESS or the library's error.
  int Publish(const std::string& topic, const std::string& payload) {
    return mosquitto_publish(m_, nullptr, topic.c_str(), int(payload.size()), payload.data(), 0,
                             false);
  }

 private:
  mosquitto* m_ = nullptr;
  bool forceStop_;
};

// A message's payload as text.
inline std::string PayloadOf(const mosquitto_message* msg) {
  return std::string(static_cast<const char*>(msg->payload), size_t(std::max(0, msg->payloadlen)));
}

}  // namespace ravlo::bench
