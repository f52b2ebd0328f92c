#include "bridge/control/request.h"

#include <nlohmann/json.hpp>

#include "link/motor_address_text.h"

namespace ravlo::bridge::control {
namespace {

using Json = nlohmann::ordered_json;

bool OneMotor(link::MotorAddress a) {
  return a.id != 0 && (a.mask & (a.mask - 1)) == 0;
}

ParsedRequest Refuse(std::string text, std::string field) {
  return ParsedRequest{std::nullopt, RequestError{std::move(text), std::move(field)}};
}

}  // namespace

std::optional<Target> ParseTarget(const std::string& text, const std::vector<MotorConfig>& motors,
                                  std::string* why) {
  // The socket always offers the group; a configured name comes first, as on the page.
  if (const std::optional<size_t> named = MotorNamed(motors, text, true))
    return *named == kGroupMotor ? Target{{0, 0}, std::nullopt}
                                 : Target{motors[*named].Commanded(), *named};
  if (text.find(':') == std::string::npos) {
    *why = "a motor is ID:CHANNELS (5:1, 5:1,2), a configured name or group";
    return std::nullopt;
  }
  const std::optional<link::MotorAddress> address = link::ParseMotorAddress(text, why);
  if (!address) return std::nullopt;
  return Target{*address, std::nullopt};
}

ParsedRequest ParseRequest(const std::string& line, const std::vector<MotorConfig>& motors) {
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
      if (t && t->configured) t->address = motors[*t->configured].Polled();
      if (t && !OneMotor(t->address)) {
        why = "a watched motor is one receiver and one channel";
        t.reset();
      }
      if (!t)
        return Refuse(Cat(item.is_string() ? item.get<std::string>() : item.dump(), ": ", why),
                      "motors");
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
  std::optional<int64_t> value;
  if (const auto at = request.find("value"); at != request.end()) {
    if (!at->is_number_integer()) return Refuse("a whole number", "value");
    value = at->get<int64_t>();
  }
  const std::optional<link::MotorCommand> command = link::MakeCommand(*parsed, value, &why);
  if (!command) return Refuse(why, "value");
  r.command = *command;
  return ParsedRequest{r, {}};
}

}  // namespace ravlo::bridge::control
