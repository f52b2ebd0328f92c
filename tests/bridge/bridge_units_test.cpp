// The daemon's pure parts without a broker, a browser or a line: where the config's addresses
// lead, the topics and payloads it takes, the discovery it publishes, the state it derives from
// replies, and the hand-over of a page's command to the loop.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "bridge/config.h"
#include "bridge/inbox.h"
#include "bridge/motor_state.h"
#include "bridge/mqtt/discovery.h"
#include "bridge/mqtt/topics.h"
#include "bridge/web/access.h"
#include "bridge/web/assets.h"
#include "bridge/web/request.h"
#include "bridge/web/server.h"
#include "link/motor_view_json.h"
#include "link/retry_policy.h"
#include "net/host_port.h"
#include "serial/network_port.h"

namespace ravlo::bridge {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

class ConfigFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/ravlo-units-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir = pattern;
  }
  void TearDown() override { fs::remove_all(dir); }
  // Loads a config made of `head` and one motor; the error text when it is refused.
  BridgeConfig Load(const std::string& head, std::string* error = nullptr,
                    const std::string& motor = "living_room") {
    const std::string path = dir + "/hall.yaml";
    std::ofstream(path) << head << "\nbridge_id: hall\nport: COM5\n"
                        << "motors:\n  - {name: " << motor << ", id: 5, channel: 1}\n";
    try {
      return LoadBridgeConfig(path, nullptr);
    } catch (const ConfigError& e) {
      if (error)
        *error = e.text;
      else
        ADD_FAILURE() << e.text;
    }
    return {};
  }
  std::string dir;
};

// Host and port, IPv6 in brackets, in every place an address is written: the broker's URL,
// the page's listen address, a network port and the simulator's --listen (one parser).
TEST_F(ConfigFile, AddressesParseTheSameEverywhereIPv6InBrackets) {
  struct Broker {
    const char* url;
    const char* host;
    int port;
    bool tls;
  };
  for (const Broker& b : {Broker{"mqtt://[::1]:1883", "::1", 1883, false},
                          Broker{"mqtt://[fe80::1]", "fe80::1", 1883, false},
                          Broker{"mqtts://[2001:db8::5]:8884/", "2001:db8::5", 8884, true},
                          Broker{"mqtts://broker.lan", "broker.lan", 8883, true},
                          Broker{"mqtt://127.0.0.1:1884", "127.0.0.1", 1884, false}}) {
    SCOPED_TRACE(b.url);
    const BridgeConfig c = Load(std::string("broker: ") + b.url);
    EXPECT_EQ(c.host, b.host);
    EXPECT_EQ(c.port, b.port);
    EXPECT_EQ(c.tls, b.tls);
  }
  struct Refused {
    const char* line;
    const char* error;
  };
  for (const Refused& r :
       {Refused{"broker: mqtt://::1:1883", "broker: an IPv6 address goes in brackets"},
        Refused{"broker: mqtt://[::1:1883", "broker: expected HOST[:PORT]: no ] after ["},
        Refused{"broker: mqtt://host:0", "broker: the port is 1 to 65535"},
        Refused{"broker: mqtt://host:99999", "broker: the port is 1 to 65535"},
        Refused{"broker: mqtt://:1883", "broker: expected HOST[:PORT]: the host is missing"},
        Refused{"broker: http://host", "broker: expected mqtt://HOST[:PORT]"},
        Refused{"http: {listen: '::1:8080'}", "http.listen: an IPv6 address goes in brackets"},
        Refused{"http: {listen: '127.0.0.1'}", "http.listen: expected HOST:PORT: the port is"},
        Refused{"http: {listen: '[::1]:65536'}", "http.listen: the port is 0 to 65535"}}) {
    SCOPED_TRACE(r.line);
    std::string error;
    Load(r.line, &error);
    EXPECT_NE(error.find(r.error), std::string::npos) << error;
  }
  const BridgeConfig page = Load("http: {listen: '[::1]:8080'}");
  ASSERT_TRUE(page.http);
  EXPECT_EQ(page.http->host, "::1");
  EXPECT_EQ(page.http->port, 8080);
  EXPECT_EQ(Load("http: {listen: '127.0.0.1:0'}").http->port, 0);

  const std::optional<NetworkAddress> network = ParseNetworkPort("tcp://[::1]:4001");
  ASSERT_TRUE(network);
  EXPECT_EQ(network->host, "::1");
  EXPECT_EQ(network->service, "4001");
  EXPECT_FALSE(ParseNetworkPort("tcp://::1:4001"));
  EXPECT_FALSE(ParseNetworkPort("tcp://hall-pi"));  // a network port needs its port
  EXPECT_EQ(JoinHostPort("::1", 8080), "[::1]:8080");
  EXPECT_EQ(JoinHostPort("hall-pi", 4001), "hall-pi:4001");
}

