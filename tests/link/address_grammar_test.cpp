// One table of motor addresses, read by every surface that takes one: the grammar itself, the
// ravlo program's --motor (and --id with --channel), a control socket request, a motor of the
// bridge's config and the simulator's --motor. Each surface takes a row or refuses it alike,
// and a refusal carries the grammar's words for what is wrong. Names are the faces' own: the
// socket and the page resolve them alike.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "bridge/config.h"
#include "bridge/control/request.h"
#include "bridge/web/request.h"
#include "cli/motor_text.h"
#include "link/motor_address_text.h"
#include "sim/options.h"

namespace ravlo {
namespace {

using link::MotorAddress;

struct Row {
  std::string text;
  std::optional<MotorAddress> address;  // nullopt: refused
  // What a refusal says on every surface; null where each surface words a text without its
  // colon in its own way.
  const char* why;
};

const MotorAddress kGroup{0, 0};

const Row kRows[] = {
    {"5:1", MotorAddress{5, 0x0001}, nullptr},
    {"12:1,2,9", MotorAddress{12, 0x0103}, nullptr},
    {"99:16", MotorAddress{99, 0x8000}, nullptr},
    {"1:1", MotorAddress{1, 0x0001}, nullptr},
    {"05:01", MotorAddress{5, 0x0001}, nullptr},    // leading zeros are digits too
    {"5:9,2,1", MotorAddress{5, 0x0103}, nullptr},  // channels in any order
    {"group", kGroup, nullptr},
    // Blanks and signs: digits alone.
    {" 5:1", std::nullopt, "receiver ID \" 5\" may only hold the digits 0 to 9"},
    {"5:1 ", std::nullopt, "channel \"1 \" may only hold the digits 0 to 9"},
    {"5: 1", std::nullopt, "channel \" 1\" may only hold the digits 0 to 9"},
    {"5 :1", std::nullopt, "receiver ID \"5 \" may only hold the digits 0 to 9"},
    {"+5:1", std::nullopt, "receiver ID \"+5\" may only hold the digits 0 to 9"},
    {"-5:1", std::nullopt, "receiver ID \"-5\" may only hold the digits 0 to 9"},
    {"5:+1", std::nullopt, "channel \"+1\" may only hold the digits 0 to 9"},
    {"5:-1", std::nullopt, "channel \"-1\" may only hold the digits 0 to 9"},
    {"x:1", std::nullopt, "receiver ID \"x\" may only hold the digits 0 to 9"},
    {"5:1a", std::nullopt, "channel \"1a\" may only hold the digits 0 to 9"},
    {"5:0x1", std::nullopt, "channel \"0x1\" may only hold the digits 0 to 9"},
    {"5:1:2", std::nullopt, "channel \"1:2\" may only hold the digits 0 to 9"},
    {"5:1\t", std::nullopt, "channel \"1\\x09\" may only hold the digits 0 to 9"},
    // Ranges.
    {"0:1", std::nullopt, "receiver ID 0 is out of range 1 to 99"},
    {"100:1", std::nullopt, "receiver ID 100 is out of range 1 to 99"},
    {"5:0", std::nullopt, "channel 0 is out of range 1 to 16"},
    {"5:17", std::nullopt, "channel 17 is out of range 1 to 16"},
    {"5:1,17", std::nullopt, "channel 17 is out of range 1 to 16"},
    {"99999999999:1", std::nullopt, "receiver ID 99999999999 is out of range 1 to 99"},
    {"5:99999999999", std::nullopt, "channel 99999999999 is out of range 1 to 16"},
    // Each channel once.
    {"5:1,1", std::nullopt, "channel 1 is given twice"},
    {"5:2,1,2", std::nullopt, "channel 2 is given twice"},
    // Empty parts.
    {"5:", std::nullopt, "empty channel list"},
    {":1", std::nullopt, "empty receiver ID"},
    {":", std::nullopt, "empty receiver ID"},
    {"5:1,,2", std::nullopt, "empty channel in \"1,,2\""},
    {"5:1,", std::nullopt, "empty channel in \"1,\""},
    {"5:,1", std::nullopt, "empty channel in \",1\""},
    // No colon: neither an address nor the group.
    {"", std::nullopt, nullptr},
    {"5", std::nullopt, nullptr},
    {"99999999999", std::nullopt, nullptr},
    {"GROUP", std::nullopt, nullptr},
    {"Group", std::nullopt, nullptr},
    {" group", std::nullopt, nullptr},
    {"group:1", std::nullopt, "receiver ID \"group\" may only hold the digits 0 to 9"},
};

// What a surface made of a row: the address, or the message of its refusal.
struct Outcome {
  std::optional<MotorAddress> address;
  std::string message;
};

void Expect(const Row& row, const Outcome& got, const char* surface, bool takesGroup = true) {
  SCOPED_TRACE(surface);
  const bool taken = row.address && (takesGroup || *row.address != kGroup);
  if (taken) {
    EXPECT_EQ(got.address, row.address) << got.message;
    return;
  }
  EXPECT_FALSE(got.address) << "taken";
  if (row.why) {
    EXPECT_NE(got.message.find(row.why), std::string::npos) << got.message;
  }
  EXPECT_EQ(got.message.find('\n'), std::string::npos) << got.message;
}

Outcome Grammar(const std::string& text) {
  Outcome o;
  o.address = link::ParseMotorAddress(text, &o.message);
  return o;
}

// ravlo monitor --motor and the lines of monitor --stdin.
Outcome CliMotor(const std::string& text) {
  try {
    return {cli::ParseMotor(text), ""};
  } catch (const cli::UsageError& e) {
    return {std::nullopt, e.text};
  }
}

// ravlo up --id ID --channel CHANNELS: the text split at its colon.
Outcome CliIdAndChannel(const std::string& id, const std::string& channels) {
  try {
    const uint8_t receiver = cli::ParseId(id);
    return {MotorAddress{receiver, cli::ParseChannels(channels)}, ""};
  } catch (const cli::UsageError& e) {
    return {std::nullopt, e.text};
  }
}

Outcome Socket(const std::string& text) {
  const nlohmann::json request = {{"action", "stop"}, {"motor", text}};
  const bridge::control::ParsedRequest parsed = bridge::control::ParseRequest(request.dump(), {});
  if (!parsed.request) {
    EXPECT_EQ(parsed.error.field, "motor");
    return {std::nullopt, parsed.error.text};
  }
  return {parsed.request->target.address, ""};
}

// A config with one motor: the text's ID as id:, what follows its colon as channels: (none
// without a colon).
Outcome Config(const std::string& text) {
  const size_t colon = text.find(':');
  std::string yaml = "bridge_id: hall\nport: COM5\nmotors:\n  - name: blind\n    id: " +
                     nlohmann::json(text.substr(0, colon)).dump() + "\n";
  if (colon != std::string::npos)
    yaml += "    channels: " + nlohmann::json(text.substr(colon + 1)).dump() + "\n";
  try {
    const bridge::BridgeConfig c = bridge::ParseBridgeConfig(yaml, "hall.yaml", nullptr);
    if (c.motors.size() != 1) return {std::nullopt, "no motor"};
    return {c.motors[0].Commanded(), ""};
  } catch (const bridge::ConfigError& e) {
    return {std::nullopt, e.text};
  }
}

Outcome Simulator(const std::string& text) {
  const sim::Options o = sim::ParseOptions({"--motor", text});
  if (!o.error.empty()) return {std::nullopt, o.error};
  if (o.config.motors.size() != 1) return {std::nullopt, "no motor"};
  MotorAddress a{0, 0};
  for (const sim::Pairing& p : o.config.motors[0].pairings) {
    a.id = p.receiverId;
    a.mask |= uint16_t(1u << (p.channel - 1));
  }
  return {a, ""};
}

TEST(AddressGrammar, EverySurfaceTakesAndRefusesTheSameRows) {
  for (const Row& row : kRows) {
    SCOPED_TRACE("\"" + row.text + "\"");
    Expect(row, Grammar(row.text), "grammar");
    Expect(row, CliMotor(row.text), "ravlo --motor");
    Expect(row, Socket(row.text), "control socket");
    // A configured or simulated motor is one receiver: never the group.
    Expect(row, Config(row.text), "config", false);
    Expect(row, Simulator(row.text), "ravlo-sim --motor", false);
    // --id takes the group as group or 0 and --channel the list after it; a text without its
    // colon is no pair of them.
    const size_t colon = row.text.find(':');
    if (colon == std::string::npos) continue;
    const std::string id = row.text.substr(0, colon);
    const Outcome split = CliIdAndChannel(id, row.text.substr(colon + 1));
    if (id == "0" || id == "group") {
      EXPECT_EQ(split.address, (MotorAddress{0, 0x0001})) << split.message;
      continue;
    }
    Expect(row, split, "ravlo --id --channel");
  }
}

// The config's other ways of writing channels read by the same grammar: one channel, a list of
// them, and a list with a repeat.
TEST(AddressGrammar, TheConfigsChannelListsFollowTheSameRules) {
  const auto load = [](const std::string& channels) -> Outcome {
    try {
      const bridge::BridgeConfig c = bridge::ParseBridgeConfig(
          "bridge_id: hall\nport: COM5\nmotors:\n  - {name: blind, id: 5, " + channels + "}\n",
          "hall.yaml", nullptr);
      return {c.motors.at(0).Commanded(), ""};
    } catch (const bridge::ConfigError& e) {
      return {std::nullopt, e.text};
    }
  };
  EXPECT_EQ(load("channel: 9").address, (MotorAddress{5, 0x0100}));
  EXPECT_EQ(load("channels: [9, 1]").address, (MotorAddress{5, 0x0101}));
  EXPECT_EQ(load("channels: '1,2'").address, (MotorAddress{5, 0x0003}));
  EXPECT_EQ(load("channels: [1, 1]").message,
            "hall.yaml:4: motors[0].channels: channel 1 is given twice");
  EXPECT_EQ(load("channels: [1, +2]").message,
            "hall.yaml:4: motors[0].channels: channel \"+2\" may only hold the digits 0 to 9");
  EXPECT_EQ(load("channels: [1, \"2,3\"]").message,
            "hall.yaml:4: motors[0].channels: channel \"2,3\" may only hold the digits 0 to 9");
  EXPECT_EQ(load("channels: []").message, "hall.yaml:4: motors[0].channels: empty channel list");
}

// A name means the same motor on the control socket and on the page: a configured name first
// (only with group: false may a motor be named group), then the group where it is offered,
// which the socket always does.
TEST(AddressGrammar, TheSocketAndThePageResolveNamesAlike) {
  const bridge::MotorConfig hall{"hall", 5, 0x0001, "", false};
  const bridge::MotorConfig named{"group", 7, 0x0002, "", false};
  struct Case {
    std::vector<bridge::MotorConfig> motors;
    std::string name;
    std::optional<size_t> motor;  // kGroupMotor for the transmitter's group
  };
  const Case cases[] = {
      {{hall}, "hall", 0},
      {{hall}, "group", bridge::kGroupMotor},
      {{hall, named}, "group", 1},
      {{hall}, "HALL", std::nullopt},
      {{hall}, " hall", std::nullopt},
      {{hall}, "Group", std::nullopt},
      {{hall}, "cellar", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool group = c.motors.size() == 1;  // the config refuses a motor named group with it
    EXPECT_EQ(bridge::MotorNamed(c.motors, c.name, group), c.motor);

    const bridge::web::CommandRequest page =
        bridge::web::ParseCommandRequest(c.name, R"({"action":"stop"})", c.motors, group);
    EXPECT_EQ(page.command ? std::optional<size_t>(page.motor) : std::nullopt, c.motor)
        << page.error;

    std::string why;
    const std::optional<bridge::control::Target> socket =
        bridge::control::ParseTarget(c.name, c.motors, &why);
    std::optional<size_t> fromSocket;
    if (socket) fromSocket = socket->configured.value_or(bridge::kGroupMotor);
    EXPECT_EQ(fromSocket, c.motor) << why;
    if (socket && !socket->configured) {
      EXPECT_EQ(socket->address, (MotorAddress{0, 0}));
    }
  }
}

}  // namespace
}  // namespace ravlo
