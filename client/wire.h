#pragma once
// The control socket's lines, written and read here for both ends: the daemon (bridge/control/)
// and ravlo's verbs (cli/). JSON lines: every request is one object on one line and gets one
// answer line; a stream then goes on with a line per change.
//
//   {"action":"open","motor":"5:1"}                      -> {"queued":true}
//   {"action":"position","motor":"living_room","value":40}
//   {"action":"stop","motor":"group"}                    (every receiver)
//   {"action":"status","motor":"5:1"}                    -> {"status":{...}} once it is fresh
//   {"action":"stream","motors":["5:1","12:9"]}          -> {"streaming":["5:1","12:9"]}, then
//                                                           {"state":{...}} per change and
//                                                           {"adapter":"offline"|"online"}
//   {"action":"motors"}                                  -> {"motors":[{"name":"hall","id":5,
//                                                           "channels":[1],"invert":false,
//                                                           "device_class":"shade"}],
//                                                           "group":true}
//   {"action":"pairing","manual":"34970112332",          -> {"noted":true}; a Matter bridge
//    "qr":"MT:Y.K9042C00KA0648G00","paired":false,          (ravlo-matter) tells the page how
//    "fabrics":0}                                           to pair it, until it disconnects
//   anything wrong                                       -> {"error":"...","field":"motor"}
//
// A motor is "ID:CHANNELS" ("5:1", "5:1,2"), a configured name, or "group". Actions are the
// command vocabulary: open, close, stop, position (value 0..100), limit (value 1..4), learn,
// delete (the command line's up, down and goto are taken too). A state is the object `ravlo
// status --json` prints. Plain C++ and nlohmann-json: no socket here.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "link/motor_command.h"
#include "link/motor_view.h"
#include "link/transmitter_link.h"

namespace ravlo::client {

// What a request names: an address and, when the daemon found the text among its configured
// motors, that motor's place in its config. A client names motors by their address.
struct Target {
  link::MotorAddress address;
  std::optional<size_t> configured;

  bool operator==(const Target&) const = default;
};

// How a home app pairs a Matter bridge (ravlo-matter) of the daemon's motors: its manual code
// (11 digits) and QR payload ("MT:" and base-38), and whether any home app has paired it yet
// (fabrics: how many).
struct MatterPairing {
  std::string manual;
  std::string qr;
  bool paired = false;
  int fabrics = 0;

  bool operator==(const MatterPairing&) const = default;
};

struct Request {
  enum class Kind { Command, Status, Stream, Motors, Pairing };
  Kind kind = Kind::Command;
  Target target;                             // Command; Status with the address to poll
  link::MotorCommand command;                // Command
  std::vector<link::MotorAddress> streamed;  // Stream: one receiver and one channel each
  MatterPairing pairing;                     // Pairing

  bool operator==(const Request&) const = default;
};

Request CommandRequest(link::MotorAddress motor, const link::MotorCommand& command);
Request StatusRequest(link::MotorAddress motor);
Request StreamRequest(const std::vector<link::MotorAddress>& motors);
// The motors the daemon's config names, and whether it offers the group.
Request MotorsRequest();
Request PairingRequest(const MatterPairing& pairing);

// The request as one line, without its line end.
std::string EncodeRequest(const Request& request);

struct RequestError {
  std::string text;
  std::string field;  // request, action, motor, motors, value, manual, qr, paired, fabrics
};

struct DecodedRequest {
  std::optional<Request> request;
  RequestError error;  // when there is no request
};

// How the decoder reads a motor's text: what it names, or nullopt with why. polled: the motor
// is to be polled (status, stream) rather than commanded.
using MotorReader =
    std::function<std::optional<Target>(const std::string& text, bool polled, std::string* why)>;

// A request line without its line end, judged on its own: what it asks for, or the error
// line's text and field.
DecodedRequest DecodeRequest(const std::string& line, const MotorReader& readMotor);

// A motor the daemon's config names: what {"action":"motors"} lists.
struct ConfiguredMotor {
  std::string name;
  link::MotorAddress motor;  // the channels its commands go to
  bool invert = false;       // its 0 % end is the closed one (the daemon applies it)
  std::string deviceClass;   // blind, shade, awning, curtain, shutter; empty: none given
  bool operator==(const ConfiguredMotor&) const = default;
};

struct Reply {
  enum class Kind { Queued, Streaming, Status, State, Adapter, Error, Motors, Noted };
  Kind kind = Kind::Queued;
  link::MotorView view;                 // Status (the answer), State (a stream's change)
  std::vector<std::string> streaming;   // Streaming: the motors as the daemon names them
  bool online = false;                  // Adapter: the transmitter's port opened or closed
  RequestError error;                   // Error
  std::vector<ConfiguredMotor> motors;  // Motors, in the config's order
  bool group = false;                   // Motors: the config offers the group (group: true)
};

Reply QueuedReply();
Reply NotedReply();  // the answer to a pairing request
Reply ErrorReply(const std::string& text, const std::string& field);
// kind: Status for the answer to a status request, State for a stream's change.
Reply ViewReply(Reply::Kind kind, const link::MotorView& view);
Reply StreamingReply(const std::vector<link::MotorAddress>& motors);
Reply AdapterReply(bool online);
Reply MotorsReply(const std::vector<ConfiguredMotor>& motors, bool group);

// The reply as one line, without its line end.
std::string EncodeReply(const Reply& reply);
// A line from the daemon without its line end; nullopt for one that is no reply this side
// knows (not JSON, no known key, a field of the wrong kind).
std::optional<Reply> DecodeReply(const std::string& line);

}  // namespace ravlo::client
