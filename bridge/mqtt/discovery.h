#pragma once
// Home Assistant MQTT discovery as a pure function of the config: for each motor a cover
// (open, close, stop, position) and four buttons (run to limit point 1..4), all retained,
// all on one device named after the motor; with group: true one more cover for the group. Needs
// Home Assistant 2023.8 or later (an entity named null is the device itself).
#include <string>
#include <vector>

#include "bridge/config.h"

namespace ravlo::bridge::mqtt {

struct Retained {
  std::string topic;
  std::string payload;
};

// "ravlo_<bridge>_<motor>", with - made _.
std::string UniqueId(const BridgeConfig& config, const MotorConfig& motor);
// "living_room" -> "Living room".
std::string DisplayName(const std::string& name);

// The discovery configs of one motor, the cover first; swVersion goes into the device block.
std::vector<Retained> DiscoveryOf(const BridgeConfig& config, const MotorConfig& motor,
                                  const std::string& swVersion);
// Their topics alone.
std::vector<std::string> DiscoveryTopicsOf(const BridgeConfig& config, const MotorConfig& motor);

// The group's cover (group: true): open, close and stop for every receiver at once, on a
// device named "All". It has no position and no state topic, so Home Assistant assumes the
// state (optimistic).
Retained GroupDiscoveryOf(const BridgeConfig& config, const std::string& swVersion);
// Its topic, "<prefix>/cover/ravlo_<bridge>_group/config".
std::string GroupDiscoveryTopic(const BridgeConfig& config);

// A retained discovery config that names this bridge's availability topic but is none of
// ours (ownTopics): a motor that was removed from the config, or the group once group: true
// is gone, to be cleared.
bool IsStaleDiscovery(const std::string& topic, const std::string& payload,
                      const std::vector<std::string>& ownTopics,
                      const std::string& availabilityTopic);

}  // namespace ravlo::bridge::mqtt
