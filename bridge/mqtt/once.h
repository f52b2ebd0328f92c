#pragma once
// One short, synchronous connection to the broker, made as the daemon makes it (credentials,
// TLS) under a client ID of its own, so that a daemon already connected is not pushed off. For
// the jobs that end: ravlo bridge --check --connect and --remove. Runs libmosquitto's loop on
// the caller's thread.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bridge/config.h"
#include "bridge/mqtt/client.h"

struct mosquitto;

namespace ravlo::bridge::mqtt {

class BrokerOnce {
 public:
  // idSuffix is appended to the config's client_id ("-check", "-remove").
  BrokerOnce(const BridgeConfig& config, const std::string& idSuffix);
  ~BrokerOnce();
  BrokerOnce(const BrokerOnce&) = delete;
  BrokerOnce& operator=(const BrokerOnce&) = delete;

  // Connects and waits up to waitMs for the broker's answer: nullopt once it accepted the
  // client, else why not ("connection refused", "not authorised", "no answer in 5 s").
  std::optional<std::string> Connect(int64_t waitMs);
  // Drives the network for up to ms; why when the connection broke.
  std::optional<std::string> Loop(int ms);

  bool Subscribe(const std::string& pattern);
  // QoS 1, so that Pending() tells when the broker has them all.
  bool Publish(const std::string& topic, const std::string& payload, bool retain);
  int Pending() const { return pending_; }
  int Subscribed() const { return subscribed_; }

  // Messages received so far, and when the last one came (link::NowMs, 0 before any).
  std::vector<MqttMessage> received;
  int64_t lastMessageMs = 0;

 private:
  static void OnConnect(mosquitto*, void* self, int rc);
  mosquitto* m_ = nullptr;
  std::string setUp_;  // why a set-up step failed; empty when none did
  std::string host_;
  int port_ = 0;
  bool answered_ = false;
  int connack_ = -1;
  int pending_ = 0;
  int subscribed_ = 0;
};

}  // namespace ravlo::bridge::mqtt
