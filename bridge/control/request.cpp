#include "bridge/control/request.h"

#include "link/motor_address_text.h"

namespace ravlo::bridge::control {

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
  return client::DecodeRequest(line, [&](const std::string& text, bool polled, std::string* why) {
    std::optional<Target> t = ParseTarget(text, motors, why);
    // Status comes from the motor's lowest channel.
    if (t && t->configured && polled) t->address = motors[*t->configured].Polled();
    return t;
  });
}

}  // namespace ravlo::bridge::control