// The group's name is taken on MQTT and the page only with group: true; the page learns of
// the group from the http: section.
TEST_F(ConfigFile, AMotorNamedGroupIsRefusedOnlyWithTheGroupOn) {
  std::string error;
  Load("group: true\nhttp:", &error, "group");
  EXPECT_EQ(error, dir +
                       "/hall.yaml:6: motors[0].name: group is the transmitter's group; name "
                       "the motor otherwise");
  const BridgeConfig off = Load("group: false\nhttp:", nullptr, "group");
  EXPECT_FALSE(off.group);
  ASSERT_EQ(off.motors.size(), 1u);
  EXPECT_EQ(off.motors[0].name, "group");
  ASSERT_TRUE(off.http);
  EXPECT_FALSE(off.http->group);
  const BridgeConfig on = Load("http:\ngroup: true");
  EXPECT_TRUE(on.group);
  ASSERT_TRUE(on.http);
  EXPECT_TRUE(on.http->group);  // whichever comes first in the file
  EXPECT_FALSE(Load("http:").group);
}

// The socket alone: no broker, no page, no motors; the shared port is a port name of its own.
TEST_F(ConfigFile, TheSocketAloneAndTheSharedPort) {
  const std::string path = dir + "/alone.yaml";
  std::ofstream(path) << "port: COM5\nshared_port: COM6\n";
  const BridgeConfig alone = LoadBridgeConfig(path, nullptr);
  EXPECT_FALSE(alone.mqtt);
  EXPECT_FALSE(alone.http);
  EXPECT_TRUE(alone.motors.empty());
  EXPECT_EQ(alone.bridgeId, "ravlo");
  EXPECT_EQ(alone.sharedPort, "COM6");
  struct Refused {
    const char* line;
    const char* error;
  };
  for (const Refused& r :
       {Refused{"shared_port: /dev/pts/4", ":1: shared_port: a port name such as COM6"},
        Refused{"shared_port: COM05", ":1: shared_port: a port name such as COM6"},
        Refused{"shared_port: COM5", ":1: shared_port: the transmitter's own port"},
        Refused{"shared_port: [COM6]", ":1: shared_port: expected a single value"}}) {
    SCOPED_TRACE(r.line);
    std::string error;
    Load(r.line, &error);
    EXPECT_NE(error.find(r.error), std::string::npos) << error;
  }
}

// The topics go to the broker and into the discovery's JSON: UTF-8 text only, or the daemon
// would fail on publishing what it announces.
TEST_F(ConfigFile, TopicsAreUtf8Text) {
  const BridgeConfig c = Load("base_topic: \"h\xc3\xa4us/blinds\"");
  ASSERT_EQ(c.motors.size(), 1u);
  for (const mqtt::Retained& r : mqtt::DiscoveryOf(c, c.motors[0], "test"))
    EXPECT_EQ(Json::parse(r.payload)["availability"][0]["topic"],
              "h\xc3\xa4us/blinds/hall/availability");
  for (const char* line : {"base_topic: home/bli\xbe", "base_topic: \"home\\0blinds\"",
                           "base_topic: \"\xed\xa0\x80\"", "discovery_prefix: ha\xc0\xaf"}) {
    SCOPED_TRACE(line);
    std::string error;
    Load(line, &error);
    EXPECT_NE(error.find(":1: "), std::string::npos) << error;
    EXPECT_NE(error.find("not UTF-8 text"), std::string::npos) << error;
  }
}

