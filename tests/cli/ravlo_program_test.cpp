// The built ravlo against the built ravlo-sim on a pseudo-terminal, through a port table of
// the test's own. What reached the line is read from the simulator's log of frames heard.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/process/child_process.h"

namespace ravlo::testing {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

// The tests count on these start values: receiver 5 channel 1 stands at 40 with limit points at 25
// and 60, receiver 12 channel 9 has no end limits, and receiver 7 answers on channel 3 but not on
// 4. With a travel of 2 s end to end, 10 % of the way takes 0.2 s, and the timeouts below are
// chosen against that.
const std::vector<std::string> kMotors = {
    "--motor", "5:1@40",  "--limits", "5:1=25,60", "--motor", "12:9@70", "--no-ends",
    "12:9",    "--motor", "7:3@0",    "--travel",  "2",       "--name",  "COM5"};

// Every test gets its own directory, environment and simulator, so motors begin at the positions
// in kMotors and the log of frames begins empty. Within one test both carry over from one run of
// ravlo to the next.
class RavloAgainstSim : public ::testing::Test {
 protected:
  // The order matters: a child gets its environment when it starts, so the variables are set
  // before the simulator is launched.
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/ravlo-cli-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    table = pattern;
    ::setenv("RAVLO_PORTS_DIR", table.c_str(), 1);
    ::setenv("RAVLO_RUNTIME_DIR", (table + "/run").c_str(), 1);
    // A failed ASSERT inside StartSim leaves just that function; as this is the last step of
    // SetUp, gtest then sees the fatal failure and skips the test body.
    StartSim(kMotors);
  }
  void TearDown() override {
    // The simulator is let go before the directory that holds its port table is removed.
    sim.reset();
    ::unsetenv("RAVLO_PORTS_DIR");
    ::unsetenv("RAVLO_RUNTIME_DIR");
    // With an error_code the removal reports a failure instead of throwing out of TearDown; the
    // result is ignored.
    std::error_code ec;
    fs::remove_all(table, ec);
  }
  // Starts the simulator and learns its terminal from the first line it prints, which has three
  // words: "port", the name and the device path. The path goes into `device`, from which the tests
  // build the messages they expect.
  void StartSim(const std::vector<std::string>& args) {
    sim = std::make_unique<ChildProcess>(RAVLO_SIM_PROGRAM, args);
    // Waiting for the newline, not just for some output, ensures that the device path parsed below
    // is complete.
    ASSERT_TRUE(sim->WaitForOutput("\n", 5000)) << sim->Err();
    std::istringstream first(sim->Out().substr(0, sim->Out().find('\n')));
    std::string word, name;
    first >> word >> name >> device;
    ASSERT_EQ(word, "port");
    ASSERT_EQ(name, "COM5");
  }
  // Runs ravlo to its end and returns its exit code and both outputs; programs that must keep
  // running beside the test use ChildProcess directly.
  static Result Ravlo(const std::vector<std::string>& args, int timeoutMs = 20000) {
    return RunProgram(RAVLO_PROGRAM, args, timeoutMs);
  }
  // Lines of the simulator's log that end with the words ("receiver 5, channels 1: Up").
  // The count once it reaches `expected`, or after a few seconds of the log, whatever it is.
  int Heard(const std::string& words, int expected = 1) {
    return CountOutputLines(
        *sim,
        [&](const std::string& line) {
          // Matching up to the end of the line keeps the two copies of a command apart: "channels
          // 1: Up" does not count "channels 1: Up (again)". The size check comes first because the
          // subtraction below would wrap for a line shorter than the words.
          return line.size() >= words.size() &&
                 line.compare(line.size() - words.size(), words.size(), words) == 0;
        },
        expected);
  }
  // Every frame heard, in words, in order (status queries included once per run of them).
  std::vector<std::string> FramesHeard() {
    // Takes in what the simulator has written in the meantime, so that late frames are in the log
    // before it is read.
    sim->Pump(100);
    std::vector<std::string> frames;
    std::istringstream log(sim->Out());
    for (std::string line; std::getline(log, line);) {
      // The search starts at the first non-blank, so padding before the time is not taken for the
      // gap after it. In "  1.25  receiver 5" the time starts at 2, the gap is found at 6 and the
      // words start at 8. A line without such a gap, or an empty one, is skipped.
      const size_t at = line.find("  ", line.find_first_not_of(' '));  // after the time
      if (at == std::string::npos) continue;
      const std::string words = line.substr(line.find_first_not_of(' ', at));
      // Other log lines, such as the echo of a console command, are left out by their first word.
      if (words.rfind("receiver ", 0) == 0 || words.rfind("group", 0) == 0) frames.push_back(words);
    }
    return frames;
  }
  // Parses each line by itself. Json::parse throws on anything that is not JSON, an empty line
  // included, so stray text on stdout fails the test.
  static std::vector<Json> JsonLines(const std::string& out) {
    std::vector<Json> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) lines.push_back(Json::parse(line));
    return lines;
  }

  std::string table;
  // Set by StartSim alone; it keeps the first path even after an unplug and replug.
  std::string device;
  std::unique_ptr<ChildProcess> sim;
};

