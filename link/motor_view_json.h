#pragma once
// A motor view as the JSON object the command line prints and the control socket sends:
// {"id":5,"channels":[1],"position":40,"position_valid":true,"limit_points":[1,2],
//  "moving":false,"replying":true}; position is null while it is not valid. Header only: the
// includer brings nlohmann-json.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "link/motor_view.h"

namespace ravlo::link {

inline nlohmann::ordered_json ViewJson(const MotorView& v) {
  nlohmann::ordered_json j;
  j["id"] = v.address.id;
  j["channels"] = Channels(v.address.mask);
  j["position"] = v.position ? nlohmann::ordered_json(*v.position) : nlohmann::ordered_json();
  j["position_valid"] = v.positionValid;
  j["limit_points"] = v.limitPoints;
  j["moving"] = v.moving;
  j["replying"] = v.replying;
  return j;
}

// The view a ViewJson object describes; nullopt when a field is missing or of the wrong kind.
template <typename Json>
std::optional<MotorView> ViewFromJson(const Json& j) {
  try {
    MotorView v;
    v.address.id = j.at("id").template get<uint8_t>();
    for (int c : j.at("channels").template get<std::vector<int>>())
      if (c >= 1 && c <= 16) v.address.mask |= uint16_t(1u << (c - 1));
    if (!j.at("position").is_null()) v.position = j.at("position").template get<int>();
    v.positionValid = j.at("position_valid").template get<bool>();
    v.limitPoints = j.at("limit_points").template get<std::vector<int>>();
    v.moving = j.at("moving").template get<bool>();
    v.replying = j.at("replying").template get<bool>();
    return v;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

}  // namespace ravlo::link