// A syntax error names its line, the key above it and, for the common slips, what is wrong.
TEST(ConfigSyntax, AnErrorNamesTheKeyAboveItAndWhatIsMissing) {
  const std::string head = "broker: mqtt://127.0.0.1:1883\nbridge_id: hall\nport: COM5\nmotors:\n";
  struct Case {
    const char* what;
    std::string motors;
    std::string error;
  };
  const Case cases[] = {
      {"a key without its colon", "  - name: living_room\n    id 5\n    channel: 1\n",
       "hall.yaml:7: illegal map value (after the key \"name\" on line 5): a line above with no "
       "colon after its key"},
      {"a key indented too little", "  - name: living_room\n  id: 5\n    channel: 1\n",
       "hall.yaml:6: end of map not found (after the key \"name\" on line 5): a line with no "
       "colon after its key, or an indent that does not match the lines above it"},
      {"a key indented between two levels", "  - name: living_room\n    id: 5\n   channel: 1\n",
       "hall.yaml:7: end of sequence not found (after the key \"id\" on line 6): an indent that "
       "does not match the lines above it"},
      {"a list left open", "  - name: living_room\n    channels: [1, 2\n    id: 5\n",
       "hall.yaml:7: end of sequence flow not found (after the key \"channels\" on line 6): a [ "
       "with no ] to close it"},
      {"a list left open at the end", "  - name: living_room\n    id: 5\n    channels: [1, 2\n",
       "hall.yaml:8: end of sequence flow not found (after the key \"channels\" on line 7): a [ "
       "with no ] to close it"},
      {"a colon in a plain value", "  - name: living: room\n",
       "hall.yaml:5: illegal map value (after the key \"name\" on line 5): a value with \": \" in "
       "it that needs quotes"},
      {"a backslash in double quotes", "  - name: \"hall\\ceiling\"\n",
       "hall.yaml:5: unknown escape character: c (after the key \"name\" on line 5): a \\ in "
       "double quotes: write \\\\ for one, or use single quotes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      ParseBridgeConfig(head + c.motors, "hall.yaml", nullptr);
      ADD_FAILURE() << "taken";
    } catch (const ConfigError& e) {
      EXPECT_EQ(e.text, c.error);
    }
  }
}

TEST(MqttTopics, CommandTopicsAndTheirPayloads) {
  const std::string root = "ravlo/hall";
  const auto parts = mqtt::ParseMotorTopic("ravlo/hall/living_room/limit/set", root);
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->motor, "living_room");
  EXPECT_EQ(parts->kind, mqtt::CommandTopic::LimitSet);
  EXPECT_EQ(mqtt::ParseMotorTopic("ravlo/hall/living_room/set", root)->kind,
            mqtt::CommandTopic::Set);
  EXPECT_EQ(mqtt::ParseMotorTopic("ravlo/hall/living_room/set_position", root)->kind,
            mqtt::CommandTopic::SetPosition);
  EXPECT_FALSE(mqtt::ParseMotorTopic("ravlo/hall/living_room/state", root)->kind);
  for (const char* outside :
       {"ravlo/hall", "ravlo/hall/x", "ravlo/hallway/x/set", "ravlo/hall//set", "other/hall/x/set"})
    EXPECT_FALSE(mqtt::ParseMotorTopic(outside, root)) << outside;

  struct Payload {
    mqtt::CommandTopic kind;
    const char* payload;
    const char* result;  // the command's text, or the error
  };
  using K = mqtt::CommandTopic;
  for (const Payload& p : {Payload{K::Set, " OPEN\r\n", "open"}, Payload{K::Set, "stop", "stop"},
                           Payload{K::Set, "LEARN", "expected open, close or stop"},
                           Payload{K::Set, "", "expected open, close or stop"},
                           Payload{K::SetPosition, "40", "position 40"},
                           Payload{K::SetPosition, " 100 ", "position 100"},
                           Payload{K::SetPosition, "4x", "a position is 0 to 100"},
                           Payload{K::SetPosition, "-1", "a position is 0 to 100"},
                           Payload{K::LimitSet, "2", "limit 2"},
                           Payload{K::LimitSet, "5", "limit points are 1 to 4"}}) {
    std::string why;
    const auto command = mqtt::ParseCommandPayload(p.kind, p.payload, &why);
    EXPECT_EQ(command ? command->Text() : why, p.result) << '"' << p.payload << '"';
  }
}

BridgeConfig HallConfig() {
  BridgeConfig c;
  c.bridgeId = "hall-1";
  MotorConfig terrace;
  terrace.name = "terrace";
  terrace.id = 12;
  terrace.mask = 0x0300;  // channels 9 and 10
  terrace.deviceClass = "awning";
  terrace.invert = true;
  c.motors.push_back(terrace);
  return c;
}

