#pragma once
// A motor view as the one JSON object every face writes: the command line's `status --json`
// and `monitor --json`, the control socket, the page's API and the MQTT attributes:
// {"id":5,"channels":[1],"position":40,"position_valid":true,"limit_points":[1,2],
//  "moving":false,"replying":true}; position is null while it is not valid. What a face knows
// beyond the view (a configured motor's name, its state word, why it is not replying, when it
// last replied) goes in through ViewExtras, written by the same function under the same names
// everywhere. Header only: the includer brings nlohmann-json.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "link/motor_view.h"

namespace ravlo::link {

// The fields of a face's own, each written only where it is given.
struct ViewExtras {
  std::optional<std::string> name;   // "name", first: a configured motor's name
  std::optional<std::string> state;  // "state": open, opening, closed, closing, stopped, unknown
  // "reason": why the motor is not replying, null while it is: "adapter_offline" while the
  // transmitter's port is not open, "no_reply" while the receiver does not answer.
  std::optional<bool> portOpen;
  // "last_seen": the UTC time of the latest reply, "" (written null) for none heard yet.
  std::optional<std::string> lastSeen;
};

inline nlohmann::ordered_json ViewJson(const MotorView& v, const ViewExtras& extras = {}) {
  using Json = nlohmann::ordered_json;
  Json j;
  if (extras.name) j["name"] = *extras.name;
  j["id"] = v.address.id;
  j["channels"] = Channels(v.address.mask);
  j["position"] = v.position ? Json(*v.position) : Json();
  j["position_valid"] = v.positionValid;
  j["limit_points"] = v.limitPoints;
  j["moving"] = v.moving;
  j["replying"] = v.replying;
  if (extras.state) j["state"] = *extras.state;
  if (extras.portOpen)
    j["reason"] = v.replying ? Json() : Json(*extras.portOpen ? "no_reply" : "adapter_offline");
  if (extras.lastSeen) j["last_seen"] = extras.lastSeen->empty() ? Json() : Json(*extras.lastSeen);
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
