/*
 * Turns an incoming topic into a motor name and command kind, and then the payload into a link
 * command; the vocabulary and the refusal texts come from link.
 */
#include "bridge/mqtt/topics.h"

namespace ravlo::bridge::mqtt {

std::string Trim(std::string_view s) {
  const size_t a = s.find_first_not_of(" \t\r\n");
  if (a == std::string_view::npos) return "";
  return std::string(s.substr(a, s.find_last_not_of(" \t\r\n") - a + 1));
}

std::optional<TopicParts> ParseMotorTopic(std::string_view topic, const std::string& root) {
  // The size test comes first, so that the index is in range and something follows the slash. The
  // slash test keeps root "b/house" from matching "b/house2/hall/set".
  if (topic.size() <= root.size() + 1 || topic.compare(0, root.size(), root) != 0 ||
      topic[root.size()] != '/')
    return std::nullopt;
  const std::string_view below = topic.substr(root.size() + 1);
  const size_t slash = below.find('/');
  // The bridge's own topics, such as <root>/availability, have no second level and end here.
  if (slash == std::string_view::npos || slash == 0) return std::nullopt;
  TopicParts parts;
  parts.motor = std::string(below.substr(0, slash));
  // "hall/limit/set" gives motor "hall" and rest "limit/set"; an unknown rest leaves kind empty.
  const std::string_view rest = below.substr(slash + 1);
  if (rest == "set") parts.kind = CommandTopic::Set;
  if (rest == "set_position") parts.kind = CommandTopic::SetPosition;
  if (rest == "limit/set") parts.kind = CommandTopic::LimitSet;
  return parts;
}

std::optional<link::MotorCommand> ParseCommandPayload(CommandTopic kind, std::string_view payload,
                                                      std::string* why) {
  const std::string text = Trim(payload);
  using link::Action;
  switch (kind) {
    case CommandTopic::Set:
      return link::ParseCommand(text, "", link::kMotionActions, link::kPayloadSpelling, why);
    case CommandTopic::SetPosition:
      return link::MakeCommand(Action::Position, link::ParseWholeNumber(text), why);
    case CommandTopic::LimitSet:
      return link::MakeCommand(Action::Limit, link::ParseWholeNumber(text), why);
  }
  return std::nullopt;
}

}  // namespace ravlo::bridge::mqtt
