// The daemon as a service: `ravlo bridge --check [--connect]` and `--remove` against the built
// simulator and a real mosquitto, and what the built daemon tells systemd (sd_notify to a datagram
// socket of the test's own, as NOTIFY_SOCKET) and writes to the journal (JOURNAL_STREAM).
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/process/daemon_processes.h"

namespace ravlo::testing {
namespace {

namespace fs = std::filesystem;

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/ravlo-service-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir = pattern;
    fs::create_directory(dir + "/ports");
    ::setenv("RAVLO_PORTS_DIR", (dir + "/ports").c_str(), 1);
    ::setenv("RAVLO_RUNTIME_DIR", (dir + "/run").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("RAVLO_PORTS_DIR");
    ::unsetenv("RAVLO_RUNTIME_DIR");
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::string Config(const std::string& name, const std::string& text) {
    const std::string path = dir + "/" + name;
    WriteFile(path, text);
    return path;
  }
  std::string dir;
};

// What --check and --connect say, and their exit codes: nothing is started.
TEST_F(ServiceTest, TheCheckSaysWhatItFoundAndWhyNot) {
  Broker broker(dir);
  ASSERT_TRUE(broker.Start());
  const std::string up = "broker: mqtt://127.0.0.1:" + std::to_string(broker.port()) + "\n";
  const std::string down =
      "broker: mqtt://127.0.0.1:" + std::to_string(UnusedLoopbackPort()) + "\n";
  const std::string hall = "bridge_id: hall\nport: COM5\nshared_port: COM6\n";
  struct Case {
    std::string name, config;
    bool connect;
    int code;
    std::string out, err;
  };
  const std::vector<Case> cases = {
      {"plain", hall + up, false, 0,
       ": good: bridge hall, port COM5, shared port COM6, broker 127.0.0.1:", ""},
      {"bad", hall + "motors: 5\n", false, 1, "", "bad.yaml:4: motors: a list of motors"},
      {"missing", hall + up, true, 2, "good", "ravlo: COM5: no such port in the port table"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"bridge", "--check", "--config",
                                     Config(c.name + ".yaml", c.config)};
    if (c.connect) args.push_back("--connect");
    const Result r = RunProgram(RAVLO_PROGRAM, args, 20000);
    EXPECT_EQ(r.code, c.code) << r.out << r.err;
    EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
  // With the transmitter there: the port opens, the broker answers or does not.
  Simulator sim("COM5", {"--motor", "5:1"});
  const Result good = RunProgram(
      RAVLO_PROGRAM, {"bridge", "--check", "--connect", "--config", Config("up.yaml", hall + up)},
      20000);
  EXPECT_EQ(good.code, 0) << good.err;
  EXPECT_NE(good.out.find("COM5 (/dev/pts/"), std::string::npos) << good.out;
  EXPECT_NE(good.out.find("): opens\nbroker 127.0.0.1:"), std::string::npos) << good.out;
  EXPECT_NE(good.out.find(": connected\n"), std::string::npos) << good.out;
  // A client the daemon could not set up (a user name libmosquitto refuses: over 65535
  // bytes) fails the check too, though the broker would take a client without it.
  const Result unusable =
      RunProgram(RAVLO_PROGRAM,
                 {"bridge", "--check", "--connect", "--config",
                  Config("long.yaml", hall + up + "username: " + std::string(70000, 'a') + "\n")},
                 20000);
  EXPECT_EQ(unusable.code, 5) << unusable.out;
  EXPECT_NE(unusable.err.find(": the user name and password: "), std::string::npos) << unusable.err;
  const Result refused = RunProgram(
      RAVLO_PROGRAM,
      {"bridge", "--check", "--connect", "--config", Config("down.yaml", hall + down)}, 20000);
  EXPECT_EQ(refused.code, 5) << refused.err;
  EXPECT_NE(refused.err.find(": connection refused"), std::string::npos) << refused.err;
  // The port a daemon holds: said so, exit 2; the check itself opened nothing.
  BridgeProcess daemon(Config("hall.yaml", hall), dir + "/hall.log");
  ASSERT_TRUE(daemon.WaitForLog(": open\n")) << daemon.Err();
  const Result held = RunProgram(
      RAVLO_PROGRAM, {"bridge", "--check", "--connect", "--config", Config("up.yaml", hall + up)},
      20000);
  EXPECT_EQ(held.code, 2);
  EXPECT_NE(held.err.find("ravlo: COM5 is held by ravlo bridge hall (pid "), std::string::npos)
      << held.err;
  EXPECT_EQ(sim.Commands(), std::vector<std::string>{});
}

// Under systemd: READY once the port has been tried, watchdog pings from the loop, STOPPING on
// SIGTERM; in the journal every line starts with its priority.
TEST_F(ServiceTest, SystemdHearsReadyAndThePingsAndTheJournalThePriorities) {
  const std::string notifyPath = dir + "/notify";
  const int notify = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, notifyPath.c_str(), sizeof a.sun_path - 1);
  ASSERT_EQ(::bind(notify, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  std::vector<std::string> heard;
  const auto listen = [&](int ms) {
    for (const int64_t end = Ms() + ms; Ms() < end;) {
      char buffer[512];
      const ssize_t n = ::recv(notify, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0)
        heard.emplace_back(buffer, size_t(n));
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  };
  const auto count = [&](const std::string& prefix) {
    int n = 0;
    for (const std::string& h : heard) n += h.rfind(prefix, 0) == 0;
    return n;
  };

  // The port is not there: the daemon waits for it, ready all the same, with a warning.
  const std::string log = dir + "/journal.log";
  WriteFile(log, "");
  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  ChildProcess daemon(
      "/usr/bin/env",
      {"JOURNAL_STREAM=" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino),
       "NOTIFY_SOCKET=" + notifyPath, "WATCHDOG_USEC=400000", "/bin/sh", "-c",
       "exec \"$0\" bridge --config \"$1\" 2>>\"$2\"", RAVLO_PROGRAM,
       Config("hall.yaml", "bridge_id: hall\nport: COM9\n"), log});
  listen(1500);
  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.Wait(5000), 0);
  listen(300);
  ASSERT_FALSE(heard.empty());
  EXPECT_EQ(heard.front(), "READY=1\nSTATUS=COM9: no such port in the port table (" + dir +
                               "/ports; 'ravlo ports' lists them); trying again");
  EXPECT_GE(count("WATCHDOG=1"), 4);  // every 200 ms over 1.5 s
  EXPECT_EQ(heard.back(), "STOPPING=1");
  std::ifstream in(log);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines.front().rfind("<6>ravlo bridge: bridge hall, port COM9", 0), 0u) << lines.front();
  EXPECT_EQ(lines[1].rfind("<4>ravlo bridge: COM9: no such port", 0), 0u) << lines[1];
  EXPECT_EQ(lines.back(), "<6>ravlo bridge: stopping");

  // A config mistake: an error, and READY never comes.
  heard.clear();
  WriteFile(log, "");
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  const Result bad =
      RunProgram("/usr/bin/env",
                 {"JOURNAL_STREAM=" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino),
                  "NOTIFY_SOCKET=" + notifyPath, "/bin/sh", "-c",
                  "exec \"$0\" bridge --config \"$1\" 2>>\"$2\"", RAVLO_PROGRAM,
                  Config("bad.yaml", "port: [1]\n"), log});
  EXPECT_EQ(bad.code, 1);
  std::ifstream again(log);
  std::string first;
  std::getline(again, first);
  EXPECT_EQ(first, "<3>ravlo: " + dir + "/bad.yaml:1: port: expected a single value");
  listen(200);
  EXPECT_EQ(count("READY=1"), 0);
  ::close(notify);
}

// --remove: every retained message of the bridge goes, a motor no longer configured and the
// group included; another bridge's (even one whose name starts the same) and other programs'
// stay. It refuses while the bridge runs, and without a broker.
TEST_F(ServiceTest, RemoveClearsEveryRetainedMessageOfTheBridgeAndNothingElse) {
  Broker broker(dir);
  ASSERT_TRUE(broker.Start());
  const int port = broker.port();
  const std::string up = "broker: mqtt://127.0.0.1:" + std::to_string(port) + "\n";
  Simulator sim("COM5", {"--motor", "5:1@30", "--motor", "6:1@70"});
  const std::string before = up +
                             "bridge_id: hall\nport: COM5\ngroup: true\nmotors:\n"
                             "  - {name: kitchen, id: 5, channel: 1}\n"
                             "  - {name: porch, id: 6, channel: 1}\n";
  {
    BridgeProcess daemon(Config("before.yaml", before), dir + "/before.log");
    ASSERT_TRUE(daemon.WaitForLog("-> ravlo/hall/porch/position 70")) << daemon.Err();
    // While it runs, --remove refuses: the daemon would publish it all again.
    const Result running = RunProgram(
        RAVLO_PROGRAM, {"bridge", "--remove", "--config", Config("now.yaml", before)}, 20000);
    EXPECT_EQ(running.code, 4) << running.out << running.err;
    EXPECT_NE(running.err.find("ravlo bridge hall is running (pid "), std::string::npos)
        << running.err;
    daemon.Signal(SIGTERM);
    EXPECT_EQ(daemon.Wait(5000), 0);
  }
  // Others' retained messages, which must stay.
  const std::vector<std::string> others = {"ravlo/hallway/kitchen/position",
                                           "ravlo/other/availability",
                                           "homeassistant/cover/someone_else/config"};
  for (const std::string& topic : others)
    Publish(port, topic, R"({"availability":[{"topic":"ravlo/hallway/availability"}]})", true);
  const auto retained = [&] {
    const Result r = RunProgram(RAVLO_MOSQUITTO_SUB,
                                {"-h", "127.0.0.1", "-p", std::to_string(port), "-t", "#", "-W",
                                 "2", "--retained-only", "-F", "%t"},
                                10000);
    std::vector<std::string> topics;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) topics.push_back(line);
    std::sort(topics.begin(), topics.end());
    return topics;
  };
  const std::vector<std::string> all = retained();
  for (const char* topic : {"ravlo/hall/availability", "ravlo/hall/porch/position",
                            "ravlo/hall/adapter", "homeassistant/cover/ravlo_hall_porch/config",
                            "homeassistant/button/ravlo_hall_porch_limit4/config",
                            "homeassistant/cover/ravlo_hall_group/config"})
    EXPECT_EQ(std::count(all.begin(), all.end(), topic), 1) << topic;

