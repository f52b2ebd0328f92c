// The built `ravlo bridge` against a real mosquitto broker on a loopback port of the test's
// own (its own config file, started and stopped by process id) and the built ravlo-sim on a
// pseudo-terminal. The test subscribes and publishes with mosquitto_sub and mosquitto_pub;
// what reached the line is read from the simulator's log of frames heard.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include "tests/support/process/daemon_processes.h"

namespace ravlo::testing {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

const char* kConfig = R"(broker: mqtt://127.0.0.1:PORT
client_id: ravlo-hall
base_topic: ravlo
bridge_id: hall
port: COM5
motors:
  - name: living_room
    id: 5
    channels: [1]
    device_class: blind
  - name: terrace
    id: 12
    channels: [9, 10]
    device_class: awning
    invert: true
  - name: attic
    id: 7
    channel: 4
)";

// Gives each test its own scratch directory, broker, simulators and bridges. Simulators and
// bridges find each other by port name through RAVLO_PORTS_DIR, which SetUp() points into the
// scratch directory. A test calls StartSim() first and then StartBridge(Config()), since Config()
// needs the port of a broker already started.
class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the six X characters, so this has to be a writable array
    // and not a pointer to a literal.
    char pattern[] = "/tmp/ravlo-bridge-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir = pattern;
    // Only the ports directory is created here. The run directory is just named in the
    // environment. Both variables are set before a test starts a simulator or a bridge, as a
    // process takes its environment when it starts.
    fs::create_directory(dir + "/ports");
    ::setenv("RAVLO_PORTS_DIR", (dir + "/ports").c_str(), 1);
    ::setenv("RAVLO_RUNTIME_DIR", (dir + "/run").c_str(), 1);
    // A broker started as root reads its password file as the user mosquitto.
    fs::permissions(dir, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    // Comes after the permissions are opened up, because the broker works in this directory. If it
    // does not start, the fatal assertion in SetUp() makes GoogleTest skip the test body.
    broker = std::make_unique<Broker>(dir);
    ASSERT_TRUE(broker->Start()) << "no broker could be started";
  }
  void TearDown() override {
    // The bridges go first, while their ports and their broker still exist, then the simulators,
    // then the broker. Left to the fixture's destructor, these objects would outlive the directory
    // that holds their files.
    bridges.clear();
    sims.clear();
    broker->Stop();
    ::unsetenv("RAVLO_PORTS_DIR");
    ::unsetenv("RAVLO_RUNTIME_DIR");
    ::unsetenv("RAVLO_MQTT_PASSWORD");
    // With an error code remove_all reports a failure instead of throwing, so leftovers in /tmp
    // cannot fail a test that has passed.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::string Config(std::string text = kConfig, const std::string& name = "hall.yaml") {
    text.replace(text.find("PORT"), 4, std::to_string(broker->port()));
    const std::string path = dir + "/" + name;
    WriteFile(path, text);
    return path;
  }
  // The simulator of kConfig: the living room at 40 %, the terrace at 70 % with limit points;
  // receiver 7 channel 4 is not paired (it never answers).
  Simulator& StartSim(const std::string& name = "COM5") {
    // Arguments for the simulated line: receiver 5 channel 1 at 40 %, receiver 12 channels 9 and
    // 10 at 70 %, and two limit points for 12:9 at 25 and 60 %. Tests expect these numbers on MQTT
    // as the first positions and as limit_points [1, 2].
    sims.push_back(std::make_unique<Simulator>(
        name, std::vector<std::string>{"--motor", "5:1@40", "--motor", "12:9,10@70", "--limits",
                                       "12:9=25,60"}));
    return *sims.back();
  }
  BridgeProcess& StartBridge(const std::string& config) {
    // The log's number adds the bridges still held to a running count of starts. A test that keeps
    // its first bridge gets bridge1.log and bridge3.log; one that clears the list after each run
    // gets 1, 2, 3.
    bridges.push_back(std::make_unique<BridgeProcess>(
        config, dir + "/bridge" + std::to_string(bridges.size() + ++started) + ".log"));
    return *bridges.back();
  }
  int port() const { return broker->port(); }

  std::string dir;
  // The password test puts a second broker here. Config() and port() read the port through this
  // pointer, so they follow the change.
  std::unique_ptr<Broker> broker;
  // Held by pointer so that the references StartSim() hands out stay valid when the vector grows;
  // the same goes for the bridges below.
  std::vector<std::unique_ptr<Simulator>> sims;
  std::vector<std::unique_ptr<BridgeProcess>> bridges;
  // Counts starts over the whole test and is not reset when bridges is cleared, which keeps the
  // log names moving on.
  int started = 0;
};

