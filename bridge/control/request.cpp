/*
 * Turns one line of JSON into a request for the face to carry out, or into an error text with the
 * name of the field at fault. ParseRequest reads the action first, then the motor or motors, then
 * the command's value, and stops at the first fault. Both motor fields go through ParseTarget,
 * which tries names before it reads an address. Watching (stream, status) uses a configured
 * motor's Polled() address and must come down to one channel, while commands keep the Commanded()
 * one.
 */
#include "bridge/control/request.h"

#include <nlohmann/json.hpp>

#include "link/motor_command_json.h"

namespace ravlo::bridge::control {
namespace {

using Json = nlohmann::ordered_json;

// "5:1" or "5:1,2": a receiver and its channels; nullopt with why.
std::optional<link::MotorAddress> ParseAddress(const std::string& text, std::string* why) {
  const size_t colon = text.find(':');
  // Without a colon, substr takes the whole text; the next check refuses it before colon + 1 could
  // wrap round to 0.
  const auto id = link::ParseWholeNumber(std::string_view(text).substr(0, colon));
  if (colon == std::string::npos || !id || *id < 1 || *id > 99) {
    *why = "a motor is ID:CHANNELS (5:1, 5:1,2), a configured name or group";
    return std::nullopt;
  }
  uint16_t mask = 0;
  std::string_view rest = std::string_view(text).substr(colon + 1);
  for (;;) {
    const size_t comma = rest.find(',');
    const auto channel = link::ParseWholeNumber(rest.substr(0, comma));
    if (!channel || *channel < 1 || *channel > 16) {
      *why = "channels are 1 to 16";
      return std::nullopt;
    }
    // Channel n sets bit n - 1, so "5:1,2" gives 1 | 2 = 3 and channel 16 the top bit; a channel
    // named twice changes nothing.
    mask |= uint16_t(1u << (*channel - 1));
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  return link::MotorAddress{uint8_t(*id), mask};
}

bool OneMotor(link::MotorAddress a) {
  // Clearing the lowest set bit leaves nothing when there was only one: 4 & 3 is 0, but 3 & 2 is
  // 2. A zero mask passes that test too, so group's {0, 0} is refused by its id.
  return a.id != 0 && (a.mask & (a.mask - 1)) == 0;
}

ParsedRequest Refuse(std::string text, std::string field) {
  return ParsedRequest{std::nullopt, RequestError{std::move(text), std::move(field)}};
}

}  // namespace

std::optional<Target> ParseTarget(const std::string& text, const std::vector<MotorConfig>& motors,
                                  std::string* why) {
  if (text == "group") return Target{{0, 0}, std::nullopt};
  // The first motor of that name wins, and its index is kept so that callers can switch to its
  // Polled() address.
  for (size_t i = 0; i < motors.size(); ++i)
    if (motors[i].name == text) return Target{motors[i].Commanded(), i};
  const std::optional<link::MotorAddress> address = ParseAddress(text, why);
  if (!address) return std::nullopt;
  return Target{*address, std::nullopt};
}

ParsedRequest ParseRequest(const std::string& line, const std::vector<MotorConfig>& motors) {
  // With exceptions off, malformed JSON comes back as a discarded value.
  const Json request = Json::parse(line, nullptr, false);
  if (request.is_discarded() || !request.is_object())
    return Refuse("a request is one JSON object on one line", "request");
  const auto text = [&](const char* key) -> std::optional<std::string> {
    const auto at = request.find(key);
    if (at == request.end() || !at->is_string()) return std::nullopt;
    return at->get<std::string>();
  };
  const std::optional<std::string> action = text("action");
  if (!action)
    return Refuse("missing: open, close, stop, position, limit, learn, delete, status or stream",
                  "action");
  Request r;
  if (*action == "stream") {
    const auto list = request.find("motors");
    if (list == request.end() || !list->is_array() || list->empty())
      return Refuse("a list of motors, each ID:CHANNEL or a configured name", "motors");
    r.kind = Request::Kind::Stream;
    for (const Json& item : *list) {
      std::string why = "a motor is ID:CHANNEL or a configured name";
      std::optional<Target> t =
          item.is_string() ? ParseTarget(item.get<std::string>(), motors, &why) : std::nullopt;
      // Before the one-channel check, which must judge the address that will be polled.
      if (t && t->configured) t->address = motors[*t->configured].Polled();
      if (t && !OneMotor(t->address)) {
        why = "a watched motor is one receiver and one channel";
        t.reset();
      }
      // One bad entry refuses the whole list, so no stream starts in part.
      if (!t)
        return Refuse(Cat(item.is_string() ? item.get<std::string>() : item.dump(), ": ", why),
                      "motors");
      // A motor listed twice stays twice; the face raises and releases interest once per entry.
      r.streamed.push_back(t->address);
    }
    return ParsedRequest{r, {}};
  }

  const std::optional<std::string> motorText = text("motor");
  std::string why;
  std::optional<Target> target = motorText ? ParseTarget(*motorText, motors, &why) : std::nullopt;
  if (!motorText) why = "missing: ID:CHANNELS, a configured name or group";
  if (!target) return Refuse(motorText ? Cat(*motorText, ": ", why) : why, "motor");
  r.target = *target;
  if (*action == "status") {
    if (target->configured) r.target.address = motors[*target->configured].Polled();
    if (!OneMotor(r.target.address))
      return Refuse(Cat(*motorText, ": status needs one receiver and one channel"), "motor");
    r.kind = Request::Kind::Status;
    return ParsedRequest{r, {}};
  }
  const std::optional<link::Action> parsed =
      link::ParseAction(*action, link::kAllActions, link::kVerbSpelling, nullptr);
  if (!parsed)
    return Refuse(Cat(*action,
                      ": expected open, close, stop, position, limit, learn, delete, status "
                      "or stream"),
                  "action");
  const std::optional<link::MotorCommand> command = link::CommandOfRequest(*parsed, request, &why);
  if (!command) return Refuse(why, "value");
  r.command = *command;
  return ParsedRequest{r, {}};
}

}  // namespace ravlo::bridge::control
