#pragma once
// One request line of the control socket, judged on its own with the daemon's config: the wire
// (client/wire.h) read with the configured motors' names. No socket, no link; the face carries
// the request out.
#include <optional>
#include <string>
#include <vector>

#include "bridge/config.h"
#include "client/wire.h"

namespace ravlo::bridge::control {

using client::Request;
using client::RequestError;
using client::Target;
using ParsedRequest = client::DecodedRequest;

// "group", a configured name, or "ID:CHANNELS" ("5:1", "5:1,2"); nullopt with why.
std::optional<Target> ParseTarget(const std::string& text, const std::vector<MotorConfig>& motors,
                                  std::string* why);

// A line without its line end.
ParsedRequest ParseRequest(const std::string& line, const std::vector<MotorConfig>& motors);

}  // namespace ravlo::bridge::control
