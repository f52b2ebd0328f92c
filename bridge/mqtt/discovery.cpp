#include "bridge/mqtt/discovery.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "bridge/mqtt/topics.h"
#include "link/motor_command.h"
#include "link/transmitter_link.h"

namespace ravlo::bridge::mqtt {
namespace {

using Json = nlohmann::ordered_json;

std::string CoverTopic(const BridgeConfig& config, const std::string& uniqueId) {
  return Cat(config.discoveryPrefix, "/cover/", uniqueId, "/config");
}

std::string ButtonTopic(const BridgeConfig& config, const std::string& uniqueId, int point) {
  return Cat(config.discoveryPrefix, "/button/", uniqueId, "_limit", std::to_string(point),
             "/config");
}

// A motor's ID on the broker and in Home Assistant, one no other bridge's motor can have. A
// bridge_id of letters and digits alone gives ravlo_<bridge>_<motor>: the first _ after
// "ravlo_" ends the bridge. One with _ or - would make that ambiguous (bridge house with motor
// hall_east, bridge house_hall or house-hall with motor east), so it gives
// ravlo-<bridge>-<motor>: motor names have no -, so the last - ends the bridge, and the first
// form never has a - at all.
std::string IdOf(const BridgeConfig& config, const std::string& name) {
  if (config.bridgeId.find_first_of("_-") == std::string::npos)
    return Cat("ravlo_", config.bridgeId, "_", name);
  return Cat("ravlo-", config.bridgeId, "-", name);
}

std::string SoftwareOf(const BridgeConfig& config, const std::string& swVersion) {
  return Cat(swVersion, " (ravlo bridge ", config.bridgeId, ")");
}

}  // namespace

std::string UniqueId(const BridgeConfig& config, const MotorConfig& motor) {
  return IdOf(config, motor.name);
}

std::string DisplayName(const std::string& name) {
  std::string text = name;
  std::replace(text.begin(), text.end(), '_', ' ');
  if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') text[0] = char(text[0] - 'a' + 'A');
  return text;
}

std::vector<std::string> DiscoveryTopicsOf(const BridgeConfig& config, const MotorConfig& motor) {
  const std::string id = UniqueId(config, motor);
  std::vector<std::string> topics{CoverTopic(config, id)};
  for (int n = 1; n <= 4; ++n) topics.push_back(ButtonTopic(config, id, n));
  return topics;
}

std::vector<Retained> DiscoveryOf(const BridgeConfig& config, const MotorConfig& motor,
                                  const std::string& swVersion) {
  const Topics topics(config);
  const std::string id = UniqueId(config, motor);
  const std::string base = topics.Motor(motor.name);
  const Json availability =
      Json::array({Json{{"topic", topics.Availability()}}, Json{{"topic", topics.Adapter()}},
                   Json{{"topic", base + "/availability"}}});
  std::vector<Retained> configs;

  Json cover;
  cover["name"] = nullptr;  // the entity is the device itself
  cover["unique_id"] = id;
  cover["device"] = Json{{"identifiers", Json::array({id})},
                         {"name", DisplayName(motor.name)},
                         {"model", Cat("Tubular motor, ", link::Describe(motor.Commanded()))},
                         {"suggested_area", DisplayName(motor.name)},
                         {"sw_version", SoftwareOf(config, swVersion)}};
  if (!motor.deviceClass.empty()) cover["device_class"] = motor.deviceClass;
  cover["availability"] = availability;
  cover["availability_mode"] = "all";
  cover["command_topic"] = base + "/set";
  cover["payload_open"] = "OPEN";
  cover["payload_close"] = "CLOSE";
  cover["payload_stop"] = "STOP";
  cover["position_topic"] = base + "/position";
  cover["set_position_topic"] = base + "/set_position";
  // 0 % is the open end of the motor's travel, unless it is mounted the other way round.
  cover["position_open"] = link::OpenEnd(motor.invert);
  cover["position_closed"] = 100 - link::OpenEnd(motor.invert);
  cover["state_topic"] = base + "/state";
  cover["state_open"] = "open";
  cover["state_opening"] = "opening";
  cover["state_closed"] = "closed";
  cover["state_closing"] = "closing";
  cover["state_stopped"] = "stopped";
  cover["json_attributes_topic"] = base + "/attributes";
  cover["retain"] = false;
  cover["qos"] = 0;
  configs.push_back({CoverTopic(config, id), cover.dump()});

  for (int n = 1; n <= 4; ++n) {
    Json button;
    button["name"] = Cat("Limit point ", std::to_string(n));
    button["unique_id"] = Cat(id, "_limit", std::to_string(n));
    button["device"] = Json{{"identifiers", Json::array({id})}};
    // Available while the receiver has the point stored, as its attributes say.
    Json buttonAvailability = availability;
    buttonAvailability.push_back(
        Json{{"topic", base + "/attributes"},
             {"value_template", Cat("{{ 'online' if ", std::to_string(n),
                                    " in value_json.limit_points else 'offline' }}")}});
    button["availability"] = buttonAvailability;
    button["availability_mode"] = "all";
    button["command_topic"] = base + "/limit/set";
    button["payload_press"] = std::to_string(n);
    button["retain"] = false;
    button["qos"] = 0;
    configs.push_back({ButtonTopic(config, id, n), button.dump()});
  }
  return configs;
}

std::string GroupDiscoveryTopic(const BridgeConfig& config) {
  return CoverTopic(config, IdOf(config, kGroupName));
}

Retained GroupDiscoveryOf(const BridgeConfig& config, const std::string& swVersion) {
  const Topics topics(config);
  const std::string id = IdOf(config, kGroupName);
  Json cover;
  cover["name"] = nullptr;  // the entity is the device itself
  cover["unique_id"] = id;
  cover["device"] = Json{{"identifiers", Json::array({id})},
                         {"name", "All"},
                         {"model", "Transmitter group, every receiver"},
                         {"sw_version", SoftwareOf(config, swVersion)}};
  // No motor answers for the group: the bridge's and the transmitter's availability only.
  cover["availability"] =
      Json::array({Json{{"topic", topics.Availability()}}, Json{{"topic", topics.Adapter()}}});
  cover["availability_mode"] = "all";
  cover["command_topic"] = topics.Motor(kGroupName) + "/set";
  cover["payload_open"] = "OPEN";
  cover["payload_close"] = "CLOSE";
  cover["payload_stop"] = "STOP";
  cover["retain"] = false;
  cover["qos"] = 0;
  return {GroupDiscoveryTopic(config), cover.dump()};
}

bool IsStaleDiscovery(const std::string& topic, const std::string& payload,
                      const std::vector<std::string>& ownTopics,
                      const std::string& availabilityTopic) {
  if (payload.empty() || std::count(ownTopics.begin(), ownTopics.end(), topic)) return false;
  const Json config = Json::parse(payload, nullptr, false);
  if (!config.is_object() || !config.contains("availability")) return false;
  const Json& a = config["availability"];
  // Anyone may publish there: a topic that is no string is none of ours, not an exception.
  if (!a.is_array() || a.empty() || !a[0].is_object() || !a[0].contains("topic")) return false;
  const Json& named = a[0]["topic"];
  return named.is_string() && named.get<std::string>() == availabilityTopic;
}

}  // namespace ravlo::bridge::mqtt
