#pragma once
// One request line of the control socket, judged on its own: what it asks for, or the error
// line's text and field. No socket, no link; the face carries the request out.
#include <optional>
#include <string>
#include <vector>

#include "bridge/config.h"
#include "link/motor_command.h"
#include "link/transmitter_link.h"

namespace ravlo::bridge::control {

// What a request names: an address, and the configured motor when it names one by its name.
struct Target {
  link::MotorAddress address;
  std::optional<size_t> configured;  // index in the config, when named
};

struct Request {
  enum class Kind { Command, Status, Stream };
  Kind kind = Kind::Command;
  Target target;                             // Command; Status with the address to poll
  link::MotorCommand command;                // Command
  std::vector<link::MotorAddress> streamed;  // Stream: one receiver and one channel each
};

struct RequestError {
  std::string text;
  std::string field;  // request, action, motor, motors, value
};

struct ParsedRequest {
  std::optional<Request> request;
  RequestError error;  // when there is no request
};

// "group", a configured name, or "ID:CHANNELS" ("5:1", "5:1,2"); nullopt with why.
std::optional<Target> ParseTarget(const std::string& text, const std::vector<MotorConfig>& motors,
                                  std::string* why);

// A line without its line end.
ParsedRequest ParseRequest(const std::string& line, const std::vector<MotorConfig>& motors);

}  // namespace ravlo::bridge::control
