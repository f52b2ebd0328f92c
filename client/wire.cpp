/*
 * Turns requests and replies into single lines of JSON and back, for both ends of a connection.
 * The small builders fill the fields that belong to one kind; the encoders switch on that kind,
 * and the decoders find it again from a request's action word or from the key a reply carries. In
 * a request, the first fault found comes back as a text with the field it concerns, while a reply
 * that cannot be read is just nullopt. Nothing is kept between calls, and motor texts are resolved
 * through the reader the caller passes in.
 */
#include "client/wire.h"

#include <nlohmann/json.hpp>

#include "link/motor_command_json.h"
#include "link/motor_view_json.h"

namespace ravlo::client {
namespace {

using Json = nlohmann::ordered_json;

// mask & (mask - 1) clears the lowest set bit, so anything left means a second channel: 0x0004 &
// 0x0003 is 0 and passes, 0x0005 & 0x0004 is 0x0004 and does not.
bool OneMotor(link::MotorAddress a) {
  return a.id != 0 && (a.mask & (a.mask - 1)) == 0;
}

// The empty request marks the refusal; accepting paths return a request with an empty error.
DecodedRequest Refuse(std::string text, std::string field) {
  return DecodedRequest{std::nullopt, RequestError{std::move(text), std::move(field)}};
}

// A manual pairing code is 11 digits (21 in its long form, with vendor and product); a QR
// payload is "MT:" and base-38 (digits, capitals, "-" and "."). Both are shown on the page.
bool PairingCode(const std::string& text, bool qr) {
  // At least 4 characters, so that one follows the prefix; 256 leaves 253 after it.
  if (qr && (text.size() < 4 || text.size() > 256 || text.compare(0, 3, "MT:") != 0)) return false;
  if (!qr && text.size() != 11 && text.size() != 21) return false;
  // Starts behind the prefix of a QR payload, whose colon is outside the set checked here.
  for (size_t i = qr ? 3 : 0; i < text.size(); ++i) {
    const char ch = text[i];
    const bool digit = ch >= '0' && ch <= '9';
    if (!digit && !(qr && ((ch >= 'A' && ch <= 'Z') || ch == '-' || ch == '.'))) return false;
  }
  return true;
}

// Tests each field's type before its get, which could throw on another type, and stops at the
// first bad field in the order manual, qr, paired, fabrics.
DecodedRequest DecodePairing(const Json& request) {
  Request r;
  r.kind = Request::Kind::Pairing;
  const auto manual = request.find("manual");
  if (manual == request.end() || !manual->is_string() ||
      !PairingCode(manual->get<std::string>(), false))
    return Refuse("a manual pairing code is 11 or 21 digits", "manual");
  const auto qr = request.find("qr");
  if (qr == request.end() || !qr->is_string() || !PairingCode(qr->get<std::string>(), true))
    return Refuse("a QR payload is MT: and up to 253 of 0-9, A-Z, - and .", "qr");
  const auto paired = request.find("paired");
  if (paired == request.end() || !paired->is_boolean()) return Refuse("true or false", "paired");
  const auto fabrics = request.find("fabrics");
  // The range is checked in 64 bits, before the narrowing to int below: 4294967296 could end up as
  // 0 there. 2.0 is refused as well, since it parses as a float.
  if (fabrics == request.end() || !fabrics->is_number_integer() || fabrics->get<int64_t>() < 0 ||
      fabrics->get<int64_t>() > 254)
    return Refuse("a count of 0 to 254", "fabrics");
  r.pairing = {manual->get<std::string>(), qr->get<std::string>(), paired->get<bool>(),
               int(fabrics->get<int64_t>())};
  return DecodedRequest{r, {}};
}

}  // namespace

Request CommandRequest(link::MotorAddress motor, const link::MotorCommand& command) {
  Request r;
  r.kind = Request::Kind::Command;
  r.target.address = motor;
  r.command = command;
  return r;
}

Request StatusRequest(link::MotorAddress motor) {
  Request r;
  r.kind = Request::Kind::Status;
  r.target.address = motor;
  return r;
}

Request StreamRequest(const std::vector<link::MotorAddress>& motors) {
  Request r;
  r.kind = Request::Kind::Stream;
  r.streamed = motors;
  return r;
}

Request MotorsRequest() {
  Request r;
  r.kind = Request::Kind::Motors;
  return r;
}

Request PairingRequest(const MatterPairing& pairing) {
  Request r;
  r.kind = Request::Kind::Pairing;
  r.pairing = pairing;
  return r;
}

// Of the target only the address is written; its configured place stays on this side.
std::string EncodeRequest(const Request& r) {
  Json j;
  switch (r.kind) {
    case Request::Kind::Command:
      j["action"] = link::ActionWord(r.command.action);
      j["motor"] = link::AddressText(r.target.address);
      if (r.command.action == link::Action::Position || r.command.action == link::Action::Limit)
        j["value"] = r.command.value;
      break;
    case Request::Kind::Status:
      j["action"] = "status";
      j["motor"] = link::AddressText(r.target.address);
      break;
    case Request::Kind::Stream: {
      Json list = Json::array();
      for (const link::MotorAddress& m : r.streamed) list.push_back(link::AddressText(m));
      j["action"] = "stream";
      j["motors"] = list;
      break;
    }
    case Request::Kind::Motors:
      j["action"] = "motors";
      break;
    case Request::Kind::Pairing:
      j["action"] = "pairing";
      j["manual"] = r.pairing.manual;
      j["qr"] = r.pairing.qr;
      j["paired"] = r.pairing.paired;
      j["fabrics"] = r.pairing.fabrics;
      break;
  }
  return j.dump();
}

// Motors, pairing and stream return early, as they have no single motor; what remains needs one
// and is either a status or a command. The motor is read before the action word is parsed, so a
// line with both wrong is refused for its motor.
DecodedRequest DecodeRequest(const std::string& line, const MotorReader& readMotor) {
  // With exceptions switched off, bad JSON gives a discarded value instead of a throw.
  const Json request = Json::parse(line, nullptr, false);
  if (request.is_discarded() || !request.is_object())
    return Refuse("a request is one JSON object on one line", "request");
  // A value that is not a string counts as missing: {"action":5} gets the same answer as {}.
  const auto text = [&](const char* key) -> std::optional<std::string> {
    const auto at = request.find(key);
    if (at == request.end() || !at->is_string()) return std::nullopt;
    return at->get<std::string>();
  };
  const std::optional<std::string> action = text("action");
  if (!action)
    return Refuse(
        "missing: open, close, stop, position, limit, learn, delete, status, stream, motors or "
        "pairing",
        "action");
  Request r;
  if (*action == "motors") return DecodedRequest{MotorsRequest(), {}};
  if (*action == "pairing") return DecodePairing(request);
  if (*action == "stream") {
    const auto list = request.find("motors");
    if (list == request.end() || !list->is_array() || list->empty())
      return Refuse("a list of motors, each ID:CHANNEL or a configured name", "motors");
    r.kind = Request::Kind::Stream;
    for (const Json& item : *list) {
      // This default serves an item that is not a string, which never reaches the reader; for a
      // string the reader can replace it with its own reason.
      std::string why = "a motor is ID:CHANNEL or a configured name";
      std::optional<Target> t =
          item.is_string() ? readMotor(item.get<std::string>(), true, &why) : std::nullopt;
      // A text such as "5:1,2" names two channels, which a command may use but a stream entry may
      // not.
      if (t && !OneMotor(t->address)) {
        why = "a watched motor is one receiver and one channel";
        t.reset();
      }
      // One bad entry refuses the whole stream. It is quoted as its plain text, or as JSON when it
      // is not a string.
      if (!t)
        return Refuse((item.is_string() ? item.get<std::string>() : item.dump()) + ": " + why,
                      "motors");
      // Order and repeats are kept as the client sent them.
      r.streamed.push_back(t->address);
    }
    return DecodedRequest{r, {}};
  }

  const std::optional<std::string> motorText = text("motor");
  std::string why;
  std::optional<Target> target =
      motorText ? readMotor(*motorText, *action == "status", &why) : std::nullopt;
  if (!motorText) why = "missing: ID:CHANNELS, a configured name or group";
  if (!target) return Refuse(motorText ? *motorText + ": " + why : why, "motor");
  r.target = *target;
  if (*action == "status") {
    if (!OneMotor(r.target.address))
      return Refuse(*motorText + ": status needs one receiver and one channel", "motor");
    r.kind = Request::Kind::Status;
    return DecodedRequest{r, {}};
  }
  // From here on it is a command, the kind a new Request already has.
  const std::optional<link::Action> parsed =
      link::ParseAction(*action, link::kAllActions, link::kVerbSpelling, nullptr);
  if (!parsed)
    return Refuse(*action +
                      ": expected open, close, stop, position, limit, learn, delete, status, "
                      "stream, motors or pairing",
                  "action");
  // Gets the whole request, since some actions need its value; a failure is reported under that
  // field.
  const std::optional<link::MotorCommand> command = link::CommandOfRequest(*parsed, request, &why);
  if (!command) return Refuse(why, "value");
  r.command = *command;
  return DecodedRequest{r, {}};
}

// Relies on Queued being the default kind of a Reply.
Reply QueuedReply() {
  return Reply{};
}

Reply NotedReply() {
  Reply r;
  r.kind = Reply::Kind::Noted;
  return r;
}

Reply ErrorReply(const std::string& text, const std::string& field) {
  Reply r;
  r.kind = Reply::Kind::Error;
  r.error = {text, field};
  return r;
}

Reply ViewReply(Reply::Kind kind, const link::MotorView& view) {
  Reply r;
  r.kind = kind;
  r.view = view;
  return r;
}

// Stores address texts, the same form DecodeReply fills in from a line.
Reply StreamingReply(const std::vector<link::MotorAddress>& motors) {
  Reply r;
  r.kind = Reply::Kind::Streaming;
  for (const link::MotorAddress& m : motors) r.streaming.push_back(link::AddressText(m));
  return r;
}

Reply AdapterReply(bool online) {
  Reply r;
  r.kind = Reply::Kind::Adapter;
  r.online = online;
  return r;
}

Reply MotorsReply(const std::vector<ConfiguredMotor>& motors, bool group) {
  Reply r;
  r.kind = Reply::Kind::Motors;
  r.motors = motors;
  r.group = group;
  return r;
}

std::string EncodeReply(const Reply& r) {
  Json j;
  switch (r.kind) {
    case Reply::Kind::Queued:
      j["queued"] = true;
      break;
    case Reply::Kind::Noted:
      j["noted"] = true;
      break;
    case Reply::Kind::Streaming:
      j["streaming"] = r.streaming;
      break;
    case Reply::Kind::Status:
      j["status"] = link::ViewJson(r.view);
      break;
    case Reply::Kind::State:
      j["state"] = link::ViewJson(r.view);
      break;
    case Reply::Kind::Adapter:
      j["adapter"] = r.online ? "online" : "offline";
      break;
    case Reply::Kind::Error:
      j["error"] = r.error.text;
      j["field"] = r.error.field;
      break;
    case Reply::Kind::Motors: {
      Json list = Json::array();
      // The mask travels as a list of channel numbers. An empty device class goes out as null,
      // which DecodeReply reads back as empty.
      for (const ConfiguredMotor& m : r.motors)
        list.push_back({{"name", m.name},
                        {"id", m.motor.id},
                        {"channels", link::Channels(m.motor.mask)},
                        {"invert", m.invert},
                        {"device_class", m.deviceClass.empty() ? Json() : Json(m.deviceClass)}});
      j["motors"] = list;
      j["group"] = r.group;
      break;
    }
  }
  return j.dump();
}

// Keys are tried in a fixed order and the first known one decides. A missing or mistyped field
// makes at or get throw, and the catch below turns that into nullopt.
std::optional<Reply> DecodeReply(const std::string& line) {
  const Json j = Json::parse(line, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  try {
    for (const auto& [key, kind] :
         {std::pair{"state", Reply::Kind::State}, std::pair{"status", Reply::Kind::Status}}) {
      if (!j.contains(key)) continue;
      // A view that cannot be read ends the decoding; no other key is tried.
      const std::optional<link::MotorView> v = link::ViewFromJson(j.at(key));
      if (!v) return std::nullopt;
      return ViewReply(kind, *v);
    }
    // Any string other than "online" counts as offline.
    if (j.contains("adapter")) return AdapterReply(j.at("adapter").get<std::string>() == "online");
    if (j.contains("error"))
      return ErrorReply(j.at("error").get<std::string>(), j.value("field", std::string()));
    if (j.contains("streaming")) {
      Reply r;
      r.kind = Reply::Kind::Streaming;
      r.streaming = j.at("streaming").get<std::vector<std::string>>();
      return r;
    }
    // For queued and noted the key alone counts, whatever its value.
    if (j.contains("queued")) return QueuedReply();
    if (j.contains("noted")) return NotedReply();
    if (j.contains("motors")) {
      std::vector<ConfiguredMotor> motors;
      for (const Json& m : j.at("motors")) {
        ConfiguredMotor c;
        c.name = m.at("name").get<std::string>();
        c.motor.id = m.at("id").get<uint8_t>();
        // Rebuilds the mask, channel n as bit n - 1: [1,3] gives 0x0001 | 0x0004 = 0x0005. Numbers
        // outside 1 to 16 have no bit in it and are skipped.
        for (int channel : m.at("channels").get<std::vector<int>>())
          if (channel >= 1 && channel <= 16) c.motor.mask |= uint16_t(1u << (channel - 1));
        c.invert = m.at("invert").get<bool>();
        if (!m.at("device_class").is_null())
          c.deviceClass = m.at("device_class").get<std::string>();
        motors.push_back(std::move(c));
      }
      return MotorsReply(motors, j.at("group").get<bool>());
    }
  } catch (const nlohmann::json::exception&) {
  }
  // Reached both by an object without a known key and after a caught exception.
  return std::nullopt;
}

}  // namespace ravlo::client
