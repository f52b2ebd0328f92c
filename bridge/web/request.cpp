#include "bridge/web/request.h"

#include <nlohmann/json.hpp>

#include "link/motor_command_json.h"

namespace ravlo::bridge::web {
namespace {

using Json = nlohmann::ordered_json;

CommandRequest Refuse(int status, std::string error, const char* field = nullptr) {
  CommandRequest r;
  r.status = status;
  r.error = std::move(error);
  r.field = field;
  return r;
}

}  // namespace

CommandRequest ParseCommandRequest(const std::string& name, const std::string& body,
                                   const std::vector<MotorConfig>& motors, bool group) {
  const std::optional<size_t> named = MotorNamed(motors, name, group);
  if (!named) return Refuse(404, Cat("no motor named ", name));
  const size_t index = *named;
  const bool toGroup = index == kGroupMotor;

  const Json request = Json::parse(body, nullptr, false);
  if (!request.is_object()) return Refuse(400, "expected a JSON object", "body");
  std::string why;
  const std::string word = request.contains("action") && request["action"].is_string()
                               ? request["action"].get<std::string>()
                               : "";
  // The group has no position and no limit points of its own.
  const std::optional<link::Action> action =
      link::ParseAction(word, toGroup ? link::kMotionActions : link::kRunActions, {}, &why);
  if (!action) return Refuse(400, word.empty() ? Cat("missing: ", why) : why, "action");
  // A value is read as the control socket reads it.
  const std::optional<link::MotorCommand> checked = link::CommandOfRequest(*action, request, &why);
  if (!checked) return Refuse(400, why, "value");
  CommandRequest r;
  r.motor = index;
  r.command = checked;
  return r;
}

std::string ErrorBody(const std::string& error, const char* field) {
  Json body{{"error", error}};
  if (field) body["field"] = field;
  // The path's bytes are the client's: a name that is no UTF-8 is replaced, not thrown over.
  return body.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace ravlo::bridge::web
