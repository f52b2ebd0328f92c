// The daemon as the owner of the line: the built `ravlo bridge` on the built ravlo-sim (a
// pseudo-terminal), and the built `ravlo` verbs reaching the motors through its control socket
// by themselves; raw clients on the socket for the protocol's refusals; a real mosquitto for
// the broker beside two socket clients; the page's API (an HTTP client on loopback) next to the
// socket, where both say the same of a motor. What reached the line is read from the
// simulator's log.
#include <grp.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/process/daemon_processes.h"

namespace ravlo::testing {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

// A raw client of the control socket.
class SocketClient {
 public:
  explicit SocketClient(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~SocketClient() { ::close(fd_); }
  bool connected() const { return connected_; }
  bool Send(const std::string& text) {
    for (size_t sent = 0; sent < text.size();) {
      const ssize_t n = ::send(fd_, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += size_t(n);
    }
    return true;
  }
  // The next line within the time; "" on time-out, "<closed>" once the daemon closed.
  std::string Line(int timeoutMs = 5000) {
    for (const int64_t end = Ms() + timeoutMs;;) {
      const size_t newline = buffer_.find('\n');
      if (newline != std::string::npos) {
        std::string line = buffer_.substr(0, newline);
        buffer_.erase(0, newline + 1);
        return line;
      }
      if (closed_) return "<closed>";
      pollfd p{fd_, POLLIN, 0};
      const int64_t left = end - Ms();
      if (left <= 0 || ::poll(&p, 1, int(left)) <= 0) return "";
      char chunk[4096];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) closed_ = true;
      if (n > 0) buffer_.append(chunk, size_t(n));
    }
  }
  Json Ask(const std::string& request) {
    Send(request + "\n");
    return Json::parse(Line(), nullptr, false);
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
  std::string buffer_;
};

class ControlSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/ravlo-socket-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir = pattern;
    // Another user must be able to look at the port table and the runtime folder.
    fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
    fs::create_directory(dir + "/ports");
    ::setenv("RAVLO_PORTS_DIR", (dir + "/ports").c_str(), 1);
    ::setenv("RAVLO_RUNTIME_DIR", (dir + "/run").c_str(), 1);
    socket = dir + "/run/hall.sock";
  }
  void TearDown() override {
    bridges.clear();
    sim.reset();
    ::unsetenv("RAVLO_PORTS_DIR");
    ::unsetenv("RAVLO_RUNTIME_DIR");
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  void StartSim(std::vector<std::string> motors = {"--motor", "5:1@30", "--limits", "5:1=25,60",
                                                   "--motor", "12:9@70", "--learnable"}) {
    sim = std::make_unique<Simulator>("COM5", motors);
  }
  // A daemon with no broker and no page: its socket alone.
  BridgeProcess& StartBridge(const std::string& extra = "") {
    const std::string config = dir + "/hall.yaml";
    WriteFile(config, "bridge_id: hall\nport: COM5\n" + extra);
    bridges.push_back(std::make_unique<BridgeProcess>(
        config, dir + "/bridge" + std::to_string(bridges.size()) + ".log"));
    EXPECT_TRUE(bridges.back()->WaitForLog(": open\n")) << bridges.back()->Err();
    return *bridges.back();
  }
  Result Ravlo(std::vector<std::string> args) { return RunProgram(RAVLO_PROGRAM, args, 30000); }
  // The page's port as the daemon's log names it (its http: section listens on port 0), or 0.
  static int PagePort(BridgeProcess& bridge) {
    if (!bridge.WaitForLog("page http://")) return 0;
    std::smatch m;
    const std::string log = bridge.Err();
    if (!std::regex_search(log, m, std::regex(R"(page http://127\.0\.0\.1:(\d+)/)"))) return 0;
    return std::stoi(m[1]);
  }

  std::string dir, socket;
  std::unique_ptr<Simulator> sim;
  std::vector<std::unique_ptr<BridgeProcess>> bridges;
};

int Count(const std::vector<std::string>& frames, const std::string& frame) {
  return int(std::count(frames.begin(), frames.end(), frame));
}

// README's cron line, status, learn and the port list while the daemon holds the port, with
// the same output and exit codes as on the line itself; --direct still finds the port busy.
TEST_F(ControlSocketTest, TheVerbsGoThroughTheDaemonThatHoldsThePort) {
  StartSim();
  const Result direct =
      Ravlo({"status", "--port", "COM5", "--id", "5", "--channel", "1", "--json"});
  ASSERT_EQ(direct.code, 0) << direct.err;
  BridgeProcess& bridge = StartBridge();

  const Result ports = Ravlo({"ports"});
  EXPECT_NE(ports.out.find("COM5"), std::string::npos);
  EXPECT_NE(ports.out.find("held by ravlo bridge hall (" + socket + ")"), std::string::npos)
      << ports.out;

  const Result through =
      Ravlo({"status", "--port", "COM5", "--id", "5", "--channel", "1", "--json"});
  ASSERT_EQ(through.code, 0) << through.err;
  const Json a = Json::parse(direct.out), b = Json::parse(through.out);
  for (const char* field :
       {"id", "channels", "position", "position_valid", "limit_points", "moving", "replying"})
    EXPECT_EQ(a.at(field), b.at(field)) << field;
  EXPECT_EQ(through.out, direct.out);
  const Result text = Ravlo({"status", "--port", "COM5", "--id", "12", "--channel", "9"});
  EXPECT_EQ(text.out, "receiver 12, channel 9: 70 %, limit points none, standing\n");
  const Result silent = Ravlo({"status", "--port", "COM5", "--id", "7", "--channel", "1"});
  EXPECT_EQ(silent.code, 3);
  EXPECT_EQ(silent.err, "ravlo: receiver 7, channel 1: no reply to 3 status queries\n");

  const Result cron = Ravlo({"down", "--port", "COM5", "--id", "group"});
  EXPECT_EQ(cron.code, 0) << cron.err;
  const Result learn = Ravlo({"learn", "--yes", "--port", "COM5", "--id", "9", "--channel", "4"});
  EXPECT_EQ(learn.code, 0) << learn.err;
  std::vector<std::string> frames;
  for (int64_t end = Ms() + 5000; Ms() < end && frames.size() < 4;) frames = sim->Commands();
  EXPECT_EQ(Count(frames, "group, channels none: Down"), 1);
  EXPECT_EQ(Count(frames, "group, channels none: Down (again)"), 1);
  EXPECT_EQ(Count(frames, "receiver 9, channels 4: Learn"), 1);
  EXPECT_EQ(Count(frames, "receiver 9, channels 4: Learn (again)"), 1);
  EXPECT_EQ(frames.size(), 4u) << ::testing::PrintToString(frames);
  EXPECT_NE(bridge.Err().find("group: close from the socket (user root, pid "), std::string::npos)
      << bridge.Err();

  const Result busy =
      Ravlo({"status", "--port", "COM5", "--id", "5", "--channel", "1", "--direct"});
  EXPECT_EQ(busy.code, 2);
  EXPECT_NE(busy.err.find("busy: another program has the port open"), std::string::npos)
      << busy.err;
}

// Two socket clients and the broker at once, each asking for a different motor: every command
// asked for is on the line twice, and nothing else is.
TEST_F(ControlSocketTest, TwoClientsAndTheBrokerAtOnce) {
  Broker broker(dir);
  ASSERT_TRUE(broker.Start());
  StartSim({"--motor", "5:1@30", "--motor", "12:9@70", "--motor", "7:2@10"});
  StartBridge("broker: mqtt://127.0.0.1:" + std::to_string(broker.port()) +
              "\nmotors:\n  - {name: attic, id: 7, channel: 2}\n");
  Subscriber states(broker.port(), "ravlo/hall/#");
  ASSERT_TRUE(states.WaitFor("ravlo/hall/attic/availability", "online"));

  ChildProcess monitor(RAVLO_PROGRAM, {"monitor", "--port", "COM5", "--motor", "12:9", "--json",
                                       "--stdin", "--for", "20"});
  ASSERT_TRUE(monitor.WaitForOutput("\"id\":12", 10000)) << monitor.Err();
  ChildProcess wait(RAVLO_PROGRAM,
                    {"goto", "60", "--port", "COM5", "--id", "5", "--channel", "1", "--wait"});
  monitor.WriteStdin("12:9 goto 40\n");
  Publish(broker.port(), "ravlo/hall/attic/set", "CLOSE");

  EXPECT_EQ(wait.Wait(20000), 0) << wait.Err();
  EXPECT_NE(wait.Out().find("receiver 5, channel 1: 60 %"), std::string::npos) << wait.Out();
  ASSERT_TRUE(monitor.WaitForOutput("\"position\":40", 15000)) << monitor.Out();
  ASSERT_TRUE(states.WaitFor("ravlo/hall/attic/position", "100"));
  monitor.Signal(SIGTERM);
  EXPECT_EQ(monitor.Wait(5000), 0);

  std::map<std::string, int> heard;
  for (const std::string& f : sim->Commands()) ++heard[f];
  const std::map<std::string, int> asked = {{"receiver 5, channels 1: go to 60 %", 1},
                                            {"receiver 5, channels 1: go to 60 % (again)", 1},
                                            {"receiver 12, channels 9: go to 40 %", 1},
                                            {"receiver 12, channels 9: go to 40 % (again)", 1},
                                            {"receiver 7, channels 2: Down", 1},
                                            {"receiver 7, channels 2: Down (again)", 1}};
  EXPECT_EQ(heard, asked);
}

// 24 standing motors take 3.6 s to ask in turn; the one a monitor shows is asked about once a
// second meanwhile, and the others keep their turns.
TEST_F(ControlSocketTest, AMotorAMonitorShowsIsAskedAboutMoreOftenThanTheRound) {
  std::vector<std::string> simMotors;
  std::string motors = "motors:\n";
  for (int id = 1; id <= 24; ++id) {
    simMotors.insert(simMotors.end(), {"--motor", std::to_string(id) + ":1@50"});
    motors +=
        "  - {name: m" + std::to_string(id) + ", id: " + std::to_string(id) + ", channels: [1]}\n";
  }
  StartSim(simMotors);
  StartBridge(motors);
  const auto queries = [&](int id) {
    return sim->Heard("receiver " + std::to_string(id) + ", channels 1: status query");
  };
  ChildProcess monitor(RAVLO_PROGRAM,
                       {"monitor", "--port", "COM5", "--motor", "20:1", "--json", "--for", "60"});
  ASSERT_TRUE(monitor.WaitForOutput("\"id\":20", 10000)) << monitor.Err();
  std::map<int, int> before;
  for (int id = 1; id <= 24; ++id) before[id] = queries(id);
  // Six more queries of the followed motor: about 6 s, less than two rounds of the others.
  for (int i = 0; i < 300 && queries(20) < before[20] + 6; ++i) ::usleep(100 * 1000);
  ASSERT_GE(queries(20), before[20] + 6) << sim->Log();
  for (int id = 1; id <= 24; ++id) {
    if (id == 20) continue;
    EXPECT_LE(queries(id) - before[id], 3) << "receiver " << id;
  }
  monitor.Signal(SIGTERM);
  EXPECT_EQ(monitor.Wait(5000), 0);
}

// The socket is for the users who may open the port: another user is refused with exit 2.
TEST_F(ControlSocketTest, AUserWithoutTheDevicesGroupIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a verb as another user";
  StartSim();
  StartBridge("shared_port: COM6\n");
  // The socket and the shared port: read and write for the group of the transmitter's device.
  struct stat device {
  }, st{}, shared{};
  ASSERT_EQ(::stat((dir + "/ports/COM5").c_str(), &device), 0);
  ASSERT_EQ(::stat(socket.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  EXPECT_EQ(st.st_gid, device.st_gid);
  ASSERT_EQ(::stat((dir + "/ports/COM6").c_str(), &shared), 0);
  EXPECT_EQ(shared.st_mode & 0777, 0660u);
  EXPECT_EQ(shared.st_gid, device.st_gid);
  EXPECT_NE(Ravlo({"ports"}).out.find("COM6"), std::string::npos);
  // The build tree may be where that user cannot go (a clone in a home folder): a copy in the
  // test's folder, which the user may enter.
  std::vector<std::string> args = AsUser(65534, 65534);
  args.insert(args.end(),
              {"env", "RAVLO_PORTS_DIR=" + dir + "/ports", "RAVLO_RUNTIME_DIR=" + dir + "/run",
               CopyForUser(RAVLO_PROGRAM, dir, 65534, 65534), "status", "--port", "COM5", "--id",
               "5", "--channel", "1"});
  const Result other = RunProgram("/usr/bin/setpriv", args, 20000);
  EXPECT_EQ(other.code, 2) << other.out;
  // The refusal names the group to join.
  const struct group* group = ::getgrgid(device.st_gid);
  ASSERT_NE(group, nullptr);
  const std::string name = group->gr_name;
  EXPECT_EQ(other.err, "ravlo: COM5 is held by ravlo bridge hall (" + socket +
                           "): permission denied; the socket is for the group " + name +
                           ", which nobody is not in (sudo adduser nobody " + name +
                           ", then log in again)\n");
  EXPECT_EQ(sim->Commands(), std::vector<std::string>{});
}

// SIGHUP reads the config again on the open line: a broken config is refused with its reason
// and the daemon goes on as it was; a good one brings its motors in at once; a changed port
// takes a restart. The line is opened once in all of it.
TEST_F(ControlSocketTest, AReloadKeepsTheLineAndRefusesABrokenConfig) {
  StartSim();
  BridgeProcess& bridge = StartBridge("motors:\n  - {name: hall_blind, id: 5, channels: [1]}\n");
  const std::string config = dir + "/hall.yaml";
  SocketClient client(socket);
  ASSERT_TRUE(client.connected());
  EXPECT_TRUE(client.Ask(R"({"action":"stop","motor":"porch"})").contains("error"));
  EXPECT_EQ(client.Ask(R"({"action":"motors"})"),
            Json::parse(R"({"motors":[{"name":"hall_blind","id":5,"channels":[1],"invert":false,)"
                        R"("device_class":null}],"group":false})"));

  struct Step {
    std::string text;
    std::string logged;
  };
  const Step steps[] = {
      {"bridge_id: hall\nport: COM5\nmotors:\n  - {name: hall_blind, id: 5, channels: [1}\n",
       "reload refused; going on with the config as it was: " + config + ":"},
      {"bridge_id: hall\nport: COM7\n", "port changed from \"COM5\" to \"COM7\""},
      {"bridge_id: hall\nport: COM5\ngroup: true\nmotors:\n"
       "  - {name: hall_blind, id: 5, channels: [1]}\n"
       "  - {name: porch, id: 12, channels: [9, 10], invert: true, device_class: awning}\n",
       "reloaded " + config + ": 2 motor(s)"},
  };
  for (const Step& step : steps) {
    const size_t from = bridge.Err().size();
    WriteFile(config, step.text);
    bridge.Signal(SIGHUP);
    EXPECT_TRUE(bridge.WaitForLog(step.logged, from)) << bridge.Err();
    EXPECT_TRUE(bridge.Running());
  }
  // The motors as the file now names them, the group offered.
  EXPECT_EQ(client.Ask(R"({"action":"motors"})"),
            Json::parse(R"({"motors":[{"name":"hall_blind","id":5,"channels":[1],"invert":false,)"
                        R"("device_class":null},{"name":"porch","id":12,"channels":[9,10],)"
                        R"("invert":true,"device_class":"awning"}],"group":true})"));
  EXPECT_EQ(client.Ask(R"({"action":"stop","motor":"porch"})"), Json::parse(R"({"queued":true})"));
  for (int i = 0; i < 100 && sim->Heard("receiver 12, channels 9,10: Stop") == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_GT(sim->Heard("receiver 12, channels 9,10: Stop"), 0);
  const std::string log = bridge.Err();
  EXPECT_EQ(log.find(": open\n"), log.rfind(": open\n")) << log;
  EXPECT_EQ(log.find("opening it again"), std::string::npos) << log;
  bridge.Signal(SIGTERM);
  EXPECT_EQ(bridge.Wait(5000), 0);
}

// The daemon's CPU time so far, in clock ticks.
long CpuTicks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  long ticks = 0;
  for (int i = 3; fields >> field && i <= 15; ++i)
    if (i >= 14) ticks += std::stol(field);  // utime and stime
  return ticks;
}

// With no file descriptor left, a client is told so and let go: it does not wait in the queue,
// and the listening socket does not stay ready for a loop that would spin on it.
TEST_F(ControlSocketTest, ClientsBeyondTheDescriptorsAreToldWhyAndTheLoopDoesNotSpin) {
  StartSim();
  const std::string config = dir + "/hall.yaml";
  WriteFile(config, "bridge_id: hall\nport: COM5\n");
  bridges.push_back(std::make_unique<BridgeProcess>(config, dir + "/bridge.log", "ulimit -n 32; "));
  BridgeProcess& bridge = *bridges.back();
  ASSERT_TRUE(bridge.WaitForLog(": open\n")) << bridge.Err();
  std::vector<std::unique_ptr<SocketClient>> clients;
  for (int i = 0; i < 40; ++i) clients.push_back(std::make_unique<SocketClient>(socket));
  int turnedAway = 0;
  for (auto& c : clients)
    if (c->Line(200).find("no file descriptor left") != std::string::npos) ++turnedAway;
  EXPECT_GT(turnedAway, 0);
  EXPECT_TRUE(bridge.WaitForLog("socket: no file descriptor left")) << bridge.Err();
  const long before = CpuTicks(bridge.pid());
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_LT(CpuTicks(bridge.pid()) - before, 50) << "the daemon spins";
  // The clients it took are served.
  EXPECT_EQ(clients.front()->Ask(R"({"action":"stop","motor":"5:1"})"),
            Json::parse(R"({"queued":true})"));
}

// The lock file outlives the daemon that held it: removed while still locked, a daemon starting
// at that moment would lock a new file of that name beside the old holder. The record goes.
TEST_F(ControlSocketTest, TheLockFileOutlivesItsHolder) {
  StartSim();
  BridgeProcess& first = StartBridge();
  struct stat lock {
  }, after{};
  ASSERT_EQ(::stat((dir + "/run/hall.lock").c_str(), &lock), 0);
  first.Signal(SIGTERM);
  ASSERT_EQ(first.Wait(5000), 0);
  ASSERT_EQ(::stat((dir + "/run/hall.lock").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, lock.st_ino);
  EXPECT_FALSE(fs::exists(dir + "/run/hall.json"));
  BridgeProcess& second = StartBridge();  // the same file, locked again
  ASSERT_EQ(::stat((dir + "/run/hall.lock").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, lock.st_ino);
  EXPECT_TRUE(second.Running());
}

// A daemon killed with SIGKILL leaves its socket, lock file and record: the verbs open the line
// themselves at once, and the next daemon replaces the stale socket.
TEST_F(ControlSocketTest, AKilledDaemonLeavesNothingInTheWay) {
  StartSim();
  StartBridge().Signal(SIGKILL);
  bridges.back()->Wait(5000);
  ASSERT_TRUE(fs::exists(socket));
  // A real adapter's exclusive-use flag goes with the last descriptor; the simulator's pty
  // outlives the daemon with the flag set, so it is plugged in anew, as the adapter would be.
  ASSERT_TRUE(sim->Command("unplug"));
  ASSERT_TRUE(sim->Command("replug"));
  for (int64_t end = Ms() + 5000; Ms() < end;)
    if (sim->Log().find("port COM5", sim->Log().find("port COM5") + 1) != std::string::npos) break;
  const int64_t start = Ms();
  const Result alone = Ravlo({"status", "--port", "COM5", "--id", "5", "--channel", "1"});
  EXPECT_EQ(alone.code, 0) << alone.err;
  EXPECT_LT(Ms() - start, 10000);
  EXPECT_EQ(Ravlo({"ports"}).out.find("held by"), std::string::npos);

  BridgeProcess& again = StartBridge();
  EXPECT_NE(again.Err().find(socket + ": a stale socket (connection refused), replaced"),
            std::string::npos)
      << again.Err();
  const Result through = Ravlo({"up", "--port", "COM5", "--id", "5", "--channel", "1"});
  EXPECT_EQ(through.code, 0) << through.err;
  EXPECT_TRUE(again.WaitForLog("5:1: open from the socket"));
}

// Commands queued a moment before the adapter is pulled: each either reaches the line twice or
// is named in the log, none is lost without a word.
TEST_F(ControlSocketTest, CommandsThePulledLineTookAwayAreNamed) {
  StartSim();
  BridgeProcess& bridge =
      StartBridge("motors:\n  - {name: terrace, id: 5, channels: [1], invert: true}\n");
  SocketClient c(socket);
  const std::pair<const char*, const char*> sent[] = {{"terrace", "receiver 5, channels 1: Down"},
                                                      {"6:1", "receiver 6, channels 1: Up"},
                                                      {"7:1", "receiver 7, channels 1: Up"},
                                                      {"12:9", "receiver 12, channels 9: Up"}};
  for (const auto& [motor, frame] : sent)
    ASSERT_EQ(c.Ask(std::string(R"({"action":"open","motor":")") + motor + "\"}"),
              Json::parse(R"({"queued":true})"));
  ASSERT_TRUE(sim->Command("unplug"));
  ASSERT_TRUE(bridge.WaitForLog("12:9: open dropped: the port closed before it was sent"))
      << bridge.Err();
  for (const auto& [motor, frame] : sent) {
    SCOPED_TRACE(motor);
    const std::string name = motor;
    const bool twice = sim->Heard(std::string(frame) + " (again)") == 1;
    const bool once = bridge.Err().find(name + ": open went out once only") != std::string::npos;
    const bool dropped =
        bridge.Err().find(name + ": open dropped: the port closed") != std::string::npos;
    EXPECT_EQ(int(twice) + int(once) + int(dropped), 1) << bridge.Err() << sim->Log();
  }
}

// Bad requests get an error line naming the field (or, past the size limit, a closed
// connection); a client that asks and never reads is let go; everyone else is served all along.
TEST_F(ControlSocketTest, BadRequestsAndBadClientsLeaveTheOthersServed) {
  StartSim();
  BridgeProcess& bridge = StartBridge("motors:\n  - {name: living_room, id: 5, channels: [1]}\n");
  SocketClient idle(socket);  // connects and never says or reads anything
  ASSERT_TRUE(idle.connected());
  SocketClient c(socket);
  struct Case {
    std::string request, field, error;
  };
  const Case cases[] = {
      {"not json", "request", "a request is one JSON object on one line"},
      {"[1,2]", "request", "a request is one JSON object on one line"},
      {R"({"motor":"5:1"})", "action", "missing: open, close"},
      {R"({"action":"fly","motor":"5:1"})", "action", "fly: expected open, close, stop"},
      {R"({"action":"open"})", "motor", "missing: ID:CHANNELS"},
      {R"({"action":"open","motor":"cellar"})", "motor", "cellar: a motor is ID:CHANNELS"},
      {R"({"action":"open","motor":"100:1"})", "motor",
       "100:1: receiver ID 100 is out of range 1 to 99"},
      {R"({"action":"open","motor":"5:17"})", "motor", "5:17: channel 17 is out of range 1 to 16"},
      {R"({"action":"position","motor":"5:1","value":101})", "value", "a position is 0 to 100"},
      {R"({"action":"position","motor":"5:1","value":"40"})", "value", "a whole number"},
      {R"({"action":"limit","motor":"living_room","value":5})", "value", "limit points are 1 to 4"},
      {R"({"action":"status","motor":"group"})", "motor", "group: status needs one receiver"},
      {R"({"action":"status","motor":"5:1,2"})", "motor", "5:1,2: status needs one receiver"},
      {R"({"action":"stream","motors":[]})", "motors", "a list of motors"},
      {R"({"action":"stream","motors":["5:1",7]})", "motors", "7: a motor is ID:CHANNEL"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.request);
    const Json answer = c.Ask(k.request);
    ASSERT_TRUE(answer.is_object());
    EXPECT_EQ(answer.value("field", ""), k.field);
    EXPECT_EQ(answer.value("error", "").rfind(k.error, 0), 0u) << answer.dump();
  }
  EXPECT_EQ(c.Ask(R"({"action":"stop","motor":"living_room"})"), Json::parse(R"({"queued":true})"));

  // A client that sends a flood of requests and reads none of the answers.
  {
    SocketClient flood(socket);
    std::string burst;
    for (int i = 0; i < 6000; ++i)
      burst += R"({"action":"status","motor":"5:1"})"
               "\n";
    burst += R"({"action":"stream","motors":["5:1"]})"
             "\n";
    flood.Send(burst);
    EXPECT_TRUE(bridge.WaitForLog("reads nothing; let go"));
  }
  // Over 4 KiB on one line: an error, then the connection closes.
  SocketClient big(socket);
  big.Send(std::string(5000, 'x'));
  const Json refused = Json::parse(big.Line(), nullptr, false);
  EXPECT_EQ(refused.value("field", ""), "request");
  EXPECT_EQ(big.Line(), "<closed>");

  const Json status = c.Ask(R"({"action":"status","motor":"living_room"})");
  EXPECT_EQ(status["status"].value("position", -1), 30) << status.dump();
  const Result verb = Ravlo({"status", "--port", "COM5", "--id", "5", "--channel", "1"});
  EXPECT_EQ(verb.code, 0) << verb.err;
  EXPECT_EQ(sim->Commands(), (std::vector<std::string>{"receiver 5, channels 1: Stop",
                                                       "receiver 5, channels 1: Stop (again)"}));
}

// The socket's slots cannot be held: the 65th client is told why and let go, a client that
// goes frees its slot at once, one that says nothing or leaves a line unfinished for 10 s is
// let go, and one that has made a request may stay quiet.
TEST_F(ControlSocketTest, SilentAndDribblingClientsCannotHoldTheSlots) {
  StartSim();
  StartBridge();
  const std::string status = R"({"action":"status","motor":"5:1"})";
  // The position a status request answers, or -1 (the answer printed).
  const auto position = [&](SocketClient& c) {
    const Json answer = c.Ask(status);
    const Json view = answer.is_object() ? answer.value("status", Json()) : Json();
    EXPECT_TRUE(view.is_object()) << answer.dump();
    return view.is_object() ? view.value("position", -1) : -1;
  };
  SocketClient talker(socket), dribbler(socket);
  EXPECT_EQ(position(talker), 30);
  EXPECT_EQ(position(dribbler), 30);
  ASSERT_TRUE(dribbler.Send(R"({"action":"sta)"));  // and no more
  std::vector<std::unique_ptr<SocketClient>> silent;
  for (size_t i = 2; i < 64; ++i) silent.push_back(std::make_unique<SocketClient>(socket));
  SocketClient extra(socket);
  const Json refused = Json::parse(extra.Line(), nullptr, false);
  EXPECT_EQ(refused.value("error", ""), "too many clients; try again later");
  EXPECT_EQ(extra.Line(), "<closed>");
  // Five go: five others are served at once.
  silent.resize(silent.size() - 5);
  for (int i = 0; i < 5; ++i) {
    SocketClient next(socket);
    EXPECT_EQ(position(next), 30) << i;
  }
  // 10 s on: the silent ones and the dribbler are gone, the talker is still served.
  for (auto& c : silent) EXPECT_EQ(c->Line(12000), "<closed>");
  EXPECT_EQ(dribbler.Line(2000), "<closed>");
  EXPECT_EQ(position(talker), 30);
}

// The living room (5:1 at 30 %, limit points 1 and 2) and the inverted terrace (12:9 at 70 %),
// configured for every face: the socket, the page and the broker.
constexpr char kAllFaces[] = R"(http:
  listen: 127.0.0.1:0
motors:
  - {name: living_room, id: 5, channels: [1]}
  - {name: terrace, id: 12, channels: [9], invert: true}
)";

// A motor's JSON object through the socket's status, `ravlo status --json`, the page's API and
// the MQTT attributes: the same fields under the same names with the same values; each face's
// own fields where it has them.
TEST_F(ControlSocketTest, EveryFaceWritesAMotorWithTheSameFieldsAndValues) {
  Broker broker(dir);
  ASSERT_TRUE(broker.Start());
  StartSim({"--motor", "5:1@30", "--limits", "5:1=25,60", "--motor", "12:9@70"});
  Subscriber attributes(broker.port(), "ravlo/hall/+/attributes");
  BridgeProcess& bridge =
      StartBridge("broker: mqtt://127.0.0.1:" + std::to_string(broker.port()) + "\n" + kAllFaces);
  const int page = PagePort(bridge);
  ASSERT_GT(page, 0) << bridge.Err();
  SocketClient c(socket);

  const std::vector<std::string> view = {"id",           "channels", "position", "position_valid",
                                         "limit_points", "moving",   "replying"};
  const auto keys = [](const Json& j) {
    std::vector<std::string> k;
    for (const auto& [key, value] : j.items()) k.push_back(key);
    std::sort(k.begin(), k.end());
    return k;
  };
  const auto with = [&](std::vector<std::string> extra) {
    extra.insert(extra.end(), view.begin(), view.end());
    std::sort(extra.begin(), extra.end());
    return extra;
  };
  struct Motor {
    std::string name, address, id, channel;
    int position;
  };
  for (const Motor& m :
       {Motor{"living_room", "5:1", "5", "1", 30}, Motor{"terrace", "12:9", "12", "9", 70}}) {
    SCOPED_TRACE(m.name);
    const std::string topic = "ravlo/hall/" + m.name + "/attributes";
    const auto published = attributes.WaitFor([&](const Message& msg) {
      return msg.topic == topic &&
             Json::parse(msg.payload, nullptr, false).value("replying", false);
    });
    ASSERT_TRUE(published) << bridge.Err();
    const Json mqtt = Json::parse(published->payload);
    const Json status = c.Ask(R"({"action":"status","motor":")" + m.name + "\"}")["status"];
    const Result cli =
        Ravlo({"status", "--port", "COM5", "--id", m.id, "--channel", m.channel, "--json"});
    ASSERT_EQ(cli.code, 0) << cli.err;
    const Json printed = Json::parse(cli.out);
    httplib::Client client("127.0.0.1", page);
    client.set_read_timeout(10);
    const auto list = client.Get("/api/motors");
    ASSERT_TRUE(list);
    const Json all = Json::parse(list->body);
    Json listed;
    for (const Json& j : all["motors"])
      if (j["name"] == m.name) listed = j;

    EXPECT_EQ(keys(status), with({})) << status;
    EXPECT_EQ(keys(printed), with({})) << printed;
    EXPECT_EQ(keys(listed), with({"name", "state", "reason"})) << listed;
    EXPECT_EQ(keys(mqtt), with({"last_seen"})) << mqtt;
    for (const std::string& field : view) {
      SCOPED_TRACE(field);
      EXPECT_EQ(printed[field], status[field]);
      EXPECT_EQ(listed[field], status[field]);
      EXPECT_EQ(mqtt[field], status[field]);
    }
    EXPECT_EQ(status["position"], m.position);  // the motor's own percent, inverted or not
    EXPECT_EQ(status["replying"], true);
    EXPECT_EQ(listed["reason"], nullptr);
    EXPECT_TRUE(mqtt["last_seen"].is_string());
  }
}

// An inverted motor: a command by its name goes out swapped (close is Up), one by its address
// as it is; either way its state word on MQTT and the page is in the user's sense (the frame's
// Down opens it), and its position is its own on every face.
TEST_F(ControlSocketTest, AnInvertedMotorGetsTheSwappedFrameAndReportsInTheUsersSense) {
  Broker broker(dir);
  ASSERT_TRUE(broker.Start());
  StartSim({"--motor", "5:1@30", "--motor", "12:9@70"});
  Subscriber states(broker.port(), "ravlo/hall/terrace/#");
  BridgeProcess& bridge =
      StartBridge("broker: mqtt://127.0.0.1:" + std::to_string(broker.port()) + "\n" + kAllFaces);
  const int page = PagePort(bridge);
  ASSERT_GT(page, 0) << bridge.Err();
  ASSERT_TRUE(states.WaitFor("ravlo/hall/terrace/state", "stopped")) << bridge.Err();
  SocketClient c(socket);
  httplib::Client client("127.0.0.1", page);
  client.set_read_timeout(10);
  const auto listed = [&] {
    const auto list = client.Get("/api/motors");
    return list ? Json::parse(list->body)["motors"][1] : Json();
  };
  // The page's state words from the one it shows as the command goes until the terrace stands
  // at the end; the MQTT ones since from.
  const auto pageWords = [&](const std::string& end) {
    std::vector<std::string> words;
    for (int64_t until = Ms() + 15000; Ms() < until;) {
      const Json t = listed();
      if (t.is_object() && (words.empty() || words.back() != t["state"]))
        words.push_back(t["state"]);
      if (words.size() > 1 && words.back() == end) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return words;
  };
  const auto mqttWords = [&](size_t from) {
    std::vector<std::string> words;
    const std::vector<Message> all = states.Messages();
    for (size_t i = from; i < all.size(); ++i)
      if (all[i].topic == "ravlo/hall/terrace/state") words.push_back(all[i].payload);
    return words;
  };
  struct Step {
    std::string motor, action, frame;
    std::string moving, end;  // the state word on the way and at the end
    int position;
  };
  for (const Step& step :
       {Step{"terrace", "close", "receiver 12, channels 9: Up", "closing", "closed", 0},
        Step{"12:9", "down", "receiver 12, channels 9: Down", "opening", "open", 100}}) {
    SCOPED_TRACE(step.motor + " " + step.action);
    const size_t from = states.Messages().size();
    const std::string before = listed()["state"];
    ASSERT_EQ(c.Ask(R"({"action":")" + step.action + R"(","motor":")" + step.motor + "\"}"),
              Json::parse(R"({"queued":true})"));
    std::vector<std::string> onPage = pageWords(step.end);
    if (!onPage.empty() && onPage.front() == before) onPage.erase(onPage.begin());
    EXPECT_TRUE(states.WaitFor("ravlo/hall/terrace/state", step.end)) << bridge.Err();
    EXPECT_EQ(sim->Heard(step.frame), 1) << sim->Log();
    const std::vector<std::string> onMqtt = mqttWords(from);
    EXPECT_EQ(onMqtt, (std::vector<std::string>{step.moving, step.end}));
    EXPECT_EQ(onPage, (std::vector<std::string>{step.moving, step.end}));
    const Json status = c.Ask(R"({"action":"status","motor":"12:9"})")["status"];
    EXPECT_EQ(status["position"], step.position);
    EXPECT_EQ(listed()["position"], step.position);
    EXPECT_EQ(Retained(broker.port(), "ravlo/hall/terrace/position"),
              std::to_string(step.position));
  }
}

// A command's value is read alike by the page's API and the socket: the same refusal, naming
// the same field, for the same value, and nothing on the line.
TEST_F(ControlSocketTest, ThePageReadsACommandsValueAsTheSocketDoes) {
  StartSim();
  BridgeProcess& bridge = StartBridge(kAllFaces);
  const int page = PagePort(bridge);
  ASSERT_GT(page, 0) << bridge.Err();
  SocketClient c(socket);
  httplib::Client client("127.0.0.1", page);
  client.set_read_timeout(10);
  struct Case {
    std::string action, value, error;
  };
  const Case cases[] = {
      {"position", R"("40")", "a whole number"},     {"position", "40.5", "a whole number"},
      {"position", "null", "a whole number"},        {"position", "true", "a whole number"},
      {"position", "101", "a position is 0 to 100"}, {"position", "-1", "a position is 0 to 100"},
      {"limit", R"("2")", "a whole number"},         {"limit", "5", "limit points are 1 to 4"},
      {"open", R"("x")", "a whole number"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.action + " " + k.value);
    const std::string fields = R"("action":")" + k.action + R"(","value":)" + k.value;
    const Json socketAnswer = c.Ask(R"({"motor":"living_room",)" + fields + "}");
    const auto pageAnswer =
        client.Post("/api/motors/living_room/command", "{" + fields + "}", "application/json");
    ASSERT_TRUE(pageAnswer);
    EXPECT_EQ(pageAnswer->status, 400);
    const Json pageError = Json::parse(pageAnswer->body, nullptr, false);
    EXPECT_EQ(socketAnswer, Json({{"error", k.error}, {"field", "value"}}));
    EXPECT_EQ(pageError, socketAnswer);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(sim->Commands(), std::vector<std::string>{});
}

// A Matter bridge on the socket tells how it is paired; the page shows its codes (and the QR
// code as a picture) while it is not paired, says it is paired once it is, and shows nothing
// once that client has gone. Bad codes are refused by field and change nothing.
TEST_F(ControlSocketTest, AMatterBridgesPairingIsOnThePageWhileItIsConnected) {
  StartSim();
  BridgeProcess& bridge = StartBridge(kAllFaces);
  const int page = PagePort(bridge);
  ASSERT_GT(page, 0) << bridge.Err();
  httplib::Client client("127.0.0.1", page);
  client.set_read_timeout(10);
  const auto matter = [&] {
    const auto r = client.Get("/api/motors");
    return r ? Json::parse(r->body, nullptr, false).value("matter", Json("no answer")) : Json();
  };
  const auto qr = [&] {
    const auto r = client.Get("/api/matter/qr.svg");
    return r ? std::pair{r->status, r->body} : std::pair{0, std::string()};
  };
  EXPECT_EQ(matter(), Json());
  EXPECT_EQ(qr().first, 404);

  auto bridgeClient = std::make_unique<SocketClient>(socket);
  const std::string codes = R"("manual":"34970112332","qr":"MT:Y.K9042C00KA0648G00")";
  struct Bad {
    std::string fields, field;
  };
  const Bad bad[] = {
      {R"("manual":"3497011233","qr":"MT:Y.K9042C00KA0648G00")", "manual"},
      {R"("manual":"3497011233x","qr":"MT:Y.K9042C00KA0648G00")", "manual"},
      {R"("manual":34970112332,"qr":"MT:Y.K9042C00KA0648G00")", "manual"},
      {R"("manual":"34970112332","qr":"Y.K9042C00KA0648G00")", "qr"},
      {R"("manual":"34970112332","qr":"MT:<script>")", "qr"},
      {R"("manual":"34970112332","qr":"MT:)" + std::string(300, 'A') + "\"", "qr"},
      {codes + R"(,"paired":"no")", "paired"},
      {codes + R"(,"paired":false,"fabrics":-1)", "fabrics"},
      {codes + R"(,"paired":false,"fabrics":1.5)", "fabrics"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.fields);
    const std::string fields = b.fields.find("paired") == std::string::npos
                                   ? b.fields + R"(,"paired":false,"fabrics":0)"
                                   : b.fields;
    const Json answer = bridgeClient->Ask(R"({"action":"pairing",)" + fields + "}");
    EXPECT_EQ(answer.value("field", ""), b.field) << answer;
  }
  EXPECT_EQ(matter(), Json());

  EXPECT_EQ(
      bridgeClient->Ask(R"({"action":"pairing",)" + codes + R"(,"paired":false,"fabrics":0})"),
      Json({{"noted", true}}));
  EXPECT_EQ(matter(), Json({{"paired", false},
                            {"fabrics", 0},
                            {"manual", "34970112332"},
                            {"qr", "MT:Y.K9042C00KA0648G00"}}));
  const auto [status, svg] = qr();
  EXPECT_EQ(status, 200);
  EXPECT_EQ(svg.rfind("<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 33 33\"", 0), 0u)
      << svg;  // version 2: 25 modules and the quiet zone

  EXPECT_EQ(bridgeClient->Ask(R"({"action":"pairing",)" + codes + R"(,"paired":true,"fabrics":2})"),
            Json({{"noted", true}}));
  EXPECT_EQ(matter(), Json({{"paired", true}, {"fabrics", 2}}));
  EXPECT_EQ(qr().first, 404);

  bridgeClient.reset();
  for (int64_t end = Ms() + 5000; Ms() < end && !matter().is_null();)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(matter(), Json());
  EXPECT_EQ(sim->Commands(), std::vector<std::string>{});
}

}  // namespace
}  // namespace ravlo::testing
