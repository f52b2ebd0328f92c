// The built ravlo on network ports: against the built simulator listening on loopback, by
// URL and by port table name; the errors of ports that cannot be reached; and through a real
// ser2net (its own config file, started and stopped by process id) in front of the
// simulator's pseudo-terminal.
#include <arpa/inet.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/network/loopback.h"
#include "tests/support/process/child_process.h"

namespace ravlo::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::vector<std::string> kMotors = {"--motor",  "5:1@40", "--limits", "5:1=25,60",
                                          "--travel", "2",      "--plain"};
const std::string kStatusLine = "receiver 5, channel 1: 40 %, limit points 1 2, standing\n";

class RavloOnNetwork : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/ravlo-net-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    work = pattern;
    table = work + "/ports";
    fs::create_directory(table);
    ::setenv("RAVLO_PORTS_DIR", table.c_str(), 1);
    ::setenv("RAVLO_RUNTIME_DIR", (work + "/run").c_str(), 1);
  }
  void TearDown() override {
    if (ser2net) {
      ser2net->Signal(SIGTERM);
      ser2net->Wait(5000);
    }
    sim.reset();
    ::unsetenv("RAVLO_PORTS_DIR");
    ::unsetenv("RAVLO_RUNTIME_DIR");
    std::error_code ec;
    fs::remove_all(work, ec);
  }
  // The simulator; with listen, on a TCP port. Returns the first line's second word: the URL,
  // or the COM name of the pseudo-terminal.
  std::string StartSim(bool listen, const std::string& name) {
    std::vector<std::string> args = kMotors;
    args.insert(args.end(), {"--name", name});
    if (listen) args.insert(args.end(), {"--listen", "127.0.0.1:0"});
    sim = std::make_unique<ChildProcess>(RAVLO_SIM_PROGRAM, args);
    EXPECT_TRUE(sim->WaitForOutput("\n", 5000)) << sim->Err();
    std::istringstream first(sim->Out().substr(0, sim->Out().find('\n')));
    std::string word, what;
    first >> word >> what >> device;
    EXPECT_EQ(word, "port");
    return what;
  }
  static Result Ravlo(const std::vector<std::string>& args, int timeoutMs = 20000) {
    return RunProgram(RAVLO_PROGRAM, args, timeoutMs);
  }
  // Frames heard with these words, second copies ("... (again)") included: the count once it
  // reaches `expected`, or after a few seconds of the simulator's log, whatever it is then.
  int Heard(const std::string& words, int expected = 2) {
    return CountOutputLines(
        *sim, [&](const std::string& line) { return line.find(words) != std::string::npos; },
        expected);
  }

  std::string work, table, device;
  std::unique_ptr<ChildProcess> sim;
  std::unique_ptr<ChildProcess> ser2net;
};

