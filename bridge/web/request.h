#pragma once
// What the page's requests carry, judged without a server: the motor a command's path names
// with the JSON body that says what to do, and the JSON body of every refusal.
#include <optional>
#include <string>
#include <vector>

#include "bridge/config.h"
#include "link/motor_command.h"

namespace ravlo::bridge::web {

// A command request, POST /api/motors/<name>/command: the motor's index in the config
// (kGroupMotor for the group) and the checked command, or the status (404, 400) and error of the
// refusal, with the field it is about (null for none).
struct CommandRequest {
  size_t motor = 0;
  std::optional<link::MotorCommand> command;
  int status = 0;
  std::string error;
  const char* field = nullptr;
};

// name is the path's motor segment as the server decoded it; group: the config's group: true.
CommandRequest ParseCommandRequest(const std::string& name, const std::string& body,
                                   const std::vector<MotorConfig>& motors, bool group);

// A refusal's body, {"error": "...", "field": "..."} (field only when given). Bytes that are
// not UTF-8 (a path can carry any) are replaced, so the body is always JSON.
std::string ErrorBody(const std::string& error, const char* field = nullptr);

}  // namespace ravlo::bridge::web