TEST_F(RavloAgainstSim, PortsListsTheTableWithWhatEachNamePointsAt) {
  Result r = Ravlo({"ports"});
  EXPECT_EQ(r.code, 0);
  // The newline in the searched text pins the end of the path, so that /dev/pts/1 is not found in
  // a line for /dev/pts/12.
  EXPECT_NE(r.out.find("COM5    " + device + "\n"), std::string::npos) << r.out;
  r = Ravlo({"ports", "--json"});
  ASSERT_EQ(r.code, 0);
  const Json list = Json::parse(r.out);
  ASSERT_TRUE(list.is_array());
  // Compares whole objects: the order of the fields does not matter, but an extra field would make
  // the entry differ.
  EXPECT_NE(std::find(list.begin(), list.end(), Json{{"name", "COM5"}, {"device", device}}),
            list.end());
}

TEST_F(RavloAgainstSim, StatusReportsPositionLimitPointsAndMotion) {
  Result r = Ravlo({"status", "--port", "COM5", "--id", "5", "--channel", "1"});
  EXPECT_EQ(r.code, 0) << r.err;
  // The limit points listed are those that are set, not those reached: the motor stands at 40,
  // between its points at 25 and 60.
  EXPECT_EQ(r.out, "receiver 5, channel 1: 40 %, limit points 1 2, standing\n");

  struct Case {
    std::string id, channel;
    Json expected;
  };
  // Receiver 12 starts at 70, yet its position has to be null: without end limits the number must
  // not be shown as if it meant something.
  const Case cases[] = {
      {"5", "1", Json::parse(R"({"id":5,"channels":[1],"position":40,"position_valid":true,
                       "limit_points":[1,2],"moving":false,"replying":true})")},
      {"12", "9",  // no end limits: no valid position
       Json::parse(R"({"id":12,"channels":[9],"position":null,"position_valid":false,
                       "limit_points":[],"moving":false,"replying":true})")},
  };
  for (const Case& c : cases) {
    // The device path works as well as the port table name.
    r = Ravlo({"status", "--port", device, "--id", c.id, "--channel", c.channel, "--json"});
    EXPECT_EQ(r.code, 0) << r.err;
    // Has to be an ASSERT, since the next line indexes the vector.
    ASSERT_EQ(JsonLines(r.out).size(), 1u) << r.out;
    EXPECT_EQ(JsonLines(r.out)[0], c.expected);
  }
}

