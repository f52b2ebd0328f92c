// The control socket's lines through both ends' code: what ravlo writes, the daemon's decoder
// reads back as the same request, and the replies the daemon writes, ravlo reads back whole.
// The lines are the ones the socket's users see, so a change of a byte shows here.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bridge/control/request.h"
#include "client/wire.h"

namespace ravlo::client {
namespace {

using link::Action;
using link::MotorView;

// Each case is checked in both directions against one fixed string: the client's encoder must
// produce it byte for byte, and the daemon's parser must turn it back into an equal request. A
// mistake made alike on both sides therefore still fails, which encoding and decoding alone would
// not show.
TEST(ControlWire, EveryRequestRoundTripsThroughTheDaemonsDecoder) {
  struct Case {
    Request request;
    std::string line;
  };
  // The second number of an address is a bit mask with channel 1 in bit 0: 0b101 is written as
  // "1,3", 1u << 8 as "9" and 0x8000 as "16". Id 0 with mask 0 is written as "group". Position and
  // limit carry a value, and a position of 0 must still be written. A stream request keeps its
  // list even for one motor.
  const Case cases[] = {
      {CommandRequest({5, 1}, {Action::Open, 0}), R"({"action":"open","motor":"5:1"})"},
      {CommandRequest({5, 0b11}, {Action::Close, 0}), R"({"action":"close","motor":"5:1,2"})"},
      {CommandRequest({0, 0}, {Action::Stop, 0}), R"({"action":"stop","motor":"group"})"},
      {CommandRequest({12, 1u << 8}, {Action::Position, 40}),
       R"({"action":"position","motor":"12:9","value":40})"},
      {CommandRequest({99, 0x8000}, {Action::Position, 0}),
       R"({"action":"position","motor":"99:16","value":0})"},
      {CommandRequest({5, 1}, {Action::Position, 100}),
       R"({"action":"position","motor":"5:1","value":100})"},
      {CommandRequest({5, 1}, {Action::Limit, 4}), R"({"action":"limit","motor":"5:1","value":4})"},
      {CommandRequest({5, 0b101}, {Action::Learn, 0}), R"({"action":"learn","motor":"5:1,3"})"},
      {CommandRequest({5, 1}, {Action::Delete, 0}), R"({"action":"delete","motor":"5:1"})"},
      {StatusRequest({5, 2}), R"({"action":"status","motor":"5:2"})"},
      {StreamRequest({{5, 1}}), R"({"action":"stream","motors":["5:1"]})"},
      {StreamRequest({{5, 1}, {12, 1u << 8}, {99, 0x8000}}),
       R"({"action":"stream","motors":["5:1","12:9","99:16"]})"},
      {MotorsRequest(), R"({"action":"motors"})"},
      {PairingRequest({"34970112332", "MT:Y.K9042C00KA0648G00", true, 2}),
       R"({"action":"pairing","manual":"34970112332","qr":"MT:Y.K9042C00KA0648G00",)"
       R"("paired":true,"fabrics":2})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(EncodeRequest(c.request), c.line);
    const DecodedRequest decoded = bridge::control::ParseRequest(c.line, {});
    // Must be an ASSERT, since the next check dereferences the request; a refused line ends the
    // whole test, showing the parser's field and text.
    ASSERT_TRUE(decoded.request) << decoded.error.field << ": " << decoded.error.text;
    EXPECT_TRUE(*decoded.request == c.request);
  }
}

TEST(ControlWire, EveryReplyRoundTripsThroughTheClientsDecoder) {
  MotorView view;
  view.address = {5, 1};
  view.replying = true;
  view.positionValid = true;
  view.position = 40;
  view.limitPoints = {1, 3};
  view.moving = true;
  // Only the address is set, so this view pins what a default one looks like on the wire: a null
  // position, an empty limit list and every flag false.
  MotorView silent;
  silent.address = {12, 1u << 8};
  struct Case {
    Reply reply;
    std::string line;
  };
  // Shared by the status and state cases, which wrap it in their own key and add the outer closing
  // brace.
  const std::string state =
      R"({"id":5,"channels":[1],"position":40,"position_valid":true,"limit_points":[1,3],)"
      R"("moving":true,"replying":true})";
  // Replies spell channels as numbers, so mask 0b11 becomes [1,2], and an empty device class is
  // written as null.
  const Case cases[] = {
      {QueuedReply(), R"({"queued":true})"},
      {NotedReply(), R"({"noted":true})"},
      {StreamingReply({{5, 1}, {12, 1u << 8}}), R"({"streaming":["5:1","12:9"]})"},
      {ViewReply(Reply::Kind::Status, view), R"({"status":)" + state + "}"},
      {ViewReply(Reply::Kind::State, view), R"({"state":)" + state + "}"},
      {ViewReply(Reply::Kind::State, silent),
       R"({"state":{"id":12,"channels":[9],"position":null,"position_valid":false,)"
       R"("limit_points":[],"moving":false,"replying":false}})"},
      {AdapterReply(false), R"({"adapter":"offline"})"},
      {AdapterReply(true), R"({"adapter":"online"})"},
      {ErrorReply("5:17: channels are 1 to 16", "motor"),
       R"({"error":"5:17: channels are 1 to 16","field":"motor"})"},
      {MotorsReply({}, false), R"({"motors":[],"group":false})"},
      {MotorsReply({{"hall", {5, 0b11}, false, ""}, {"porch", {12, 1u << 8}, true, "awning"}},
                   true),
       R"({"motors":[{"name":"hall","id":5,"channels":[1,2],"invert":false,"device_class":null},)"
       R"({"name":"porch","id":12,"channels":[9],"invert":true,"device_class":"awning"}],)"
       R"("group":true})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(EncodeReply(c.reply), c.line);
    const std::optional<Reply> decoded = DecodeReply(c.line);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->kind, c.reply.kind);
    EXPECT_EQ(decoded->motors, c.reply.motors);
    // Only the kind and the motors are compared directly. For the other fields, encoding again
    // stands in: a position of 40 lost in decoding would change the line.
    EXPECT_EQ(EncodeReply(*decoded), c.line);
  }
  // What is no reply is passed over, not taken for an answer.
  for (const char* line :
       {"", "queued", "[1]", R"({"later":1})", R"({"error":5})", R"({"state":{"id":5}})",
        R"({"streaming":"5:1"})", R"({"motors":[{"name":"hall"}],"group":false})"}) {
    SCOPED_TRACE(line);
    // A known key is not enough: a wrong type, as in an error of 5, or an entry with fields left
    // out must also give no reply.
    EXPECT_FALSE(DecodeReply(line));
  }
}

}  // namespace
}  // namespace ravlo::client
