// What the page's requests carry, as the server hands it over: the motor segment of a command's
// path with its JSON body, and the header values the access checks judge (Host, Origin, Cookie,
// a session token, a password). Never a crash or an exception; a command taken is in range and
// for a motor that exists; a refusal's body is JSON; the checks let nothing else through.
//
// Input: the first line is the path's motor segment, the Host header and a password; the rest
// is the body, and its first line the Origin; the whole input is the Cookie header.
#include <arpa/inet.h>

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "bridge/config.h"
#include "bridge/web/access.h"
#include "bridge/web/request.h"
#include "fuzz/fuzz_support.h"
#include "net/host_port.h"

using namespace ravlo;
using namespace ravlo::bridge;
using namespace ravlo::bridge::web;

namespace {

using fuzzing::Require;

void CheckCommand(const std::string& name, const std::string& body, bool group) {
  static const std::vector<MotorConfig> motors = fuzzing::TwoMotors();
  const CommandRequest r = ParseCommandRequest(name, body, motors, group);
  const bool known = (group && name == kGroupName) || name == "living_room" || name == "pair";
  if (r.command) {
    Require(known && r.error.empty());
    if (r.motor == kGroupMotor) {
      Require(group && name == kGroupName);
      Require(r.command->action == link::Action::Open || r.command->action == link::Action::Close ||
              r.command->action == link::Action::Stop);
    } else {
      Require(r.motor < motors.size() && motors[r.motor].name == name);
    }
    if (r.command->action == link::Action::Position)
      Require(r.command->value >= 0 && r.command->value <= 100);
    else if (r.command->action == link::Action::Limit)
      Require(r.command->value >= 1 && r.command->value <= 4);
    else
      Require(r.command->value == 0 && r.command->action != link::Action::Learn &&
              r.command->action != link::Action::Delete);
    return;
  }
  Require(r.status == (known ? 400 : 404));
  Require(!r.error.empty() && (r.status == 404) == (r.field == nullptr));
  // What the server sends: one JSON object that parses back.
  const nlohmann::json sent = nlohmann::json::parse(ErrorBody(r.error, r.field), nullptr, false);
  Require(sent.is_object() && sent.contains("error"));
}

bool AllowedChars(const std::string& host) {
  for (const char c : host)
    if (c <= ' ' || c == '/' || c == '@' || c == '?' || c == '#' || c == '[' || c == ']' ||
        c == 0x7f)
      return false;
  return true;
}

void CheckHost(const std::string& header) {
  const std::string host = HostName(header);
  if (host.empty()) return;
  Require(AllowedChars(host));
  // The host again from the same header written by the book.
  Require(HostName(JoinHostPort(host, 8080)) == host && HostName(JoinHostPort(host, -1)) == host);
  // Loopback: localhost, ::1 or a dotted 127.x.y.z, nothing more around it.
  if (IsLoopbackHost(host)) {
    in_addr v4{};
    Require(host == "localhost" || host == "::1" ||
            (inet_pton(AF_INET, host.c_str(), &v4) == 1 && host.rfind("127.", 0) == 0));
  }
}

void CheckOrigin(const std::string& origin, const std::string& hostHeader) {
  Require(SameOrigin(nullptr, hostHeader));
  if (SameOrigin(&origin, hostHeader))
    Require(!hostHeader.empty() &&
            (origin == "http://" + hostHeader || origin == "https://" + hostHeader));
}

void CheckCookie(const std::string& header) {
  const std::string value = CookieValue(header, "ravlo_session");
  if (value.empty()) return;
  Require(value.find(';') == std::string::npos);
  Require(header.find("ravlo_session=" + value) != std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Sessions sessions;
  static const std::string token = sessions.Open(0);

  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t end = input.find('\n');
  const std::string first = input.substr(0, end);
  const std::string body = end == std::string::npos ? "" : input.substr(end + 1);
  const std::string origin = body.substr(0, body.find('\n'));

  CheckCommand(first, body, false);
  CheckCommand(first, body, true);
  CheckHost(first);
  CheckOrigin(origin, first);
  CheckCookie(input);
  Require(SameSecret(first, "hunter2") == (first == "hunter2"));
  Require(!SameSecret(first, ""));
  Require(sessions.Valid(CookieValue(input, "ravlo_session"), 1) ==
          (CookieValue(input, "ravlo_session") == token));
  Require(sessions.Valid(token, 1));
  return 0;
}