TEST_F(RavloAgainstSim, EachVerbPutsItsFrameOnTheLineTwice) {
  struct Case {
    std::vector<std::string> args;
    std::string heard;
  };
  const std::vector<std::string> at5 = {"--port", "COM5", "--id", "5", "--channel", "1"};
  // Puts the verb and its own argument before the options. The verb is taken by value, so
  // appending to it leaves the caller's list alone, and at5 can serve several cases.
  auto with = [&](std::vector<std::string> verb, std::vector<std::string> target) {
    verb.insert(verb.end(), target.begin(), target.end());
    return verb;
  };
  const Case cases[] = {
      {with({"down"}, at5), "receiver 5, channels 1: Down"},
      {with({"stop"}, at5), "receiver 5, channels 1: Stop"},
      {with({"up"}, at5), "receiver 5, channels 1: Up"},
      {with({"goto", "30"}, at5), "receiver 5, channels 1: go to 30 %"},
      {with({"limit", "2"}, at5), "receiver 5, channels 1: limit point 2"},
      {with({"up"}, {"--port", "COM5", "--id", "12", "--channel", "9,16"}),
       "receiver 12, channels 9,16: Up"},
      {with({"stop"}, {"--port", "COM5", "--id", "group"}), "group, channels none: Stop"},
      {with({"learn", "--yes"}, {"-p", "COM5", "-i", "9", "-c", "4"}),
       "receiver 9, channels 4: Learn"},
      {with({"delete", "--yes"}, {"-p", "COM5", "-i", "9", "-c", "4"}),
       "receiver 9, channels 4: Delete"},
  };
  // All cases share one simulator and its growing log, so the words of each must be unique; a
  // second case with the same words would find the first one's frames as well and count 2.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.heard);
    const Result r = Ravlo(c.args);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "");
    // The plain line is the first copy of the frame and "(again)" the second. Receiver 9 is not
    // among kMotors, so its cases show that a frame is logged even when no motor is there to act
    // on it.
    EXPECT_EQ(Heard(c.heard), 1);
    EXPECT_EQ(Heard(c.heard + " (again)"), 1);
  }
}

TEST_F(RavloAgainstSim, GotoWaitReturnsOnceThereOrFailsWithTheLastPosition) {
  Result r = Ravlo({"goto", "60", "-p", "COM5", "--id", "5", "-c", "1", "--wait", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  const Json state = JsonLines(r.out).at(0);
  // One percent either way is accepted as having arrived.
  EXPECT_GE(state["position"].get<int>(), 59);
  EXPECT_LE(state["position"].get<int>(), 61);

  // 2 s end to end: 0.8 s is not enough to get from 60 to 0.
  r = Ravlo({"goto", "0", "-p", "COM5", "--id", "5", "-c", "1", "--wait", "--timeout", "0.8"});
  // From 60 to 0 takes 1.2 s at this speed, so after 0.8 s the motor is still on its way and has a
  // last position to report.
  EXPECT_EQ(r.code, 3);
  EXPECT_NE(r.err.find("ravlo: receiver 5, channel 1: not at 0 % after 0.8 s; last position "),
            std::string::npos)
      << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);

  // Two channels are two motors; an unpaired one never answers.
  r = Ravlo({"goto", "50", "-p", "COM5", "--id", "7", "-c", "3,4", "--wait", "--timeout", "3"});
  // Channel 3 needs about 1 s from 0 to 50, well within the 3 s, so the failure is down to channel
  // 4.
  EXPECT_EQ(r.code, 3);
  EXPECT_NE(r.err.find("receiver 7, channel 4: not at 50 % after 3 s; no reply"), std::string::npos)
      << r.err;
  // The channel that did arrive must not be named in the error.
  EXPECT_EQ(r.err.find("channel 3:"), std::string::npos) << r.err;
}

TEST_F(RavloAgainstSim, StatusWatchAndMonitorPrintOneLinePerChange) {
  ChildProcess watch(RAVLO_PROGRAM,
                     {"status", "-p", "COM5", "--id", "5", "-c", "1", "--json", "--watch"});
  ASSERT_TRUE(watch.WaitForOutput("\n", 5000)) << watch.Err();
  // The port is the watcher's: the command goes through the simulator's own console.
  Result busy = Ravlo({"down", "-p", "COM5", "--id", "5", "-c", "1"});
  EXPECT_EQ(busy.code, 2);
  EXPECT_EQ(busy.err, "ravlo: COM5 (" + device + "): busy: another program has the port open\n");
  // The watcher has to be gone before the monitor below starts, or the monitor would find the port
  // busy too.
  watch.Signal(SIGTERM);
  EXPECT_EQ(watch.Wait(5000), 0);

  // The run ends by itself after 4 s; going from 40 to 100 takes 1.2 s, which leaves time for the
  // line that says the motor stands again.
  ChildProcess monitor(RAVLO_PROGRAM, {"monitor", "-p", "COM5", "--motor", "5:1", "--motor", "12:9",
                                       "--json", "--stdin", "--for", "4"});
  ASSERT_TRUE(monitor.WriteStdin("5:1 goto 100\n"));
  EXPECT_EQ(monitor.Wait(10000), 0) << monitor.Err();
  const std::vector<Json> lines = JsonLines(monitor.Out());
  std::vector<int> positions;
  std::vector<Json> motor5;
  for (const Json& j : lines) {
    for (const char* field :
         {"id", "channels", "position", "position_valid", "limit_points", "moving"})
      EXPECT_TRUE(j.contains(field)) << j;
    // Receiver 12 has a null position, on which get<int>() would throw, so it is left out before
    // the number is read.
    if (j["id"] != 5) continue;
    positions.push_back(j["position"].get<int>());
    motor5.push_back(j);
  }
  // Three lines mean at least one between the start and the end, so the movement itself was
  // reported.
  ASSERT_GE(positions.size(), 3u) << monitor.Out();
  EXPECT_EQ(positions.front(), 40);
  EXPECT_EQ(positions.back(), 100);
  EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end()));
  // Whole objects are compared, not positions: two lines in a row may give the same position if,
  // say, "moving" has changed. For the same reason the check above accepts equal neighbours.
  EXPECT_EQ(std::adjacent_find(motor5.begin(), motor5.end()), motor5.end())
      << "a line repeated without a change";
  EXPECT_EQ(lines.back()["moving"], false);
  // Receiver 12 never moves here, so its first state is its only line.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const Json& j) { return j["id"] == 12; }),
            1);
}

