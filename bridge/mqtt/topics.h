#pragma once
// The bridge's topics and what comes in on them, as pure functions: no broker, no link.
//   <base>/<bridge>/availability          online / offline (the last will), retained
//   <base>/<bridge>/adapter               online / offline: the transmitter's port, retained
//   <base>/<bridge>/<motor>/position      0..100, retained
//   <base>/<bridge>/<motor>/state         open, opening, closed, closing, stopped; retained
//   <base>/<bridge>/<motor>/availability  online / offline: the motor replies; retained
//   <base>/<bridge>/<motor>/attributes    JSON, retained
//   <base>/<bridge>/<motor>/set           OPEN, CLOSE, STOP          (commands: never retained)
//   <base>/<bridge>/<motor>/set_position  0..100
//   <base>/<bridge>/<motor>/limit/set     1..4
//   <base>/<bridge>/group/set             OPEN, CLOSE, STOP: every receiver (group: true)
#include <optional>
#include <string>
#include <string_view>

#include "bridge/config.h"
#include "link/motor_command.h"

namespace ravlo::bridge::mqtt {

struct Topics {
  explicit Topics(const BridgeConfig& config)
      : root(config.baseTopic + "/" + config.bridgeId), discoveryPrefix(config.discoveryPrefix) {}
  std::string root;  // <base>/<bridge>
  std::string discoveryPrefix;

  std::string Availability() const { return root + "/availability"; }
  std::string Adapter() const { return root + "/adapter"; }
  std::string Motor(const std::string& name) const { return root + "/" + name; }
  std::string HomeAssistantStatus() const { return discoveryPrefix + "/status"; }
};

// The command topics under a motor's topic.
enum class CommandTopic { Set, SetPosition, LimitSet };

struct TopicParts {
  std::string motor;  // the motor's name as the topic has it (maybe no configured one)
  std::optional<CommandTopic> kind;  // nullopt: under a motor, but not a command topic
};

// Splits <root>/<motor>/<rest>; nullopt for a topic that is not under root with a motor.
std::optional<TopicParts> ParseMotorTopic(std::string_view topic, const std::string& root);

// The command a payload of a command topic stands for, or nullopt with why: the same
// vocabulary as every face ("expected open, close or stop", "a position is 0 to 100").
// Blanks around the payload do not count.
std::optional<link::MotorCommand> ParseCommandPayload(CommandTopic kind, std::string_view payload,
                                                      std::string* why);

// Blanks (space, tab, CR, LF) off both ends.
std::string Trim(std::string_view text);

}  // namespace ravlo::bridge::mqtt