TEST(Discovery, ACoverAndFourButtonsPerMotorNamedAfterIt) {
  const BridgeConfig c = HallConfig();
  const auto configs = mqtt::DiscoveryOf(c, c.motors[0], "ravlo 9.8.7");
  ASSERT_EQ(configs.size(), 5u);
  EXPECT_EQ(configs[0].topic, "homeassistant/cover/ravlo-hall-1-terrace/config");
  const Json cover = Json::parse(configs[0].payload);
  EXPECT_TRUE(cover["name"].is_null());
  EXPECT_EQ(cover["unique_id"], "ravlo-hall-1-terrace");
  EXPECT_EQ(cover["device"]["name"], "Terrace");
  EXPECT_EQ(cover["device"]["model"], "Tubular motor, receiver 12, channels 9,10");
  EXPECT_EQ(cover["device"]["sw_version"], "ravlo 9.8.7 (ravlo bridge hall-1)");
  EXPECT_EQ(cover["device_class"], "awning");
  EXPECT_EQ(cover["position_open"], 100);  // inverted: 100 % is its open end
  EXPECT_EQ(cover["position_closed"], 0);
  EXPECT_EQ(cover["command_topic"], "ravlo/hall-1/terrace/set");
  EXPECT_EQ(cover["availability"].size(), 3u);
  EXPECT_EQ(cover["availability"][0]["topic"], "ravlo/hall-1/availability");
  EXPECT_EQ(cover["availability"][1]["topic"], "ravlo/hall-1/adapter");
  EXPECT_EQ(cover["availability"][2]["topic"], "ravlo/hall-1/terrace/availability");
  EXPECT_FALSE(cover["retain"]);
  for (int n = 1; n <= 4; ++n) {
    const Json button = Json::parse(configs[size_t(n)].payload);
    EXPECT_EQ(configs[size_t(n)].topic,
              "homeassistant/button/ravlo-hall-1-terrace_limit" + std::to_string(n) + "/config");
    EXPECT_EQ(button["payload_press"], std::to_string(n));
    EXPECT_EQ(button["command_topic"], "ravlo/hall-1/terrace/limit/set");
    EXPECT_EQ(button["device"]["identifiers"][0], "ravlo-hall-1-terrace");
  }
  const auto own = mqtt::DiscoveryTopicsOf(c, c.motors[0]);
  EXPECT_EQ(own.size(), 5u);

  // A removed motor's config names our availability; another bridge's and ours are left alone.
  const std::string ours = R"({"availability":[{"topic":"ravlo/hall-1/availability"}]})";
  const std::string theirs = R"({"availability":[{"topic":"ravlo/attic/availability"}]})";
  const std::string avail = "ravlo/hall-1/availability";
  EXPECT_TRUE(
      mqtt::IsStaleDiscovery("homeassistant/cover/ravlo-hall-1-old/config", ours, own, avail));
  EXPECT_FALSE(mqtt::IsStaleDiscovery(own[0], ours, own, avail));
  EXPECT_FALSE(mqtt::IsStaleDiscovery("homeassistant/cover/x/config", theirs, own, avail));
  EXPECT_FALSE(mqtt::IsStaleDiscovery("homeassistant/cover/x/config", "", own, avail));
  EXPECT_FALSE(mqtt::IsStaleDiscovery("homeassistant/cover/x/config", "not json", own, avail));
  // Anyone may publish there: other shapes are none of ours, never an exception for the loop.
  for (const char* odd : {R"({"availability":[{"topic":1}]})",
                          R"({"availability":[{"topic":["ravlo/hall-1/availability"]}]})",
                          R"({"availability":[{"topic":null}]})", R"({"availability":[{}]})"})
    EXPECT_FALSE(mqtt::IsStaleDiscovery("homeassistant/cover/x/config", odd, own, avail)) << odd;
}

