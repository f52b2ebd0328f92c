#include "client/wire.h"

#include <nlohmann/json.hpp>

#include "link/motor_command_json.h"
#include "link/motor_view_json.h"

namespace ravlo::client {
namespace {

using Json = nlohmann::ordered_json;

bool OneMotor(link::MotorAddress a) {
  return a.id != 0 && (a.mask & (a.mask - 1)) == 0;
}

DecodedRequest Refuse(std::string text, std::string field) {
  return DecodedRequest{std::nullopt, RequestError{std::move(text), std::move(field)}};
}

}  // namespace

Request CommandRequest(link::MotorAddress motor, const link::MotorCommand& command) {
  Request r;
  r.kind = Request::Kind::Command;
  r.target.address = motor;
  r.command = command;
  return r;
}

Request StatusRequest(link::MotorAddress motor) {
  Request r;
  r.kind = Request::Kind::Status;
  r.target.address = motor;
  return r;
}

Request StreamRequest(const std::vector<link::MotorAddress>& motors) {
  Request r;
  r.kind = Request::Kind::Stream;
  r.streamed = motors;
  return r;
}

Request MotorsRequest() {
  Request r;
  r.kind = Request::Kind::Motors;
  return r;
}

std::string EncodeRequest(const Request& r) {
  Json j;
  switch (r.kind) {
    case Request::Kind::Command:
      j["action"] = link::ActionWord(r.command.action);
      j["motor"] = link::AddressText(r.target.address);
      if (r.command.action == link::Action::Position || r.command.action == link::Action::Limit)
        j["value"] = r.command.value;
      break;
    case Request::Kind::Status:
      j["action"] = "status";
      j["motor"] = link::AddressText(r.target.address);
      break;
    case Request::Kind::Stream: {
      Json list = Json::array();
      for (const link::MotorAddress& m : r.streamed) list.push_back(link::AddressText(m));
      j["action"] = "stream";
      j["motors"] = list;
      break;
    }
    case Request::Kind::Motors:
      j["action"] = "motors";
      break;
  }
  return j.dump();
}

DecodedRequest DecodeRequest(const std::string& line, const MotorReader& readMotor) {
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
    return Refuse(
        "missing: open, close, stop, position, limit, learn, delete, status, stream or motors",
        "action");
  Request r;
  if (*action == "motors") return DecodedRequest{MotorsRequest(), {}};
  if (*action == "stream") {
    const auto list = request.find("motors");
    if (list == request.end() || !list->is_array() || list->empty())
      return Refuse("a list of motors, each ID:CHANNEL or a configured name", "motors");
    r.kind = Request::Kind::Stream;
    for (const Json& item : *list) {
      std::string why = "a motor is ID:CHANNEL or a configured name";
      std::optional<Target> t =
          item.is_string() ? readMotor(item.get<std::string>(), true, &why) : std::nullopt;
      if (t && !OneMotor(t->address)) {
        why = "a watched motor is one receiver and one channel";
        t.reset();
      }
      if (!t)
        return Refuse((item.is_string() ? item.get<std::string>() : item.dump()) + ": " + why,
                      "motors");
      r.streamed.push_back(t->address);
    }
    return DecodedRequest{r, {}};
  }

  const std::optional<std::string> motorText = text("motor");
  std::string why;
  std::optional<Target> target =
      motorText ? readMotor(*motorText, *action == "status", &why) : std::nullopt;
  if (!motorText) why = "missing: ID:CHANNELS, a configured name or group";
  if (!target) return Refuse(motorText ? *motorText + ": " + why : why, "motor");
  r.target = *target;
  if (*action == "status") {
    if (!OneMotor(r.target.address))
      return Refuse(*motorText + ": status needs one receiver and one channel", "motor");
    r.kind = Request::Kind::Status;
    return DecodedRequest{r, {}};
  }
  const std::optional<link::Action> parsed =
      link::ParseAction(*action, link::kAllActions, link::kVerbSpelling, nullptr);
  if (!parsed)
    return Refuse(*action +
                      ": expected open, close, stop, position, limit, learn, delete, status, "
                      "stream or motors",
                  "action");
  const std::optional<link::MotorCommand> command = link::CommandOfRequest(*parsed, request, &why);
  if (!command) return Refuse(why, "value");
  r.command = *command;
  return DecodedRequest{r, {}};
}

Reply QueuedReply() {
  return Reply{};
}

Reply ErrorReply(const std::string& text, const std::string& field) {
  Reply r;
  r.kind = Reply::Kind::Error;
  r.error = {text, field};
  return r;
}

Reply ViewReply(Reply::Kind kind, const link::MotorView& view) {
  Reply r;
  r.kind = kind;
  r.view = view;
  return r;
}

Reply StreamingReply(const std::vector<link::MotorAddress>& motors) {
  Reply r;
  r.kind = Reply::Kind::Streaming;
  for (const link::MotorAddress& m : motors) r.streaming.push_back(link::AddressText(m));
  return r;
}

Reply AdapterReply(bool online) {
  Reply r;
  r.kind = Reply::Kind::Adapter;
  r.online = online;
  return r;
}

Reply MotorsReply(const std::vector<ConfiguredMotor>& motors, bool group) {
  Reply r;
  r.kind = Reply::Kind::Motors;
  r.motors = motors;
  r.group = group;
  return r;
}

std::string EncodeReply(const Reply& r) {
  Json j;
  switch (r.kind) {
    case Reply::Kind::Queued:
      j["queued"] = true;
      break;
    case Reply::Kind::Streaming:
      j["streaming"] = r.streaming;
      break;
    case Reply::Kind::Status:
      j["status"] = link::ViewJson(r.view);
      break;
    case Reply::Kind::State:
      j["state"] = link::ViewJson(r.view);
      break;
    case Reply::Kind::Adapter:
      j["adapter"] = r.online ? "online" : "offline";
      break;
    case Reply::Kind::Error:
      j["error"] = r.error.text;
      j["field"] = r.error.field;
      break;
    case Reply::Kind::Motors: {
      Json list = Json::array();
      for (const ConfiguredMotor& m : r.motors)
        list.push_back({{"name", m.name},
                        {"id", m.motor.id},
                        {"channels", link::Channels(m.motor.mask)},
                        {"invert", m.invert},
                        {"device_class", m.deviceClass.empty() ? Json() : Json(m.deviceClass)}});
      j["motors"] = list;
      j["group"] = r.group;
      break;
    }
  }
  return j.dump();
}

std::optional<Reply> DecodeReply(const std::string& line) {
  const Json j = Json::parse(line, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  try {
    for (const auto& [key, kind] :
         {std::pair{"state", Reply::Kind::State}, std::pair{"status", Reply::Kind::Status}}) {
      if (!j.contains(key)) continue;
      const std::optional<link::MotorView> v = link::ViewFromJson(j.at(key));
      if (!v) return std::nullopt;
      return ViewReply(kind, *v);
    }
    if (j.contains("adapter")) return AdapterReply(j.at("adapter").get<std::string>() == "online");
    if (j.contains("error"))
      return ErrorReply(j.at("error").get<std::string>(), j.value("field", std::string()));
    if (j.contains("streaming")) {
      Reply r;
      r.kind = Reply::Kind::Streaming;
      r.streaming = j.at("streaming").get<std::vector<std::string>>();
      return r;
    }
    if (j.contains("queued")) return QueuedReply();
    if (j.contains("motors")) {
      std::vector<ConfiguredMotor> motors;
      for (const Json& m : j.at("motors")) {
        ConfiguredMotor c;
        c.name = m.at("name").get<std::string>();
        c.motor.id = m.at("id").get<uint8_t>();
        for (int channel : m.at("channels").get<std::vector<int>>())
          if (channel >= 1 && channel <= 16) c.motor.mask |= uint16_t(1u << (channel - 1));
        c.invert = m.at("invert").get<bool>();
        if (!m.at("device_class").is_null())
          c.deviceClass = m.at("device_class").get<std::string>();
        motors.push_back(std::move(c));
      }
      return MotorsReply(motors, j.at("group").get<bool>());
    }
  } catch (const nlohmann::json::exception&) {
  }
  return std::nullopt;
}

}  // namespace ravlo::client