TEST_F(RavloOnNetwork, ListsAndDrivesTheListeningSimulatorByUrlAndByName) {
  const std::string url = StartSim(true, "COM7");
  ASSERT_EQ(url.rfind("tcp://127.0.0.1:", 0), 0u) << url;
  ASSERT_EQ(fs::read_symlink(table + "/COM7").string(), url);

  Result r = Ravlo({"ports"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("COM7    " + url + "\n"), std::string::npos) << r.out;

  // localhost is a name: it is looked up on a lookup thread, which ravlo joins before it ends.
  const std::string byName = "tcp://localhost:" + url.substr(url.rfind(':') + 1);
  for (const std::string& port : {url, std::string("COM7"), byName}) {
    r = Ravlo({"status", "--port", port, "--id", "5", "--channel", "1"});
    EXPECT_EQ(r.code, 0) << port << ": " << r.err;
    EXPECT_EQ(r.out, kStatusLine) << port;
  }
  r = Ravlo({"down", "--port", url, "--id", "5", "--channel", "1"});
  EXPECT_EQ(r.code, 0) << r.err;
  // Every command goes out on two ticks, as on a local port.
  EXPECT_EQ(Heard("receiver 5, channels 1: Down"), 2) << sim->Out();

  // The simulator removes its URL from the table on its way out.
  sim->Signal(SIGTERM);
  EXPECT_EQ(sim->Wait(5000), 0);
  EXPECT_FALSE(fs::exists(fs::symlink_status(table + "/COM7")));
}

// Ports that cannot be reached: exit code 2, one line naming the port and the reason, soon.
TEST_F(RavloOnNetwork, UnreachablePortsFailWithTheReason) {
  const std::string refused = "tcp://127.0.0.1:" + std::to_string(UnusedLoopbackPort());
  struct Case {
    std::string port;
    std::vector<std::string> reasons;  // any one of them
  };
  const Case cases[] = {
      {refused, {"connection refused"}},
      // No resolver answers in time or it says no: either way within the open's bound.
      {"tcp://nohost.invalid:4001", {"does not resolve", "could not be looked up in time"}},
      {"tcp://127.0.0.1", {"not a network port"}},
      {"tcp://127.0.0.1:70000", {"not a network port"}},
  };
  for (const Case& c : cases) {
    const auto start = Clock::now();
    const Result r = Ravlo({"status", "--port", c.port, "--id", "5", "--channel", "1"});
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    std::printf("[ measured ] ravlo status --port %s: exit %d after %lld ms: %s", c.port.c_str(),
                r.code, static_cast<long long>(ms), r.err.c_str());
    EXPECT_EQ(r.code, 2) << c.port;
    EXPECT_LT(ms, 10000) << c.port;
    EXPECT_EQ(r.err.rfind("ravlo: " + c.port + ": ", 0), 0u) << r.err;
    bool named = false;
    for (const std::string& reason : c.reasons) named |= r.err.find(reason) != std::string::npos;
    EXPECT_TRUE(named) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

// Each frame leaves in one TCP segment (with 7 writes of a byte it took 7): the far end here is
// the test's own listener, which counts the segments with data it received.
TEST_F(RavloOnNetwork, EachFrameLeavesInOneSegment) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
  const std::string url = "tcp://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  ChildProcess ravlo(RAVLO_PROGRAM, {"down", "--port", url, "--id", "5", "--channel", "1"});
  pollfd p{listener, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1) << ravlo.Err();
  const int far = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(listener);
  ASSERT_GE(far, 0);
  std::string bytes;
  for (char chunk[256];;) {
    pollfd q{far, POLLIN, 0};
    if (::poll(&q, 1, 10000) != 1) break;
    const ssize_t n = ::recv(far, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    bytes.append(chunk, size_t(n));
  }
  tcp_info info{};
  socklen_t infoSize = sizeof info;
  ASSERT_EQ(::getsockopt(far, IPPROTO_TCP, TCP_INFO, &info, &infoSize), 0);
  ::close(far);
  EXPECT_EQ(ravlo.Wait(10000), 0) << ravlo.Err();
  // Down to receiver 5, channel 1, on two ticks.
  ASSERT_EQ(bytes.size(), 14u);
  EXPECT_EQ(bytes.substr(0, 7), bytes.substr(7));
  EXPECT_EQ(info.tcpi_data_segs_in, 2u);
}

// A monitor told not to reconnect ends with the port error when its far end goes away
// mid-session, as for an unplugged adapter.
TEST_F(RavloOnNetwork, MonitorEndsWhenTheFarEndCloses) {
  const std::string url = StartSim(true, "COM7");
  ChildProcess monitor(RAVLO_PROGRAM,
                       {"monitor", "--port", url, "--motor", "5:1", "--no-reconnect"});
  ASSERT_TRUE(monitor.WaitForOutput("40 %", 10000)) << monitor.Err();
  sim->Signal(SIGKILL);
  EXPECT_EQ(monitor.Wait(10000), 2);
  EXPECT_NE(monitor.Err().find(url + ": the connection has closed"), std::string::npos)
      << monitor.Err();
}

// By default a monitor opens its network port again when the far end is back, waiting longer
// between tries while the far end takes the connection only to drop it.
TEST_F(RavloOnNetwork, MonitorConnectsAgainWhenTheFarEndIsBack) {
  const std::string url = StartSim(true, "COM7");
  ChildProcess monitor(RAVLO_PROGRAM, {"monitor", "--port", url, "--motor", "5:1", "--stdin"});
  ASSERT_TRUE(monitor.WaitForOutput("40 %", 10000)) << monitor.Err();
  ASSERT_TRUE(sim->WriteStdin("unplug\n"));
  const auto errHas = [&](const std::string& text, int timeoutMs) {
    for (int waited = 0; monitor.Err().find(text) == std::string::npos; waited += 100) {
      if (waited >= timeoutMs) return false;
      monitor.Pump(100);
    }
    return true;
  };
  ASSERT_TRUE(errHas(url + ": the connection has closed; opening it again in 1 s", 10000))
      << monitor.Err();
  // Unplugged, the far end takes each connection and closes it: the wait grows.
  ASSERT_TRUE(errHas("opening it again in 2 s", 15000)) << monitor.Err();
  ASSERT_TRUE(sim->WriteStdin("replug\n"));
  ASSERT_TRUE(errHas(url + ": open again", 30000)) << monitor.Err();
  ASSERT_TRUE(monitor.WriteStdin("5:1 goto 60\n"));
  ASSERT_TRUE(monitor.WaitForOutput("60 %", 30000)) << monitor.Out();
  monitor.Signal(SIGTERM);
  EXPECT_EQ(monitor.Wait(5000), 0) << monitor.Err();
}

// A real ser2net: raw TCP on a loopback port, 2400 8N1, a new user takes over from the old
// one, no banner; in front of the simulator's pseudo-terminal.
TEST_F(RavloOnNetwork, ThroughSer2net) {
  const char* program = "/usr/sbin/ser2net";
  if (::access(program, X_OK) != 0) GTEST_SKIP() << "ser2net is not installed";
  ASSERT_EQ(StartSim(false, "COM5"), "COM5");
  const int port = UnusedLoopbackPort();
  const std::string config = work + "/ser2net.yaml";
  std::ofstream(config) << "connection: &transmitter\n"
                        << "  accepter: tcp,127.0.0.1," << port << "\n"
                        << "  connector: serialdev," << device << ",2400n81,local\n"
                        << "  options:\n"
                        << "    kickolduser: true\n";
  // -n: stays in the foreground as our child; -u: no UUCP lock files; -P: its pid file here.
  ser2net = std::make_unique<ChildProcess>(
      program, std::vector<std::string>{"-n", "-u", "-c", config, "-P", work + "/ser2net.pid"});
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (!LoopbackAccepts(port) && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(LoopbackAccepts(port)) << ser2net->Err();
  const std::string url = "tcp://127.0.0.1:" + std::to_string(port);

  Result r = Ravlo({"status", "--port", url, "--id", "5", "--channel", "1"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, kStatusLine);
  r = Ravlo({"goto", "30", "--port", url, "--id", "5", "--channel", "1", "--wait"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Heard("receiver 5, channels 1: go to 30 %"), 2) << sim->Out();

  // The port table names it like any port.
  ASSERT_EQ(::symlink(url.c_str(), (table + "/COM7").c_str()), 0);
  r = Ravlo({"status", "--port", "COM7", "--id", "5", "--channel", "1", "--json"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("\"position\":30"), std::string::npos) << r.out;

  // kickolduser: a second user ends the first one's connection, which the first sees as
  // its line gone.
  ChildProcess monitor(RAVLO_PROGRAM,
                       {"monitor", "--port", "COM7", "--motor", "5:1", "--no-reconnect"});
  ASSERT_TRUE(monitor.WaitForOutput("30 %", 10000)) << monitor.Err();
  r = Ravlo({"status", "--port", url, "--id", "5", "--channel", "1"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(monitor.Wait(10000), 2);
  EXPECT_NE(monitor.Err().find("the connection has closed"), std::string::npos) << monitor.Err();

  ser2net->Signal(SIGTERM);
  ser2net->Wait(5000);
  ser2net.reset();
  r = Ravlo({"status", "--port", "COM7", "--id", "5", "--channel", "1"});
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("connection refused"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace ravlo::testing
