#include "bridge/control/request.h"

namespace ravlo::bridge::control {
namespace {

// "5:1" or "5:1,2": a receiver and its channels; nullopt with why.
std::optional<link::MotorAddress> ParseAddress(const std::string& text, std::string* why) {
  const size_t colon = text.find(':');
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
    mask |= uint16_t(1u << (*channel - 1));
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  return link::MotorAddress{uint8_t(*id), mask};
}

}  // namespace

std::optional<Target> ParseTarget(const std::string& text, const std::vector<MotorConfig>& motors,
                                  std::string* why) {
  if (text == "group") return Target{{0, 0}, std::nullopt};
  for (size_t i = 0; i < motors.size(); ++i)
    if (motors[i].name == text) return Target{motors[i].Commanded(), i};
  const std::optional<link::MotorAddress> address = ParseAddress(text, why);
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