// The group: a cover without position or state (Home Assistant assumes one), on a device of its
// own; a bridge without the group takes it for one to clear.
// Two bridges on one broker never give two motors one ID: a bridge_id of letters and digits
// keeps the ID it had (ravlo_<bridge>_<motor>), one with _ or - gets ravlo-<bridge>-<motor>.
TEST(Discovery, UniqueIdsCannotCollideAcrossBridges) {
  struct Case {
    std::string bridge, motor, id;
  };
  const std::vector<Case> cases = {
      {"house", "hall_east", "ravlo_house_hall_east"},  // as before
      {"house_hall", "east", "ravlo-house_hall-east"},  // was ravlo_house_hall_east
      {"house-hall", "east", "ravlo-house-hall-east"},  // was ravlo_house_hall_east
      {"house_hall", "the_east", "ravlo-house_hall-the_east"},
      {"house", "hall", "ravlo_house_hall"},
      {"h0use2", "e", "ravlo_h0use2_e"},
  };
  std::set<std::string> seen;
  for (const Case& c : cases) {
    BridgeConfig config;
    config.bridgeId = c.bridge;
    MotorConfig motor;
    motor.name = c.motor;
    EXPECT_EQ(mqtt::UniqueId(config, motor), c.id) << c.bridge << " " << c.motor;
    EXPECT_TRUE(seen.insert(mqtt::UniqueId(config, motor)).second) << c.id;
  }
}

TEST(Discovery, TheGroupIsACoverWithoutPositionOrState) {
  BridgeConfig c = HallConfig();
  c.group = true;
  const mqtt::Retained group = mqtt::GroupDiscoveryOf(c, "ravlo 9.8.7");
  EXPECT_EQ(group.topic, "homeassistant/cover/ravlo-hall-1-group/config");
  EXPECT_EQ(mqtt::GroupDiscoveryTopic(c), group.topic);
  const Json cover = Json::parse(group.payload);
  EXPECT_TRUE(cover["name"].is_null());
  EXPECT_EQ(cover["unique_id"], "ravlo-hall-1-group");
  EXPECT_EQ(cover["device"]["identifiers"], Json::array({"ravlo-hall-1-group"}));
  EXPECT_EQ(cover["device"]["name"], "All");
  EXPECT_EQ(cover["device"]["sw_version"], "ravlo 9.8.7 (ravlo bridge hall-1)");
  EXPECT_EQ(cover["command_topic"], "ravlo/hall-1/group/set");
  EXPECT_EQ(cover["payload_open"], "OPEN");
  EXPECT_EQ(cover["payload_close"], "CLOSE");
  EXPECT_EQ(cover["payload_stop"], "STOP");
  EXPECT_EQ(cover["availability"], Json::parse(R"([{"topic":"ravlo/hall-1/availability"},
                                                   {"topic":"ravlo/hall-1/adapter"}])"));
  EXPECT_EQ(cover["availability_mode"], "all");
  EXPECT_FALSE(cover["retain"]);
  for (const char* absent : {"position_topic", "set_position_topic", "state_topic",
                             "json_attributes_topic", "device_class", "optimistic"})
    EXPECT_FALSE(cover.contains(absent)) << absent;

  const auto motors = mqtt::DiscoveryTopicsOf(c, c.motors[0]);
  EXPECT_TRUE(
      mqtt::IsStaleDiscovery(group.topic, group.payload, motors, "ravlo/hall-1/availability"));
}

link::MotorState Reply(int position, bool moving, uint8_t points = 0) {
  link::MotorState s;
  s.replied = true;
  s.last.positionValid = true;
  s.last.position = uint8_t(position);
  s.last.moving = moving;
  s.last.limitPoints = points;
  return s;
}