TEST_F(RavloAgainstSim, NoReplyEndsWithExitCodeThree) {
  Result r = Ravlo({"status", "-p", "COM5", "--id", "7", "-c", "4"});
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "ravlo: receiver 7, channel 4: no reply to 3 status queries\n");
  ASSERT_TRUE(sim->WriteStdin("fault drop-replies on\n"));
  // The simulator's echo shows that it has taken the fault command; without this wait the query
  // could still be answered. Receiver 5 replies normally, so the exit code 3 comes from the fault.
  ASSERT_TRUE(sim->WaitForOutput("fault drop-replies on", 3000));
  r = Ravlo({"status", "-p", "COM5", "--id", "5", "-c", "1", "--json"});
  EXPECT_EQ(r.code, 3);
}

TEST_F(RavloAgainstSim, BadInputIsOneLineNamingTheThingAndNothingReachesTheLine) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  // Code 1 is a usage error and code 2 a port error. The texts are beginnings of the expected
  // message; for --bogus anything after "ravlo: " will do.
  const Case cases[] = {
      {{"frob"}, 1, "ravlo: frob: no such verb"},
      {{"up", "-p", "COM5", "--id", "100", "-c", "1"},
       1,
       "ravlo: --id 100: receiver ID 100 is out of range 1 to 99"},
      {{"up", "-p", "COM5", "--id", "5", "-c", "17"},
       1,
       "ravlo: --channel 17: channel 17 is out of range 1 to 16"},
      {{"up", "-p", "COM5", "--id", "5"}, 1, "ravlo: --channel is required"},
      {{"goto", "101", "-p", "COM5", "--id", "5", "-c", "1"},
       1,
       "ravlo: goto 101: a position is 0 to 100"},
      {{"limit", "5", "-p", "COM5", "--id", "5", "-c", "1"},
       1,
       "ravlo: limit 5: limit points are 1 to 4"},
      {{"learn", "-p", "COM5", "--id", "5", "-c", "1"},
       1,
       "ravlo: learn changes the receiver's pairings; add --yes to send it"},
      {{"status", "-p", "COM5", "--id", "group", "-c", "1"},
       1,
       "ravlo: --id group: the group gives no status"},
      {{"monitor", "-p", "COM5", "--motor", "5"}, 1, "ravlo: --motor 5: a motor is ID:CHANNELS"},
      {{"monitor", "-p", "COM5", "--motor", "5:1,1"},
       1,
       "ravlo: --motor 5:1,1: channel 1 is given twice"},
      {{"up", "-p", "COM5", "--id", "5", "-c", "1", "--bogus"}, 1, "ravlo: "},
      {{"up", "-p", "COM9", "--id", "5", "-c", "1"},
       2,
       "ravlo: COM9: no such port in the port table"},
      {{"up", "-p", "/dev/ravlo-missing", "--id", "5", "-c", "1"},
       2,
       "ravlo: /dev/ravlo-missing: no such device"},
      {{"up", "-p", "/etc/hostname", "--id", "5", "-c", "1"},
       2,
       "ravlo: /etc/hostname: not a terminal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    const Result r = Ravlo(c.args);
    EXPECT_EQ(r.code, c.code);
    // rfind with position 0 tests just the start of the string, so this is a "starts with" check.
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
  // Checked once after all the cases; status queries count as frames too, so not even one of those
  // may have been sent.
  EXPECT_EQ(FramesHeard(), std::vector<std::string>{});
}

TEST_F(RavloAgainstSim, HelpAndVersion) {
  Result r = Ravlo({"--version"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out.rfind("ravlo ", 0), 0u);
  for (const char* verb :
       {"ports", "status", "up", "down", "stop", "goto", "limit", "learn", "delete", "monitor"}) {
    SCOPED_TRACE(verb);
    r = Ravlo({verb, "--help"});
    EXPECT_EQ(r.code, 0);
    EXPECT_NE(r.out.find("Exit codes: 0 done, 1 usage error, 2 port error"), std::string::npos);
  }
  // Asking for help must not touch the line, even for verbs that would otherwise move a motor.
  EXPECT_TRUE(FramesHeard().empty());
}

TEST_F(RavloAgainstSim, AVanishedPortEndsTheProgramWithAPortError) {
  ChildProcess monitor(RAVLO_PROGRAM,
                       {"monitor", "-p", "COM5", "--motor", "5:1", "--no-reconnect"});
  // The first line of output shows that the port is open; unplugging earlier would test a failure
  // to open instead of a loss.
  ASSERT_TRUE(monitor.WaitForOutput("\n", 5000)) << monitor.Err();
  ASSERT_TRUE(sim->WriteStdin("unplug\n"));
  EXPECT_EQ(monitor.Wait(5000), 2);
  // The whole of stderr is compared, so a word about opening the port again would fail here.
  EXPECT_EQ(monitor.Err(), "ravlo: COM5 (" + device + "): the device has gone\n");
}

// Waits (bounded) until the child's stderr holds text.
bool WaitForErr(ChildProcess& child, const std::string& text, int timeoutMs) {
  // Looks before it waits, so text already there succeeds at once, whatever the timeout. Time is
  // counted in steps of 100 ms: a timeout of 250 gives up after three. All of stderr so far is
  // searched, so a message from an earlier outage of the same child would match as well.
  for (int waited = 0; child.Err().find(text) == std::string::npos; waited += 100) {
    if (waited >= timeoutMs) return false;
    child.Pump(100);
  }
  return true;
}

// The verbs that run until stopped open the port again when it comes back, under its name,
// with the motors still watched; the one-shot verbs do not wait for it.
// A port that is no port, named by path or through the port table: one line that says so,
// exit code 2; a missing one is told apart. No ports at all: a word on stderr, nothing on
// stdout.
TEST_F(RavloAgainstSim, PortsThatAreNoPortsSaySo) {
  const std::string notOffered =
      ": not offered as a port: the system console, or neither a serial line nor a "
      "pseudo-terminal\n";
  const std::string entryNotOffered =
      ": not offered as a port: the port table entry leads to the system console, or to "
      "neither a serial line nor a pseudo-terminal\n";
  // The temporary stream is closed at the end of the statement, so the file is complete before any
  // case uses it.
  std::ofstream(table + "/file") << "not a device\n";
  struct Case {
    std::string port, link, err;
  };
  // An empty link means that the port is given as a path; otherwise an entry of that name leading
  // to the link is made in the table first. COM4 leads to a file that does not exist, so it must
  // be reported as missing and not as something that is no port.
  const std::vector<Case> cases = {
      {"/dev/null", "", "ravlo: /dev/null" + notOffered},
      {"/dev/zero", "", "ravlo: /dev/zero" + notOffered},
      {"/dev/tty", "", "ravlo: /dev/tty" + notOffered},
      {"/dev/ptmx", "", "ravlo: /dev/ptmx" + notOffered},
      {"COM1", "/dev/null", "ravlo: COM1 (/dev/null)" + entryNotOffered},
      {"COM2", "/dev/ptmx", "ravlo: COM2 (/dev/ptmx)" + entryNotOffered},
      {"COM3", table + "/file", "ravlo: COM3 (" + table + "/file)" + entryNotOffered},
      {"COM4", table + "/unplugged",
       "ravlo: COM4: no such port in the port table (" + table + "; 'ravlo ports' lists them)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port);
    if (!c.link.empty()) fs::create_symlink(c.link, table + "/" + c.port);
    const Result r = Ravlo({"status", "--direct", "-p", c.port, "-i", "5", "-c", "1"});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_EQ(FramesHeard(), std::vector<std::string>{});
  fs::create_directory(table + "/empty");
  // Going through env changes the table directory for this one run and leaves the setting of the
  // test's own process as it was.
  const Result none =
      RunProgram("/usr/bin/env", {"RAVLO_PORTS_DIR=" + table + "/empty", RAVLO_PROGRAM, "ports"});
  EXPECT_EQ(none.code, 0);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err.rfind("ravlo: no ports: ", 0), 0u) << none.err;
}

// A holder of the line killed with SIGKILL closes nothing and leaves the line marked for
// exclusive use; the simulator clears the mark once no holder is left, so the port is not
// "busy" for ever after.
TEST_F(RavloAgainstSim, ALineWhoseHolderWasKilledOpensAgain) {
  ChildProcess watch(RAVLO_PROGRAM,
                     {"status", "--direct", "-p", "COM5", "-i", "5", "-c", "1", "--watch"});
  ASSERT_TRUE(watch.WaitForOutput("\n", 10000)) << watch.Err();
  const Result busy = Ravlo({"status", "--direct", "-p", "COM5", "-i", "5", "-c", "1"});
  EXPECT_EQ(busy.code, 2);
  EXPECT_NE(busy.err.find("busy"), std::string::npos) << busy.err;
  watch.Signal(SIGKILL);
  // Collects the killed child before the retries; its exit status says nothing of interest here.
  watch.Wait(5000);
  Result again;
  // The mark is cleared some time after the holder's death, not at once, so opening is tried up to
  // 25 times with 200 ms between, about 5 s plus the runs themselves.
  for (int attempt = 0; attempt < 25; ++attempt) {
    again = Ravlo({"status", "--direct", "-p", "COM5", "-i", "5", "-c", "1"});
    if (again.code == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_EQ(again.code, 0) << again.err;
}

TEST_F(RavloAgainstSim, MonitorAndWatchOpenAPortThatCameBackAgain) {
  ChildProcess monitor(RAVLO_PROGRAM, {"monitor", "-p", "COM5", "-m", "5:1", "--json", "--stdin"});
  ASSERT_TRUE(monitor.WaitForOutput("\n", 10000)) << monitor.Err();
  // A port that does not open at the start is an error at once, not something to wait for.
  ChildProcess busy(RAVLO_PROGRAM, {"status", "-p", "COM5", "-i", "12", "-c", "9", "--watch"});
  EXPECT_EQ(busy.Wait(10000), 2) << busy.Err();

  // The message about the loss names the device that was open at the time, whatever path the line
  // has after the replug.
  const std::string oldDevice = device;
  ASSERT_TRUE(sim->WriteStdin("unplug\n"));
  ASSERT_TRUE(WaitForErr(monitor, "the device has gone; opening it again in 1 s", 10000))
      << monitor.Err();
  EXPECT_TRUE(monitor.Running());
  ASSERT_TRUE(sim->WriteStdin("replug\n"));
  ASSERT_TRUE(WaitForErr(monitor, ": open again", 20000)) << monitor.Err();
  EXPECT_NE(monitor.Err().find("ravlo: COM5 (" + oldDevice + "): the device has gone"),
            std::string::npos)
      << monitor.Err();

  // Still watching, and commands reach the motor on the new line.
  const size_t before = monitor.Out().size();
  ASSERT_TRUE(monitor.WriteStdin("5:1 goto 100\n"));
  // The motor stood at 40 until now, so position 100 can only come from the command just written,
  // which shows both directions working on the reopened line.
  ASSERT_TRUE(monitor.WaitForOutput("\"position\":100", 30000)) << monitor.Out().substr(before);
  monitor.Signal(SIGTERM);
  EXPECT_EQ(monitor.Wait(5000), 0) << monitor.Err();

  // status --watch does the same.
  ChildProcess again(RAVLO_PROGRAM, {"status", "-p", "COM5", "-i", "5", "-c", "1", "--watch"});
  // This child can open the port because the monitor has ended. As it is a new process with an
  // empty stderr, the waits below cannot match the monitor's messages.
  ASSERT_TRUE(again.WaitForOutput("\n", 10000)) << again.Err();
  ASSERT_TRUE(sim->WriteStdin("unplug\n"));
  ASSERT_TRUE(WaitForErr(again, "opening it again", 10000)) << again.Err();
  ASSERT_TRUE(sim->WriteStdin("replug\n"));
  ASSERT_TRUE(WaitForErr(again, ": open again", 20000)) << again.Err();
  again.Signal(SIGTERM);
  EXPECT_EQ(again.Wait(5000), 0) << again.Err();
}

// VmHWM of a running process in kB.
long PeakMemoryKb(pid_t pid) {
  // VmHWM is the peak resident size, so a short-lived pile of commands shows even if it was freed
  // before this is read.
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  // Also the answer when the process has already ended, so callers must ask while it still runs.
  return -1;
}

TEST_F(RavloAgainstSim, ABurstOfCommandsKeepsOnePendingPerMotorAndSendsTheLast) {
  // Returns the monitor's peak memory after a burst of `count` commands for two motors.
  auto burst = [&](int count) {
    ChildProcess monitor(RAVLO_PROGRAM,
                         {"monitor", "-p", "COM5", "-m", "5:1", "-m", "12:9", "--stdin"});
    std::string lines;
    // Each round writes two commands, so a count of 1000 gives 2,000 lines. The last round has an
    // odd index and so ends with Down.
    for (int i = 0; i < count; ++i) {
      lines += "5:1 goto " + std::to_string(i % 101) + "\n";
      lines += std::string("12:9 ") + (i % 2 ? "down" : "up") + "\n";
    }
    EXPECT_TRUE(monitor.WriteStdin(lines));
    // The end of its input does not end the monitor: it is still read and signalled below.
    monitor.CloseStdin();
    // Long enough for everything to be sent: a few ticks.
    for (int t = 0; t < 20; ++t) monitor.Pump(100);
    // Read before the signal, since the entry in /proc loses its memory figures once the process
    // exits.
    const long peak = PeakMemoryKb(monitor.pid());
    monitor.Signal(SIGTERM);
    EXPECT_EQ(monitor.Wait(5000), 0) << monitor.Err();
    return peak;
  };
  const long small = burst(1000);
  // Taken before the large burst, so that the count and the last commands belong to the first
  // 2,000 lines alone.
  const std::vector<std::string> frames = FramesHeard();
  std::vector<std::string> commands;
  for (const std::string& f : frames)
    if (f.find("status query") == std::string::npos) commands.push_back(f);
  // Each motor's command goes out at most a few times over, and the last asked for is the
  // last sent: goto 999 % 101 = 90, and Down for receiver 12.
  EXPECT_LE(commands.size(), 8u) << ::testing::PrintToString(commands);
  // Keeps overwriting, so the latest match remains; with no match it returns an empty string,
  // which fails the comparison. The comma in the prefix keeps receiver 5 apart from a number that
  // merely begins with 5.
  auto last = [&](const std::string& prefix) {
    std::string found;
    for (const std::string& c : commands)
      if (c.rfind(prefix, 0) == 0) found = c;
    return found;
  };
  EXPECT_EQ(last("receiver 5,"), "receiver 5, channels 1: go to 90 % (again)");
  EXPECT_EQ(last("receiver 12,"), "receiver 12, channels 9: Down (again)");

  // Fifty times as many commands may raise the peak by less than 1 MB, which holds if a newer
  // command replaces the pending one instead of queueing behind it.
  const long large = burst(50000);
  // Rules out the -1 for a figure that could not be read, which would make the difference
  // meaningless.
  ASSERT_GT(small, 0);
  EXPECT_LT(large - small, 1024) << "peak memory " << small << " kB after 2,000 commands, " << large
                                 << " kB after 100,000";
}

}  // namespace
}  // namespace ravlo::testing
