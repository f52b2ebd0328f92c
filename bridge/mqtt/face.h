#pragma once
// The daemon's face on the broker: the libmosquitto client, the retained states and the
// discovery it publishes, and the commands it takes. It lives on the daemon's loop thread:
// the client's callbacks go through the inbox, and the loop hands them back here. Commands
// go out through onCommand; the face never touches the link.
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "bridge/config.h"
#include "bridge/inbox.h"
#include "bridge/log.h"
#include "bridge/motor_state.h"
#include "bridge/mqtt/client.h"
#include "bridge/mqtt/topics.h"

namespace ravlo::bridge::mqtt {

class MqttFace {
 public:
  // Throws std::runtime_error when the client cannot be set up (TLS files, memory).
  MqttFace(const BridgeConfig& config, const std::vector<MotorStatus>& motors, Inbox& inbox,
           const Log& log);
  ~MqttFace();

  // Queues a checked command for motor (an index of the config, or kGroupMotor for the
  // group); nullopt when it is queued, else why not.
  std::function<Answer(size_t motor, const link::MotorCommand&, const std::string& from)> onCommand;

  // mqtt://host:port, for the log.
  std::string Url() const;
  void Start();
  // Publishes "offline" for the bridge and the adapter and disconnects (bounded wait).
  void Stop();

  void Connected();
  void Lost(const std::string& reason);
  void Message(const MqttMessage& message);

  void AdapterChanged(bool online);
  // Publishes what changed of a motor (an index of the config).
  void MotorChanged(size_t motor, const MotorChanges& changes);
  // Clears the retained topics of a motor taken out of the config: its discovery (Home
  // Assistant removes the entity) and its states.
  void Forget(const MotorConfig& motor);
  bool connected() const { return connected_; }
  // Why the broker is not connected (empty before the first try).
  const std::string& lostReason() const { return lastLostReason_; }

 private:
  void Publish(const std::string& topic, const std::string& payload, bool retain);
  void PublishAll();
  void ClearIfStale(const MqttMessage& message);
  void HandleCommand(const MqttMessage& message);

  const BridgeConfig& config_;
  const std::vector<MotorStatus>& motors_;
  const Log& log_;
  Topics topics_;
  // Our own configs come back (the stale ones are found among them): one look-up each.
  std::unordered_set<std::string> ownDiscovery_;
  std::vector<std::string> attributes_;  // each motor's, with last_seen, as last published
  std::vector<std::string> lastSeen_;    // each motor's latest reply, UTC
  std::unique_ptr<MqttClient> client_;
  bool connected_ = false;
  bool adapterOnline_ = false;
  bool adapterKnown_ = false;
  std::string lastLostReason_;
  int64_t lastLostLogMs_ = 0;
};

}  // namespace ravlo::bridge::mqtt