TEST(MotorStatus, StateWordsAvailabilityAndAttributesFromReplies) {
  MotorConfig config;
  config.name = "living_room";
  config.id = 5;
  config.mask = 1;
  MotorStatus m(config);
  int64_t now = 100000;

  MotorChanges c = m.Update(Reply(0, false, 0b0101), now);
  EXPECT_TRUE(c.availability && c.position && c.state && c.attributes);
  EXPECT_EQ(m.availability(), "online");
  EXPECT_EQ(m.state(), "open");
  ASSERT_TRUE(m.attributes());
  EXPECT_EQ(link::ViewJson(*m.attributes()).dump(),
            R"({"id":5,"channels":[1],"position":0,"position_valid":true,"limit_points":[1,3],)"
            R"("moving":false,"replying":true})");

  m.Commanded({link::Action::Close}, now);
  c = m.Update(Reply(10, true, 0b0101), now += 300);
  EXPECT_EQ(m.state(), "closing");
  EXPECT_FALSE(c.availability);
  c = m.Update(Reply(10, true, 0b0101), now += 300);
  EXPECT_FALSE(c.Any());  // nothing new: nothing to send
  c = m.Update(Reply(100, false, 0b0101), now += 5000);
  EXPECT_EQ(m.state(), "closed");
  EXPECT_EQ(*m.position(), 100);

  // Going to a position below: opening; stopped half way: stopped.
  m.Commanded({link::Action::Position, 40}, now);
  m.Update(Reply(70, true), now += 300);
  EXPECT_EQ(m.state(), "opening");
  m.Update(Reply(40, false), now += 5000);
  EXPECT_EQ(m.state(), "stopped");

  // One miss changes nothing; three make it unavailable, and a reply brings it back.
  link::MotorState missed = Reply(40, false);
  missed.misses = 1;
  EXPECT_FALSE(m.Update(missed, now += 300).Any());
  missed.misses = 3;
  c = m.Update(missed, now += 300);
  EXPECT_TRUE(c.availability);
  EXPECT_EQ(m.availability(), "offline");
  EXPECT_TRUE(c.attributes);  // they say so too, the last position kept
  EXPECT_FALSE(m.attributes()->replying);
  EXPECT_EQ(m.attributes()->position, 40);
  missed.misses = 4;
  EXPECT_FALSE(m.Update(missed, now += kLastSeenRefreshMs).Any());  // nothing new while silent
  EXPECT_TRUE(m.Update(Reply(40, false), now += 300).availability);

  // last_seen is refreshed once a minute even when nothing else changes.
  EXPECT_FALSE(m.Update(Reply(40, false), now += 1000).attributes);
  EXPECT_TRUE(m.Update(Reply(40, false), now += kLastSeenRefreshMs).attributes);
}

TEST(MotorStatus, AnInvertedMotorOpensTowardsOneHundred) {
  MotorConfig config;
  config.name = "terrace";
  config.id = 12;
  config.mask = 0x0100;
  config.invert = true;
  MotorStatus m(config);
  m.Update(Reply(0, false), 0);
  EXPECT_EQ(m.state(), "closed");
  m.Commanded({link::Action::Open}, 1000);
  m.Update(Reply(20, true), 1300);
  EXPECT_EQ(m.state(), "opening");
  m.Update(Reply(100, false), 9000);
  EXPECT_EQ(m.state(), "open");
}

// A page's command is carried out exactly when its caller hears "queued": one that waited too
// long is told "busy" and taken back, so the loop, coming late, drops it.
TEST(Handover, ACommandWhoseCallerStoppedWaitingIsNeverCarriedOut) {
  Inbox inbox;
  const link::MotorCommand close{link::Action::Close};
  auto late = std::make_shared<Handover>();
  ASSERT_TRUE(inbox.Push(PageCommand{0, close, late}));
  EXPECT_EQ(late->Wait(std::chrono::milliseconds(20), "the daemon is busy"),
            std::optional<std::string>("the daemon is busy"));
  std::vector<Event> events = inbox.Take();  // the loop comes late
  ASSERT_EQ(events.size(), 1u);
  EXPECT_FALSE(std::get<PageCommand>(events[0]).handover->Claim());  // dropped, not queued

  // The race either way round: answer and effect always agree.
  int carriedOut = 0, toldQueued = 0;
  for (int round = 0; round < 200; ++round) {
    auto handover = std::make_shared<Handover>();
    bool claimed = false;
    std::thread loop([&] {
      std::this_thread::sleep_for(std::chrono::microseconds(round * 10));
      claimed = handover->Claim();
      if (claimed) handover->Answer(std::nullopt);
    });
    const Answer answer = handover->Wait(std::chrono::milliseconds(1), "the daemon is busy");
    loop.join();
    carriedOut += claimed;
    toldQueued += !answer.has_value();
    ASSERT_EQ(claimed, !answer.has_value()) << "round " << round;
  }
  EXPECT_EQ(carriedOut, toldQueued);

  // Once the loop has stopped, nothing is taken: the caller is answered at once.
  inbox.Close();
  EXPECT_FALSE(inbox.Push(PageCommand{0, close, std::make_shared<Handover>()}));
}

