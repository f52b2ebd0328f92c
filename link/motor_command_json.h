#pragma once
// A command in a JSON request, as the control socket and the page's API read it: the action a
// face has found in its own words, and the request's "value". Header only: the includer brings
// nlohmann-json.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "link/motor_command.h"

namespace ravlo::link {

// The command of an action and a request's "value", which, where it is given, is a JSON whole
// number whatever the action; nullopt with why: "a whole number" for a value of another kind
// (text such as "40", 40.5, true, null), else MakeCommand's ("a position is 0 to 100").
template <typename Json>
std::optional<MotorCommand> CommandOfRequest(Action action, const Json& request, std::string* why) {
  std::optional<int64_t> value;
  if (const auto at = request.find("value"); at != request.end()) {
    if (!at->is_number_integer()) {
      if (why) *why = "a whole number";
      return std::nullopt;
    }
    value = at->template get<int64_t>();
  }
  return MakeCommand(action, value, why);
}

}  // namespace ravlo::link