  // Renamed away from porch and the group: --remove with the config as it is now.
  const std::string after =
      up + "bridge_id: hall\nport: COM5\nmotors:\n  - {name: kitchen, id: 5, channel: 1}\n";
  const Result removed = RunProgram(
      RAVLO_PROGRAM, {"bridge", "--remove", "--verbose", "--config", Config("after.yaml", after)},
      30000);
  EXPECT_EQ(removed.code, 0) << removed.err;
  EXPECT_NE(removed.out.find("cleared homeassistant/cover/ravlo_hall_group/config\n"),
            std::string::npos)
      << removed.out;
  std::vector<std::string> kept = others;
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(retained(), kept);
  EXPECT_NE(removed.out.find("bridge hall: " + std::to_string(all.size() - others.size()) +
                             " retained message(s) cleared on broker 127.0.0.1:"),
            std::string::npos)
      << removed.out;

  // Nothing to clear, no broker in the config, the broker gone.
  const Result again =
      RunProgram(RAVLO_PROGRAM, {"bridge", "--remove", "--config", Config("after.yaml", after)});
  EXPECT_EQ(again.code, 0);
  EXPECT_NE(again.out.find("bridge hall: 0 retained message(s) cleared"), std::string::npos)
      << again.out;
  const Result page = RunProgram(RAVLO_PROGRAM, {"bridge", "--remove", "--config",
                                                 Config("page.yaml", "port: COM5\nhttp: {}\n")});
  EXPECT_EQ(page.code, 1);
  EXPECT_NE(page.err.find("page.yaml: no broker"), std::string::npos) << page.err;
  broker.Stop();
  const Result down =
      RunProgram(RAVLO_PROGRAM, {"bridge", "--remove", "--config", Config("after.yaml", after)});
  EXPECT_EQ(down.code, 5);
  EXPECT_NE(down.err.find(": connection refused"), std::string::npos) << down.err;
}

}  // namespace
}  // namespace ravlo::testing