TEST(PageAccess, OriginHostAndCookies) {
  const std::string same = "http://127.0.0.1:8080", other = "http://evil.example";
  const std::string null = "null";
  EXPECT_TRUE(web::SameOrigin(nullptr, "127.0.0.1:8080"));
  EXPECT_TRUE(web::SameOrigin(&same, "127.0.0.1:8080"));
  EXPECT_FALSE(web::SameOrigin(&other, "127.0.0.1:8080"));
  EXPECT_FALSE(web::SameOrigin(&null, "127.0.0.1:8080"));
  EXPECT_FALSE(web::SameOrigin(&same, ""));
  EXPECT_EQ(web::HostName("[::1]:8080"), "::1");
  EXPECT_EQ(web::HostName("hall.lan:8080"), "hall.lan");
  EXPECT_EQ(web::CookieValue("a=1; ravlo_session=abc; b=2", "ravlo_session"), "abc");
  EXPECT_EQ(web::CookieValue("ravlo_sessionx=abc", "ravlo_session"), "");
  EXPECT_TRUE(web::SameSecret("secret", "secret"));
  EXPECT_FALSE(web::SameSecret("secreT", "secret"));
  EXPECT_FALSE(web::SameSecret("", ""));
  web::Sessions sessions;
  const std::string token = sessions.Open(0);
  EXPECT_EQ(token.size(), 64u);
  EXPECT_TRUE(sessions.Valid(token, 1000));
  EXPECT_FALSE(sessions.Valid(token, web::Sessions::kSessionMs + 1));
  EXPECT_FALSE(sessions.Valid("", 0));
}

// A path carries any bytes once decoded (%C5%FF): the refusal naming them is still JSON.
TEST(PageRequests, ARefusalIsJsonWhateverThePathCarries) {
  const std::vector<MotorConfig> motors = {{"living_room", 5, 1, "", false}};
  const web::CommandRequest r =
      web::ParseCommandRequest("\xc5\xff", R"({"action":"open"})", motors, true);
  EXPECT_FALSE(r.command);
  EXPECT_EQ(r.status, 404);
  const Json body = Json::parse(web::ErrorBody(r.error, r.field));
  EXPECT_EQ(body, Json({{"error", "no motor named \xef\xbf\xbd\xef\xbf\xbd"}}));
  EXPECT_EQ(Json::parse(web::ErrorBody("expected a JSON object", "body")),
            Json({{"error", "expected a JSON object"}, {"field", "body"}}));
}

// The page's script waits between its tries at the daemon as the daemon's own clients do: its
// numbers are the service policy's, read from the script the daemon serves.
TEST(PageScript, RetriesWithTheServicePolicysNumbers) {
  const WebAsset* script = nullptr;
  for (const WebAsset& asset : WebAssets())
    if (std::string(asset.path) == "/app.js") script = &asset;
  ASSERT_NE(script, nullptr);
  std::smatch m;
  const std::string text = script->text;
  ASSERT_TRUE(std::regex_search(
      text, m, std::regex(R"(const RETRY = \{ firstMs: (\d+), factor: (\d+), mostMs: (\d+) \};)")))
      << "the script's retry numbers are not where they were";
  EXPECT_EQ(std::stoll(m[1]), link::kServiceRetry.firstMs);
  EXPECT_EQ(std::stoll(m[2]), link::kServiceRetry.factor);
  EXPECT_EQ(std::stoll(m[3]), link::kServiceRetry.mostMs);
}

}  // namespace
}  // namespace ravlo::bridge

namespace ravlo::bridge {
namespace {

// The page's server started and stopped at once, again and again: each stop ends (its workers
// are woken under their lock, so none sleeps through it). A lost wake-up hangs a join here,
// and the test's time limit fails it.
TEST(WebServerLife, StartAndStopAtOnceAgainAndAgain) {
  HttpConfig config;
  config.port = 0;
  const std::vector<MotorConfig> motors = {MotorConfig{"hall", 5, 1, "", false}};
  for (int i = 0; i < 200; ++i) {
    web::WebServer server(
        config, motors, [](const web::WebCommand&) { return std::optional<std::string>(); },
        [](const std::string&) {});
    std::string error;
    ASSERT_TRUE(server.Start(error)) << error;
    server.Stop();
  }
}

}  // namespace
}  // namespace ravlo::bridge