// Makes one broken config per case, runs the program on it to its end and checks exit code 1 and a
// single line of error naming the place. The simulator and a subscriber to every topic are up
// beforehand, so that a program which opened the port or the broker in spite of the error would
// leave a trace.
TEST_F(BridgeTest, ConfigErrorsNameFileLineAndKeyAndOpenNothing) {
  Simulator& sim = StartSim();
  Subscriber all(port(), "#");
  const std::string good = Config();
  int files = 0;
  // Replaces the first occurrence of one piece of kConfig and writes the result to a numbered file
  // of its own. The piece must occur in kConfig, or replace() throws.
  auto edited = [&](const std::string& from, const std::string& to) {
    std::string text = kConfig;
    text.replace(text.find(from), from.size(), to);
    return Config(text, "bad" + std::to_string(++files) + ".yaml");
  };
  struct Case {
    std::string file;
    // A part of the expected error line, not the whole of it.
    std::string err;
  };
  const Case cases[] = {
      {dir + "/missing.yaml", dir + "/missing.yaml: No such file or directory"},
      {edited("bridge_id: hall", "bridge_id: Hall!"), ":4: bridge_id: letters a-z"},
      {edited("    id: 5", "    id: 100"),
       ":8: motors[0].id: receiver ID 100 is out of range 1 to 99"},
      {edited("channels: [1]", "channels: [17]"),
       ":9: motors[0].channels: channel 17 is out of range 1 to 16"},
      {edited("name: terrace", "name: living_room"),
       ":11: motors[1].name: living_room is named twice"},
      {edited("device_class: awning", "device_class: door"), ":14: motors[1].device_class: one of"},
      {edited("invert: true", "invert: maybe"), ":15: motors[1].invert: expected true or false"},
      {edited("mqtt://", "http://"), ":1: broker: expected mqtt://HOST[:PORT]"},
      {edited("client_id: ravlo-hall", "password: hunter2"),
       ":2: password: a password is never kept in the config"},
      {edited("base_topic: ravlo", "basetopic: ravlo"), ":3: basetopic: unknown key"},
      {edited("port: COM5\n", ""), ":1: port: missing"},
      {edited("    channel: 4", "    channel: 4\n  - {name: x, id: 1"),
       "bad11.yaml:20: end of map flow not found (after the key \"name\" on line 19): a { with no "
       "} to close it"},
      {edited("client_id: ravlo-hall", "password_file: /nonexistent/pw"),
       ":2: password_file: /nonexistent/pw: No such file or directory"},
      {edited("name: terrace", "name: \"ter\\0race\""), ":11: motors[1].name: letters a-z"},
      {edited("bridge_id: hall", "bridge_id: \"ha\\0ll\""), ":4: bridge_id: letters a-z"},
      {edited("bridge_id: hall", "bridge_id: " + std::string(65, 'h')),
       ":4: bridge_id: letters a-z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    const Result r = RunProgram(RAVLO_PROGRAM, {"bridge", "--config", c.file});
    EXPECT_EQ(r.code, 1);
    // rfind with position 0 can only match at the very start, so this checks the prefix.
    EXPECT_EQ(r.err.rfind("ravlo: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    // Exactly one newline means one line of message, with no second error following from the
    // first.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
  // Nothing was opened: no frame on the line, not a message on the broker.
  EXPECT_EQ(sim.Heard("status query"), 0);
  // A message on its way would arrive after the program has exited, so its absence can be checked
  // only after a wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(all.Messages().empty());
  (void)good;
}

// Discovery as Home Assistant reads it, field by field; a removed motor's discovery cleared,
// another bridge's left alone; everything again when Home Assistant comes online.
TEST_F(BridgeTest, DiscoveryPayloadsAndTheirClearing) {
  StartSim();
  // Left by an earlier run of this bridge with a motor since removed, and by another bridge
  // whose ID starts with this one's.
  Publish(port(), "homeassistant/cover/ravlo_hall_old/config",
          R"({"unique_id":"ravlo_hall_old","availability":[{"topic":"ravlo/hall/availability"}]})",
          true);
  Publish(
      port(), "homeassistant/cover/ravlo_hall_2_shed/config",
      R"({"unique_id":"ravlo_hall_2_shed","availability":[{"topic":"ravlo/hall_2/availability"}]})",
      true);
  Subscriber sub(port(), "homeassistant/#");
  // The subscriber must be listening before the bridge starts. The clearing of the old motor is an
  // empty retained message, which a broker passes on to current subscribers but does not keep, so
  // a later subscriber could not see it. The probe topic lies under homeassistant/ to match this
  // subscription.
  ASSERT_TRUE(Ready(sub, port(), "homeassistant/ravlo_test_probe"));
  StartBridge(Config());

  // Waits for a discovery message with content on the topic and parses it. Empty payloads are
  // passed over, as they clear a topic. When nothing comes the result is a null Json, which the
  // is_object() check below turns into a clear failure.
  auto config = [&](const std::string& topic) -> Json {
    const auto m =
        sub.WaitFor([&](const Message& x) { return x.topic == topic && !x.payload.empty(); });
    if (!m) return Json();
    return Json::parse(m->payload);
  };
  const Json living = config("homeassistant/cover/ravlo_hall_living_room/config");
  ASSERT_TRUE(living.is_object()) << "no discovery for the living room";
  EXPECT_EQ(living["unique_id"], "ravlo_hall_living_room");
  EXPECT_EQ(living["device"]["identifiers"], Json::array({"ravlo_hall_living_room"}));
  EXPECT_EQ(living["device"]["name"], "Living room");
  EXPECT_EQ(living["device_class"], "blind");
  EXPECT_EQ(living["availability"],
            Json::parse(R"([{"topic":"ravlo/hall/availability"},{"topic":"ravlo/hall/adapter"},
                            {"topic":"ravlo/hall/living_room/availability"}])"));
  EXPECT_EQ(living["availability_mode"], "all");
  EXPECT_EQ(living["command_topic"], "ravlo/hall/living_room/set");
  EXPECT_EQ(living["position_topic"], "ravlo/hall/living_room/position");
  EXPECT_EQ(living["set_position_topic"], "ravlo/hall/living_room/set_position");
  EXPECT_EQ(living["state_topic"], "ravlo/hall/living_room/state");
  EXPECT_EQ(living["json_attributes_topic"], "ravlo/hall/living_room/attributes");
  // Positions on MQTT are the receiver's own percentages, where 0 is open and 100 is closed, the
  // reverse of Home Assistant's defaults. An inverted motor has these two values swapped while the
  // position numbers themselves stay as they are.
  EXPECT_EQ(living["position_open"], 0);
  EXPECT_EQ(living["position_closed"], 100);
  EXPECT_EQ(living["payload_open"], "OPEN");
  EXPECT_EQ(living["payload_close"], "CLOSE");
  EXPECT_EQ(living["payload_stop"], "STOP");
  // Home Assistant is told not to retain its commands. A retained one would be replayed to the
  // bridge at each new subscription, and the bridge ignores such replays.
  EXPECT_EQ(living["retain"], false);

  const Json terrace = config("homeassistant/cover/ravlo_hall_terrace/config");
  EXPECT_EQ(terrace["position_open"], 100);  // inverted
  EXPECT_EQ(terrace["position_closed"], 0);
  EXPECT_EQ(terrace["device_class"], "awning");
  // The attic has no device_class in the config, so the key must be left out, not sent empty.
  EXPECT_FALSE(config("homeassistant/cover/ravlo_hall_attic/config").contains("device_class"));

  // All four limit buttons are announced, although the simulated living room has no limit points
  // stored. Whether a button can be used is decided by its availability, not by whether it was
  // announced.
  for (int n = 1; n <= 4; ++n) {
    SCOPED_TRACE(n);
    const Json b =
        config("homeassistant/button/ravlo_hall_living_room_limit" + std::to_string(n) + "/config");
    EXPECT_EQ(b["unique_id"], "ravlo_hall_living_room_limit" + std::to_string(n));
    EXPECT_EQ(b["command_topic"], "ravlo/hall/living_room/limit/set");
    EXPECT_EQ(b["payload_press"], std::to_string(n));
    // The same identifiers as the cover make Home Assistant show the buttons and the cover as one
    // device.
    EXPECT_EQ(b["device"]["identifiers"], living["device"]["identifiers"]);
    // Available while the motor is and its receiver has the point stored.
    Json availability = living["availability"];
    // The inner braces each begin with a string key, so nlohmann::json builds one object from them
    // and appends it as a fourth entry. For n = 2 the template reads {{ 'online' if 2 in
    // value_json.limit_points else 'offline' }}. As the mode is "all", a motor that is offline
    // takes its buttons with it.
    availability.push_back(
        {{"topic", "ravlo/hall/living_room/attributes"},
         {"value_template", "{{ 'online' if " + std::to_string(n) +
                                " in value_json.limit_points else 'offline' }}"}});
    EXPECT_EQ(b["availability"], availability);
    EXPECT_EQ(b["availability_mode"], "all");
  }

  EXPECT_TRUE(sub.WaitFor([](const Message& m) {
    return m.topic == "homeassistant/cover/ravlo_hall_old/config" && m.payload.empty();
  }));
  EXPECT_EQ(Retained(port(), "homeassistant/cover/ravlo_hall_old/config"), "");
  // This topic also begins with ravlo_hall_, so the prefix alone would not tell the two bridges
  // apart; the availability topic in the payload does, with hall_2 in place of hall.
  EXPECT_NE(Retained(port(), "homeassistant/cover/ravlo_hall_2_shed/config"), "");

  // Home Assistant restarted: discovery and the states again.
  Subscriber again(port(), "#", {"-R"});
  // With -R mosquitto_sub leaves out retained messages. Whatever this subscriber reports was
  // therefore published after it subscribed, so the discovery and states below are new ones and
  // not the broker's stored copies.
  ASSERT_TRUE(Ready(again, port(), "ravlo_test_probe"));
  Publish(port(), "homeassistant/status", "online");
  EXPECT_TRUE(again.WaitFor([](const Message& m) {
    return m.topic == "homeassistant/cover/ravlo_hall_living_room/config";
  }));
  EXPECT_TRUE(again.WaitFor("ravlo/hall/living_room/position", "40"));
  EXPECT_TRUE(again.WaitFor("ravlo/hall/availability", "online"));
}

TEST_F(BridgeTest, EachCommandTopicPutsItsFrameOnTheLineTwiceAndBadOnesNothing) {
  Simulator& sim = StartSim();
  // Left retained on the broker: it comes to the bridge as a replay when it subscribes.
  Publish(port(), "ravlo/hall/living_room/set", "CLOSE", true);
  Subscriber sub(port(), "ravlo/#");
  BridgeProcess& bridge = StartBridge(Config());
  // The motor is online only once its receiver has answered, so from here on both the broker
  // connection and the line are known to work.
  ASSERT_TRUE(sub.WaitFor("ravlo/hall/living_room/availability", "online")) << bridge.Err();
  const std::string retained = "ignored a retained command on ravlo/hall/living_room/set";
  EXPECT_TRUE(bridge.WaitForLog(retained)) << bridge.Err();
  Publish(port(), "ravlo/hall/living_room/set", "", true);  // the broker forgets it

  // Bad payloads, unknown motors and Learn-like words: logged, not sent.
  struct Bad {
    std::string topic, payload;
    std::string logged;
  };
  const Bad bad[] = {
      {"ravlo/hall/living_room/set", "LEARN", "expected open, close or stop"},
      {"ravlo/hall/living_room/set", "DELETE", "expected open, close or stop"},
      // Empty: how a retained command is cleared; no command and no warning.
      {"ravlo/hall/living_room/set", "", "an empty message on ravlo/hall/living_room/set: nothing"},
      {"ravlo/hall/living_room/set_position", "101", "a position is 0 to 100"},
      {"ravlo/hall/living_room/set_position", "4x", "a position is 0 to 100"},
      {"ravlo/hall/living_room/set_position", "-1", "a position is 0 to 100"},
      {"ravlo/hall/living_room/limit/set", "5", "limit points are 1 to 4"},
      {"ravlo/hall/living_room/limit/set", "0", "limit points are 1 to 4"},
      {"ravlo/hall/cellar/set", "OPEN", "no such motor"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.topic + " " + b.payload);
    // The log's length before publishing. The search starts there, because several cases share one
    // text: "a position is 0 to 100" is expected three times, and the second and third would
    // otherwise match the first one's line.
    const size_t before = bridge.Err().size();
    Publish(port(), b.topic, b.payload);
    EXPECT_TRUE(bridge.WaitForLog(b.logged, before)) << bridge.Err().substr(before);
  }
  // Time for a wrongly sent frame to reach the simulator. The list must be empty although the
  // bridge polls the motors all the while, so status queries do not appear among Commands().
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(sim.Commands(), std::vector<std::string>{});

  struct Case {
    std::string topic, payload, heard;
  };
  const Case cases[] = {
      {"ravlo/hall/living_room/set", "CLOSE", "receiver 5, channels 1: Down"},
      {"ravlo/hall/living_room/set", "STOP", "receiver 5, channels 1: Stop"},
      {"ravlo/hall/living_room/set", "OPEN", "receiver 5, channels 1: Up"},
      {"ravlo/hall/living_room/set_position", "30", "receiver 5, channels 1: go to 30 %"},
      {"ravlo/hall/living_room/limit/set", "2", "receiver 5, channels 1: limit point 2"},
      // Inverted: open is Down; both channels go in one frame.
      {"ravlo/hall/terrace/set", "OPEN", "receiver 12, channels 9,10: Down"},
      {"ravlo/hall/terrace/set", "CLOSE", "receiver 12, channels 9,10: Up"},
      {"ravlo/hall/terrace/set_position", "0", "receiver 12, channels 9,10: go to 0 %"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.topic + " " + c.payload);
    // The simulator's log goes on growing through the test, so each case compares with the counts
    // taken just before it publishes.
    const int before = sim.Heard(c.heard);
    const int againBefore = sim.Heard(c.heard + " (again)");
    Publish(port(), c.topic, c.payload);
    // Waits up to 10 s for the repeat, not for the first frame. The repeat is the later of the
    // two, so once it is logged both counts can be compared.
    for (int64_t end = Ms() + 10000;
         Ms() < end && sim.Heard(c.heard + " (again)") == againBefore;) {
    }
    EXPECT_EQ(sim.Heard(c.heard), before + 1);
    EXPECT_EQ(sim.Heard(c.heard + " (again)"), againBefore + 1);
  }
  // Looks through everything sent in this test, the frames of the good commands included.
  for (const std::string& f : sim.Commands()) {
    EXPECT_EQ(f.find("Learn"), std::string::npos);
    EXPECT_EQ(f.find("Delete"), std::string::npos);
  }
}

// With group: true, group/set goes out as one frame for every receiver (twice, like every
// command); a replay, a bad payload and the group's other topics put nothing on the line. Its
// discovery is there while the config has the group, and the next start without it clears it.
TEST_F(BridgeTest, TheGroupOnMqttAndItsDiscoveryFollowTheConfig) {
  Simulator& sim = StartSim();
  Publish(port(), "ravlo/hall/group/set", "CLOSE", true);  // a replay for the bridge
  const std::string groupCover = "homeassistant/cover/ravlo_hall_group/config";
  // Subscribed to this one topic only, so the first message with content is the group's discovery.
  Subscriber sub(port(), groupCover);
  // The appended line starts at the left margin, which ends the motors list and makes group a
  // top-level key.
  BridgeProcess& bridge = StartBridge(Config(std::string(kConfig) + "group: true\n", "group.yaml"));
  EXPECT_TRUE(bridge.WaitForLog("ignored a retained command on ravlo/hall/group/set"))
      << bridge.Err();
  Publish(port(), "ravlo/hall/group/set", "", true);
  const auto discovery = sub.WaitFor([](const Message& m) { return !m.payload.empty(); });
  ASSERT_TRUE(discovery) << bridge.Err();
  const Json cover = Json::parse(discovery->payload);
  EXPECT_EQ(cover["command_topic"], "ravlo/hall/group/set");
  // The group only takes commands, so its discovery must not promise a state.
  EXPECT_FALSE(cover.contains("state_topic"));

  struct Bad {
    std::string topic, payload, logged;
  };
  const std::string setOnly = "the group takes OPEN, CLOSE and STOP on its set topic only";
  for (const Bad& b : {Bad{"ravlo/hall/group/set", "LEARN", "expected open, close or stop"},
                       Bad{"ravlo/hall/group/set", "UP", "expected open, close or stop"},
                       Bad{"ravlo/hall/group/set_position", "50", setOnly},
                       Bad{"ravlo/hall/group/limit/set", "1", setOnly}}) {
    SCOPED_TRACE(b.topic + " " + b.payload);
    const size_t before = bridge.Err().size();
    Publish(port(), b.topic, b.payload);
    EXPECT_TRUE(bridge.WaitForLog(b.logged, before)) << bridge.Err().substr(before);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(sim.Commands(), std::vector<std::string>{});

  // Any case, as for a motor; one frame for the group, not one per motor.
  ASSERT_TRUE(bridge.WaitForLog("-> ravlo/hall/adapter online")) << bridge.Err();
  // std::pair deduces both members as const char* whatever the length of the literals, which gives
  // the list one element type. It is also why heard is made a std::string before "(again)" is
  // added.
  for (auto [payload, heard] : {std::pair{"OPEN", "group, channels none: Up"},
                                std::pair{"stop", "group, channels none: Stop"},
                                std::pair{"Close", "group, channels none: Down"}}) {
    SCOPED_TRACE(payload);
    const std::string again = std::string(heard) + " (again)";
    const int before = sim.Heard(heard), againBefore = sim.Heard(again);
    Publish(port(), "ravlo/hall/group/set", payload);
    for (int64_t end = Ms() + 10000; Ms() < end && sim.Heard(again) == againBefore;) {
    }
    EXPECT_EQ(sim.Heard(heard), before + 1);
    EXPECT_EQ(sim.Heard(again), againBefore + 1);
  }
  const std::vector<std::string> sent = {
      "group, channels none: Up",   "group, channels none: Up (again)",
      "group, channels none: Stop", "group, channels none: Stop (again)",
      "group, channels none: Down", "group, channels none: Down (again)"};
  // Compares the whole list in order, so a frame for a single motor, a third copy or a late frame
  // from the replay would fail here too.
  EXPECT_EQ(sim.Commands(), sent);
  // Its own discovery came back to it meanwhile, and it kept it.
  EXPECT_NE(Retained(port(), groupCover), "") << bridge.Err();

  // The same bridge without the group: its discovery cleared, its topic no one's.
  bridge.Signal(SIGTERM);
  // The first bridge has to be gone before the next starts: both use the same client_id, and a
  // broker drops the older connection when a second client arrives with the same ID. Both also use
  // port COM5.
  EXPECT_EQ(bridge.Wait(10000), 0);
  BridgeProcess& without = StartBridge(Config());
  EXPECT_TRUE(without.WaitForLog("no longer configured: homeassistant/cover/ravlo_hall_group/"))
      << without.Err();
  EXPECT_EQ(Retained(port(), groupCover), "");
  ASSERT_TRUE(without.WaitForLog("-> ravlo/hall/adapter online")) << without.Err();
  Publish(port(), "ravlo/hall/group/set", "OPEN");
  EXPECT_TRUE(without.WaitForLog("ignored ravlo/hall/group/set: no such motor")) << without.Err();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // The same simulator still runs, so its list holds the earlier six frames. No change means the
  // OPEN sent to the bridge without a group put nothing on the line.
  EXPECT_EQ(sim.Commands(), sent);
}

TEST_F(BridgeTest, PositionStateAndAvailabilityFollowTheMotors) {
  StartSim();
  Subscriber sub(port(), "ravlo/#");
  BridgeProcess& bridge = StartBridge(Config());
  ASSERT_TRUE(sub.WaitFor("ravlo/hall/living_room/position", "40")) << bridge.Err();
  EXPECT_TRUE(sub.WaitFor("ravlo/hall/living_room/state", "stopped"));
  EXPECT_TRUE(sub.WaitFor("ravlo/hall/availability", "online"));
  EXPECT_TRUE(sub.WaitFor("ravlo/hall/adapter", "online"));
  // Receiver 7 is not paired: offline after three missed replies, and only then.
  EXPECT_TRUE(sub.WaitFor("ravlo/hall/attic/availability", "offline"));
  // A receiver that has never answered has no known position, so nothing may be published for it.
  EXPECT_FALSE(sub.Last("ravlo/hall/attic/position"));
  const auto attributes =
      sub.WaitFor([](const Message& m) { return m.topic == "ravlo/hall/terrace/attributes"; });
  ASSERT_TRUE(attributes);
  const Json a = Json::parse(attributes->payload);
  EXPECT_EQ(a["position_valid"], true);
  // Two values were given to the simulator for 12:9, so points 1 and 2 are stored and 3 and 4 are
  // not.
  EXPECT_EQ(a["limit_points"], Json::array({1, 2}));
  EXPECT_EQ(a["moving"], false);
  EXPECT_TRUE(a["last_seen"].is_string());

  Publish(port(), "ravlo/hall/living_room/set", "CLOSE");
  EXPECT_TRUE(sub.WaitFor("ravlo/hall/living_room/state", "closing"));
  EXPECT_TRUE(sub.WaitFor("ravlo/hall/living_room/position", "100"));
  EXPECT_TRUE(sub.WaitFor("ravlo/hall/living_room/state", "closed"));
  // Collects the positions in the order they arrived, from the first 40 on. Covering 60 % in about
  // a second is some 18 % per poll, so readings such as 40, 58, 76, 94, 100 are to be expected; a
  // bridge that published only the start and the end would give two.
  std::vector<int> positions;
  for (const Message& m : sub.Messages()) {
    if (m.topic == "ravlo/hall/living_room/position") positions.push_back(std::stoi(m.payload));
  }
  EXPECT_GE(positions.size(), 4u);  // 40 .. 100 over about a second, polled every 300 ms
  // Equal neighbours still count as sorted, so a position published twice is accepted, but a step
  // back is not.
  EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end()));
  EXPECT_EQ(Retained(port(), "ravlo/hall/living_room/state"), "closed");

  // The inverted terrace: running towards 0 % is closing, 0 % is closed.
  Publish(port(), "ravlo/hall/terrace/set", "CLOSE");
  EXPECT_TRUE(sub.WaitFor("ravlo/hall/terrace/state", "closing"));
  EXPECT_TRUE(sub.WaitFor("ravlo/hall/terrace/state", "closed"));
  // The position is not turned round for an inverted motor: the receiver's 0 % is published as 0,
  // and the swapped position_open and position_closed in the discovery give it its meaning.
  EXPECT_EQ(Retained(port(), "ravlo/hall/terrace/position"), "0");
}

TEST_F(BridgeTest, BrokerKilledAndRestartedAdapterUnpluggedAndReplugged) {
  Simulator& sim = StartSim();
  BridgeProcess& bridge = StartBridge(Config());
  {
    // Kept in a block so that the subscriber ends before its broker is stopped.
    Subscriber sub(port(), "ravlo/#");
    ASSERT_TRUE(sub.WaitFor("ravlo/hall/living_room/position", "40")) << bridge.Err();
  }
  // The broker goes (it keeps nothing): the bridge retries, and on the new connection it
  // subscribes and publishes everything again.
  broker->Stop();
  // Long enough for the bridge to notice the loss and find the broker still away.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  ASSERT_TRUE(broker->Restart());
  {
    Subscriber sub(port(), "ravlo/#");
    // The restarted broker holds no retained messages, so online and 40 can come only from the
    // bridge publishing them again. The command after them shows that it has also renewed its
    // subscriptions.
    EXPECT_TRUE(sub.WaitFor("ravlo/hall/availability", "online")) << bridge.Err();
    EXPECT_TRUE(sub.WaitFor("ravlo/hall/living_room/position", "40"));
    Publish(port(), "ravlo/hall/living_room/set_position", "60");
    EXPECT_TRUE(sub.WaitFor("ravlo/hall/living_room/position", "60"));
  }
  EXPECT_EQ(sim.Heard("receiver 5, channels 1: go to 60 % (again)"), 1);
  EXPECT_NE(Retained(port(), "homeassistant/cover/ravlo_hall_living_room/config"), "");

  // The adapter is pulled: adapter offline, commands dropped; put back: online and polling.
  Subscriber sub(port(), "ravlo/#");
  ASSERT_TRUE(sim.Command("unplug"));
  EXPECT_TRUE(sub.WaitFor("ravlo/hall/adapter", "offline")) << bridge.Err();
  Publish(port(), "ravlo/hall/living_room/set", "OPEN");
  EXPECT_TRUE(bridge.WaitForLog(
      "dropped ravlo/hall/living_room/set \"OPEN\": the transmitter's port is not open"))
      << bridge.Err();
  // Told once, however often the port is tried again meanwhile (after 1 s, 2 s).
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  // The wait above covers the retries after 1 s and after a further 2 s, 3 s in all. Each failed
  // try could have announced offline again, so the messages are counted.
  int offline = 0;
  for (const Message& m : sub.Messages())
    offline += m.topic == "ravlo/hall/adapter" && m.payload == "offline";
  EXPECT_EQ(offline, 1);
  ASSERT_TRUE(sim.Command("replug"));
  // The older subscriber already holds an online from before the adapter was pulled. A new one
  // begins with what is retained now.
  Subscriber back(port(), "ravlo/#");  // from the retained offline on
  EXPECT_TRUE(back.WaitFor("ravlo/hall/adapter", "online")) << bridge.Err();
  // Taken before the command, so that a higher count afterwards shows the polling has started
  // again.
  const size_t queries = size_t(sim.Heard("status query"));
  Publish(port(), "ravlo/hall/living_room/set", "OPEN");
  EXPECT_TRUE(back.WaitFor("ravlo/hall/living_room/position", "0"));
  EXPECT_GT(size_t(sim.Heard("status query")), queries);
  EXPECT_EQ(sim.Heard("receiver 5, channels 1: Up (again)"), 1);  // the dropped one never came
  EXPECT_TRUE(bridge.Running());
  // Several checks above print no log of their own; this adds the bridge's log once if one of them
  // failed.
  if (HasFailure()) ADD_FAILURE() << bridge.Err();
}

// A receiver out of power: its motor unavailable after three unanswered queries, asked again
// at the round's next turns; the others stay available; back when it answers again.
TEST_F(BridgeTest, ASilentReceiverMakesItsMotorUnavailableUntilItAnswersAgain) {
  Simulator& sim = StartSim();
  BridgeProcess& bridge = StartBridge(Config());
  Subscriber sub(port(), "ravlo/#");
  ASSERT_TRUE(sub.WaitFor("ravlo/hall/living_room/availability", "online")) << bridge.Err();
  ASSERT_TRUE(sub.WaitFor("ravlo/hall/terrace/availability", "online"));
  // Silences receiver 5 channel 1 only. Both motors were seen online first, so the offline that
  // follows is a change and the terrace's online is not just a missing message.
  ASSERT_TRUE(sim.Command("silent 5:1 on"));
  EXPECT_TRUE(sub.WaitFor("ravlo/hall/living_room/availability", "offline")) << bridge.Err();
  EXPECT_EQ(sub.Last("ravlo/hall/terrace/availability"), "online");
  ASSERT_TRUE(sim.Command("silent 5:1 off"));
  EXPECT_TRUE(sub.WaitFor("ravlo/hall/living_room/availability", "online")) << bridge.Err();
  // Silence is not movement: the position retained for the motor is still the 40 it started with.
  EXPECT_EQ(Retained(port(), "ravlo/hall/living_room/position"), "40");
}

TEST_F(BridgeTest, TwoBridgesOnOneBrokerAnswerEachForItsOwnMotors) {
  Simulator& hallSim = StartSim("COM5");
  Simulator& shedSim = StartSim("COM6");
  std::string shed = kConfig;
  // Three things must differ: the bridge_id keeps the topics apart, the client_id keeps the broker
  // from dropping one bridge when the other connects, and the port gives each its own simulator.
  // The new ID hall_2 begins with the first one's, which puts the matching of topics to the test.
  for (auto [from, to] : {std::pair{"bridge_id: hall", "bridge_id: hall_2"},
                          std::pair{"client_id: ravlo-hall", "client_id: ravlo-shed"},
                          std::pair{"port: COM5", "port: COM6"}})
    shed.replace(shed.find(from), std::string(from).size(), to);
  Subscriber sub(port(), "ravlo/#");
  BridgeProcess& a = StartBridge(Config());
  // Its own file name keeps the first bridge's hall.yaml as it is.
  BridgeProcess& b = StartBridge(Config(shed, "shed.yaml"));
  ASSERT_TRUE(sub.WaitFor("ravlo/hall/living_room/position", "40")) << a.Err();
  ASSERT_TRUE(sub.WaitFor("ravlo/hall_2/living_room/position", "40")) << b.Err();

  Publish(port(), "ravlo/hall_2/living_room/set_position", "10");
  EXPECT_TRUE(sub.WaitFor("ravlo/hall_2/living_room/position", "10"));
  EXPECT_EQ(shedSim.Heard("receiver 5, channels 1: go to 10 % (again)"), 1);
  // Both simulators have the same motors, so a command taken by the wrong bridge would show up
  // here.
  EXPECT_EQ(hallSim.Commands(), std::vector<std::string>{});
  EXPECT_EQ(sub.Last("ravlo/hall/living_room/position"), "40");
  // Neither took the other's discovery for a removed motor of its own.
  EXPECT_NE(Retained(port(), "homeassistant/cover/ravlo_hall_living_room/config"), "");
  EXPECT_NE(Retained(port(), "homeassistant/cover/ravlo-hall_2-living_room/config"), "");
}

// An IPv6 broker is written in brackets and reached there, not taken for a host "[::1]:1883".
TEST_F(BridgeTest, ABrokerOnAnIPv6AddressIsReached) {
  StartSim();
  const int port6 = UnusedLoopbackPort();
  fs::create_directory(dir + "/v6");
  // Adds a listener on ::1 to a second broker. Listeners of one broker share their topics, so the
  // subscriber can listen over IPv4 to what the bridge publishes over IPv6.
  Broker v6(dir + "/v6", "listener " + std::to_string(port6) + " ::1\nallow_anonymous true\n");
  ASSERT_TRUE(v6.Start()) << v6.lastError();
  Subscriber sub(v6.port(), "ravlo/#");  // on its IPv4 listener
  std::string text = kConfig;
  // The replaced piece includes PORT, so nothing is left for Config() to fill in and the file is
  // written directly.
  const std::string v4 = "mqtt://127.0.0.1:PORT";
  text.replace(text.find(v4), v4.size(), "mqtt://[::1]:" + std::to_string(port6));
  WriteFile(dir + "/v6.yaml", text);
  BridgeProcess& bridge = StartBridge(dir + "/v6.yaml");
  ASSERT_TRUE(sub.WaitFor("ravlo/hall/living_room/position", "40")) << bridge.Err();
  EXPECT_NE(bridge.Err().find("broker mqtt://[::1]:" + std::to_string(port6)), std::string::npos)
      << bridge.Err();
  v6.Stop();
}

TEST_F(BridgeTest, StopLeavesOfflineRetainedAndALostBridgeItsLastWill) {
  StartSim();
  Subscriber sub(port(), "ravlo/hall/availability");
  BridgeProcess& bridge = StartBridge(Config());
  ASSERT_TRUE(sub.WaitFor("ravlo/hall/availability", "online")) << bridge.Err();
  bridge.Signal(SIGTERM);
  EXPECT_EQ(bridge.Wait(10000), 0) << bridge.Err();
  // A proper MQTT disconnect makes the broker discard the last will, so the bridge has to publish
  // offline itself before it leaves.
  EXPECT_EQ(Retained(port(), "ravlo/hall/availability"), "offline");
  EXPECT_EQ(Retained(port(), "ravlo/hall/adapter"), "offline");
  // A stop that was asked for must not be logged as a lost connection.
  EXPECT_EQ(bridge.Err().find("disconnected"), std::string::npos);

  BridgeProcess& again = StartBridge(Config());
  // Three messages are due: online, offline from the stop, and online from the new bridge. Without
  // waiting for the third, Last() could still return the first online and the kill would come too
  // early.
  for (int64_t end = Ms() + 20000; Ms() < end && sub.Messages().size() < 3;)
    sub.WaitFor("", "", 100);
  ASSERT_EQ(sub.Last("ravlo/hall/availability"), "online") << again.Err();
  // SIGKILL cannot be caught, so the bridge gets no chance to publish or to disconnect. An offline
  // after this can come only from the will it left with the broker.
  again.Signal(SIGKILL);
  again.Wait(5000);
  // The broker publishes the will once it sees the connection gone.
  for (int64_t end = Ms() + 20000;
       Ms() < end && Retained(port(), "ravlo/hall/availability") != "offline";) {
  }
  EXPECT_EQ(Retained(port(), "ravlo/hall/availability"), "offline");
}

TEST_F(BridgeTest, PasswordFromFileOrEnvironmentIsSentAndNeverPrinted) {
  const std::string secret = "s3cret-Pass";
  const std::string users = dir + "/users";
  WriteFile(users, "ha:" + secret + "\n");
  // mosquitto_passwd -U replaces the plain passwords in the file with hashes, in place. This has
  // to be done before the broker below reads the file.
  ASSERT_EQ(RunProgram(RAVLO_MOSQUITTO_PASSWD, {"-U", users}).code, 0);
  // The fixture's broker lets clients in without a password, so it is stopped and replaced by one
  // that does not.
  broker->Stop();
  broker = std::make_unique<Broker>(dir, "allow_anonymous false\npassword_file " + users + "\n");
  ASSERT_TRUE(broker->Start()) << broker->lastError();
  StartSim();
  const std::string pwFile = dir + "/broker.pw";
  // The file ends in a newline, as an editor would leave it. The case that uses it must connect,
  // so the newline may not be taken as part of the password.
  WriteFile(pwFile, secret + "\n");

  // This broker turns anonymous clients away, so the subscriber has to log in as well.
  auto subscribe = [&]() {
    return std::make_unique<Subscriber>(port(), "ravlo/hall/availability",
                                        std::vector<std::string>{"-u", "ha", "-P", secret});
  };
  std::string withFile = kConfig;
  // Replacing zero characters inserts: the new lines go in just before client_id, at the top
  // level.
  withFile.replace(withFile.find("client_id"), 0, "username: ha\npassword_file: " + pwFile + "\n");
  std::string fromEnv = kConfig;
  fromEnv.replace(fromEnv.find("client_id"), 0, "username: ha\n");
  struct Case {
    std::string config;
    std::string environment;
    bool connects;
  };
  // The password comes from the file with the variable unset, then from the variable alone, then
  // wrong from the variable. An empty environment means unset.
  const Case cases[] = {{withFile, "", true}, {fromEnv, secret, true}, {fromEnv, "wrong", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.environment);
    if (c.environment.empty())
      ::unsetenv("RAVLO_MQTT_PASSWORD");
    else
      ::setenv("RAVLO_MQTT_PASSWORD", c.environment.c_str(), 1);
    auto sub = subscribe();
    BridgeProcess& bridge = StartBridge(Config(c.config));
    if (c.connects) {
      EXPECT_TRUE(sub->WaitFor("ravlo/hall/availability", "online")) << bridge.Err();
    } else {
      // Refused: said once with the reason (not again at each try, nor as a lost
      // connection), and retried with a growing wait.
      EXPECT_TRUE(
          bridge.WaitForLog("broker: the broker refused the client: not authorised; "
                            "retrying\n"))
          << bridge.Err();
      // Leaves room for further tries. The count below looks for "broker: " with its colon, which
      // the refusal contains once, so a message at each try would bring it above 1.
      std::this_thread::sleep_for(std::chrono::seconds(4));
      const std::string log = bridge.Err();
      size_t said = 0;
      for (size_t at = log.find("broker: "); at != std::string::npos;
           at = log.find("broker: ", at + 1))
        ++said;
      EXPECT_EQ(said, 1u) << log;
    }
    bridge.Signal(SIGTERM);
    EXPECT_EQ(bridge.Wait(10000), 0);
    // Checked after the exit, so that the lines written while stopping are searched too.
    EXPECT_EQ(bridge.Err().find(secret), std::string::npos) << bridge.Err();
    EXPECT_EQ(bridge.Out().find(secret), std::string::npos);
    // Ends the reference to this bridge, so the next case starts with no other one held.
    bridges.clear();
  }
}

}  // namespace
}  // namespace ravlo::testing
