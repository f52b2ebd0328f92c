// What the broker hands the bridge: any topic with any payload. The command topic's motor and
// kind, the command a payload stands for (every kind), and whether a retained discovery config
// is a stale one of this bridge; never a crash or an exception, and what is taken is in range.
//
// Input: the topic, a line end, the payload (all of the rest, line ends included).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "bridge/mqtt/discovery.h"
#include "bridge/mqtt/topics.h"
#include "fuzz/fuzz_support.h"

using namespace ravlo;
using namespace ravlo::bridge;
using namespace ravlo::bridge::mqtt;

namespace {

using fuzzing::Require;

const std::string kRoot = "ravlo/hall";
const std::string kAvailability = kRoot + "/availability";
const std::vector<std::string> kOwn = {"homeassistant/cover/ravlo_hall_living_room/config",
                                       "homeassistant/button/ravlo_hall_living_room_limit1/config"};

void CheckTopic(const std::string& topic) {
  const std::optional<TopicParts> parts = ParseMotorTopic(topic, kRoot);
  if (!parts) return;
  Require(!parts->motor.empty() && parts->motor.find('/') == std::string::npos);
  const std::string head = kRoot + "/" + parts->motor + "/";
  Require(topic.size() >= head.size() && topic.compare(0, head.size(), head) == 0);
  const std::string rest = topic.substr(head.size());
  const bool command = rest == "set" || rest == "set_position" || rest == "limit/set";
  Require(parts->kind.has_value() == command);
}

// The canonical payload of a command of the kind: what Home Assistant sends.
std::string Canonical(CommandTopic kind, const link::MotorCommand& c) {
  if (kind == CommandTopic::Set) {
    std::string word = link::ActionWord(c.action);
    for (char& ch : word) ch = char(ch - 'a' + 'A');
    return word;
  }
  return std::to_string(c.value);
}

void CheckPayload(CommandTopic kind, const std::string& payload) {
  std::string why;
  const std::optional<link::MotorCommand> c = ParseCommandPayload(kind, payload, &why);
  if (!c) {
    Require(!why.empty());
    return;
  }
  switch (kind) {
    case CommandTopic::Set:
      Require(c->action == link::Action::Open || c->action == link::Action::Close ||
              c->action == link::Action::Stop);
      Require(c->value == 0);
      break;
    case CommandTopic::SetPosition:
      Require(c->action == link::Action::Position && c->value >= 0 && c->value <= 100);
      break;
    case CommandTopic::LimitSet:
      Require(c->action == link::Action::Limit && c->value >= 1 && c->value <= 4);
      break;
  }
  // The same command from its canonical payload, with or without blanks around it.
  for (const std::string& again : {Canonical(kind, *c), " \t" + Canonical(kind, *c) + "\r\n"}) {
    const std::optional<link::MotorCommand> same = ParseCommandPayload(kind, again, nullptr);
    Require(same && *same == *c);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t end = input.find('\n');
  const std::string topic = input.substr(0, end);
  const std::string payload = end == std::string::npos ? "" : input.substr(end + 1);

  CheckTopic(topic);
  CheckTopic(kRoot + "/" + topic);
  for (CommandTopic kind : {CommandTopic::Set, CommandTopic::SetPosition, CommandTopic::LimitSet})
    CheckPayload(kind, payload);

  // A retained config on a discovery topic: stale only when it is none of ours and names our
  // availability topic, so it must at least be a JSON object.
  const bool stale = IsStaleDiscovery(topic, payload, kOwn, kAvailability);
  if (stale)
    Require(payload.find('{') != std::string::npos &&
            payload.find(kAvailability) != std::string::npos);
  Require(!IsStaleDiscovery(kOwn[0], payload, kOwn, kAvailability));
  return 0;
}
