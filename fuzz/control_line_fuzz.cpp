// One request line of the control socket, as the face hands it over (a line of at most 4096
// bytes, without its line end): either a request in range or an error with its field, whose
// error line is one line of JSON. Never a crash or an exception.
//
// Input: the line.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "bridge/control/face.h"
#include "bridge/control/request.h"
#include "fuzz/fuzz_support.h"

using namespace ravlo;
using namespace ravlo::bridge;
using namespace ravlo::bridge::control;

namespace {

using fuzzing::Require;

bool OneMotor(link::MotorAddress a) {
  return a.id >= 1 && a.id <= 99 && a.mask != 0 && (a.mask & (a.mask - 1)) == 0;
}

void CheckTarget(const Target& t, const std::vector<MotorConfig>& motors) {
  if (t.configured) {
    Require(*t.configured < motors.size());
    return;
  }
  Require((t.address.id == 0 && t.address.mask == 0) ||
          (t.address.id >= 1 && t.address.id <= 99 && t.address.mask != 0));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxRequestBytes) return -1;  // the face answers a longer line without parsing it
  static const std::vector<MotorConfig> motors = fuzzing::TwoMotors();
  const std::string line(reinterpret_cast<const char*>(data), size);
  const ParsedRequest parsed = ParseRequest(line, motors);
  if (!parsed.request) {
    static const std::set<std::string> fields = {"request", "action", "motor", "motors", "value"};
    Require(!parsed.error.text.empty() && fields.count(parsed.error.field));
    // The error line as the face writes it: one line of JSON.
    nlohmann::ordered_json j;
    j["error"] = parsed.error.text;
    j["field"] = parsed.error.field;
    Require(j.dump().find('\n') == std::string::npos);
    return 0;
  }
  const Request& r = *parsed.request;
  switch (r.kind) {
    case Request::Kind::Stream:
      Require(!r.streamed.empty());
      for (const link::MotorAddress m : r.streamed) Require(OneMotor(m));
      break;
    case Request::Kind::Status:
      Require(OneMotor(r.target.address));
      break;
    case Request::Kind::Command:
      CheckTarget(r.target, motors);
      if (r.target.configured)
        Require(r.target.address == motors[*r.target.configured].Commanded());
      if (r.command.action == link::Action::Position)
        Require(r.command.value >= 0 && r.command.value <= 100);
      else if (r.command.action == link::Action::Limit)
        Require(r.command.value >= 1 && r.command.value <= 4);
      else
        Require(r.command.value == 0);
      break;
  }
  return 0;
}
