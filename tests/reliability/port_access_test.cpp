// Ports the panel must not take: one another process holds, port table entries that stand
// for no terminal at all, and stale entries that lead to somebody else's terminal.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "serial/port_discovery.h"
#include "tests/reliability/sim_rig.h"

namespace ravlo::testing {
namespace {

constexpr const char* kOpenError = "Error opening serial port.";

// Reads one byte from fd within timeoutMs; 0 when none came.
char ReadByte(int fd, int timeoutMs) {
  pollfd pfd{fd, POLLIN, 0};
  char c = 0;
  if (::poll(&pfd, 1, timeoutMs) <= 0 || ::read(fd, &c, 1) != 1) return 0;
  return c;
}

// A child process that opens the port like a serial program does (exclusive, locked, 9600
// bit/s), says 'r', then for every 'q' it is sent writes a status query for receiver 5,
// channel 1 and answers 'y' when a valid 11-byte reply came back, 'n' otherwise.
class PortHolder {
 public:
  explicit PortHolder(const std::string& device) {
    int toChild[2], fromChild[2];
    if (::pipe(toChild) != 0 || ::pipe(fromChild) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(toChild[1]);
      ::close(fromChild[0]);
      Serve(device, toChild[0], fromChild[1]);
      ::_exit(0);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    in_ = fromChild[0];
    out_ = toChild[1];
  }
  ~PortHolder() {
    if (out_ >= 0) ::close(out_);  // end of file: the child closes the port and leaves
    if (in_ >= 0) ::close(in_);
    if (pid_ > 0) {
      int status = 0;
      for (int i = 0; i < 200 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) ::usleep(10'000);
      if (::waitpid(pid_, &status, WNOHANG) == 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
      }
    }
  }
  bool Ready() { return pid_ > 0 && ReadByte(in_, 5000) == 'r'; }
  void Ask() { (void)!::write(out_, "q", 1); }
  int in() const { return in_; }

 private:
  static void Serve(const std::string& device, int commands, int answers) {
    const int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::ioctl(fd, TIOCEXCL) != 0) return;
    termios t{};
    ::tcgetattr(fd, &t);
    ::cfmakeraw(&t);
    ::cfsetspeed(&t, B9600);
    ::tcsetattr(fd, TCSANOW, &t);
    (void)!::write(answers, "r", 1);
    while (ReadByte(commands, 10'000) == 'q') {
      const TCommandFrame query = MakeFrame(5, 0x0001, kCmdStatusQuery, 0);
      (void)!::write(fd, query.data(), kFrameSize);
      std::vector<uint8_t> got;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (got.size() < 11 && std::chrono::steady_clock::now() < deadline) {
        pollfd pfd{fd, POLLIN, 0};
        uint8_t buffer[32];
        if (::poll(&pfd, 1, 50) > 0) {
          const ssize_t r = ::read(fd, buffer, sizeof buffer);
          if (r > 0) got.insert(got.end(), buffer, buffer + r);
        }
      }
      const bool good = got.size() == 11 && IsValidReply(got.data());
      (void)!::write(answers, good ? "y" : "n", 1);
    }
    ::close(fd);
  }
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
};

// The holder asks once; the simulator, stepped here, answers. The holder's verdict.
char HolderRoundTrip(SimRig& rig, PortHolder& holder) {
  holder.Ask();
  const uint64_t goal = rig.simulator->framesHeard() + 1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (rig.simulator->framesHeard() < goal && std::chrono::steady_clock::now() < deadline)
    rig.simulator->receive(50);
  rig.simulator->advance(10);
  return ReadByte(holder.in(), 5000);
}

speed_t SlaveSpeed(const std::string& device) {
  const int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);  // root passes TIOCEXCL
  termios t{};
  if (fd >= 0) ::tcgetattr(fd, &t);
  if (fd >= 0) ::close(fd);
  return ::cfgetospeed(&t);
}

TEST(BusyPort, ChoosingAPortAnotherProcessHoldsReportsTheOpenErrorAndLeavesTheHolderAlone) {
  sim::SimConfig config;
  config.motors = {PairedMotor(5, 1, 40)};
  SimRig rig(config);
  ASSERT_TRUE(rig.published);
  PortHolder holder(rig.simulator->slavePath());
  ASSERT_TRUE(holder.Ready());
  ASSERT_EQ(HolderRoundTrip(rig, holder), 'y');

  const int changesBefore = rig.controls.changes;
  rig.ChoosePort("COM5");
  const int listChanges = 2;  // the port list's items and selection, set by ChoosePort
  EXPECT_EQ(rig.controls.errorReports, std::vector<std::string>{kOpenError});
  EXPECT_TRUE(rig.controls.messages.empty());
  EXPECT_TRUE(rig.dialogs.empty());
  EXPECT_EQ(rig.controls.changes, changesBefore + listChanges);
  EXPECT_FALSE(rig.comm.PortOpen());
  EXPECT_FALSE(rig.state.PortReady);

  // Ticks and polls go on without touching the line; the holder's settings and traffic
  // are as they were.
  rig.clock.advance(3000);
  EXPECT_EQ(rig.simulator->framesHeard(), 1u);
  EXPECT_EQ(SlaveSpeed(rig.simulator->slavePath()), speed_t(B9600));
  EXPECT_EQ(HolderRoundTrip(rig, holder), 'y');
  EXPECT_EQ(rig.controls.errorReports.size(), 1u);
}

// Every entry names something that is not a terminal; each is refused before anything is
// written, and the thing it names is left exactly as it was.
TEST(HostilePortTable, EntriesForAFileADirectoryAFifoANonTerminalDeviceOrNothingAreRefused) {
  namespace fs = std::filesystem;
  ScopedPortTable table;
  SetKernelTree({"/nonexistent-sysfs", "/nonexistent-proc", "/nonexistent-dev"});
  const fs::path scratch =
      fs::path(table.directory()).parent_path() / ("hostile-" + std::to_string(::getpid()));
  fs::create_directories(scratch);
  const fs::path file = scratch / "plain-file", dir = scratch / "a-directory",
                 fifo = scratch / "a-fifo", missing = scratch / "not-there";
  std::ofstream(file, std::ios::binary) << "precious";
  fs::create_directory(dir);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A reader on the FIFO sees anything written to it.
  const int fifoReader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(fifoReader, 0);
  const auto fileTime = fs::last_write_time(file);

  struct Case {
    const char* name;
    std::string target;
  };
  const std::vector<Case> cases = {{"COM1", file.string()}, {"COM2", dir.string()},
                                   {"COM3", fifo.string()}, {"COM4", missing.string()},
                                   {"COM6", "/dev/null"},   {"COM7", "COM7"}};
  for (const Case& c : cases) table.link(c.name, c.target);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    FakeControls controls;
    TControllerState state;
    state.SetStartValues();
    std::vector<std::string> dialogs;
    TComm comm{clock, createSystemSerialPlatform(),
               CommHooks{[&](const std::string& t) { dialogs.push_back(t); }, [] {}, {}, {}}};
    PanelContext ctx{state, comm, controls, nullptr};
    FormEvents events{ctx};
    controls.SetItems(ControlId::ComboBox2, {"OFF", c.name});
    controls.SetItemIndex(ControlId::ComboBox2, 1);
    events.ComboBox2Change();
    EXPECT_EQ(controls.errorReports, std::vector<std::string>{kOpenError});
    EXPECT_TRUE(dialogs.empty());
    EXPECT_FALSE(comm.PortOpen());
    EXPECT_FALSE(state.PortReady);
    clock.advance(1000);  // polls and no ticks on a port that never opened
  }
  SetKernelTree({});

  std::ifstream in(file, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "precious");
  EXPECT_EQ(fs::last_write_time(file), fileTime);
  EXPECT_TRUE(fs::is_empty(dir));
  char byte = 0;
  EXPECT_LE(::read(fifoReader, &byte, 1), 0) << "something was written into the FIFO";
  EXPECT_FALSE(fs::exists(missing));
  ::close(fifoReader);
  fs::remove_all(scratch);
}

// The panel alone, choosing names from a port list the way the user does.
struct TablePanel {
  TablePanel() {
    state.SetStartValues();
    SetKernelTree({"/nonexistent-sysfs", "/nonexistent-proc", "/nonexistent-dev"});
  }
  ~TablePanel() { SetKernelTree({}); }
  void Choose(const std::vector<std::string>& list, const std::string& name) {
    controls.SetItems(ControlId::ComboBox2, list);
    for (size_t i = 0; i < list.size(); ++i)
      if (list[i] == name) controls.SetItemIndex(ControlId::ComboBox2, int(i));
    events.ComboBox2Change();
  }

  ScopedPortTable table;
  ManualClock clock;
  FakeControls controls;
  TControllerState state;
  std::vector<std::string> dialogs;
  TComm comm{clock, createSystemSerialPlatform(),
             CommHooks{[this](const std::string& t) { dialogs.push_back(t); }, [] {}, {}, {}}};
  PanelContext ctx{state, comm, controls, nullptr};
  FormEvents events{ctx};
};

// A simulator killed without cleaning up leaves its link, and its pty number goes to whoever
// asks next. The list the user took while the simulator lived still offers the name; choosing
// it must not open the newcomer's terminal and write queries into it.
TEST(StalePortTable, APtyAllocatedAfterItsLinkIsNotOpenedEvenWhenChosenFromAnOlderList) {
  TablePanel panel;
  std::vector<std::string> list;
  bool reused = false;
  const auto stranger = MakeStaleLink(
      panel.table, "COM4", [&] { EnumComPorts(list); }, &reused);
  ::testing::Test::RecordProperty("pty number reused", reused ? "yes" : "no");
  ASSERT_EQ(list, std::vector<std::string>{"COM4"});
  const termios before = stranger->slaveSettings();

  panel.Choose(list, "COM4");
  EXPECT_EQ(panel.controls.errorReports, std::vector<std::string>{kOpenError});
  EXPECT_TRUE(panel.dialogs.empty());
  EXPECT_FALSE(panel.comm.PortOpen());
  EXPECT_FALSE(panel.state.PortReady);
  panel.clock.advance(1000);

  EXPECT_TRUE(stranger->read(1, 200).empty()) << "written into somebody else's terminal";
  const termios after = stranger->slaveSettings();
  EXPECT_EQ(::cfgetospeed(&after), ::cfgetospeed(&before));
  EXPECT_EQ(after.c_cflag, before.c_cflag);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
}

// A program that holds the port with the tty's exclusive-use flag and takes no lock. Root may
// open the tty all the same; the panel must see the flag and leave before it purges or sets
// anything.
TEST(ExclusivePort, APtyHeldWithTheExclusiveFlagIsRefusedAndItsLineAndInputAreLeftAlone) {
  TablePanel panel;
  PtyPair line;
  panel.table.link("COM2", line.slavePath());
  const int holder = ::open(line.slavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(holder, 0);
  termios t{};
  ::tcgetattr(holder, &t);
  ::cfmakeraw(&t);
  ::cfsetspeed(&t, B9600);
  ASSERT_EQ(::tcsetattr(holder, TCSANOW, &t), 0);
  ASSERT_EQ(::ioctl(holder, TIOCEXCL), 0);
  const std::vector<uint8_t> unread = {0x31, 0x32, 0x33, 0x34, 0x35};
  ASSERT_TRUE(line.write(unread));
  ASSERT_TRUE(line.waitForSlaveInput(unread.size()));

  panel.Choose({"OFF", "COM2"}, "COM2");
  EXPECT_EQ(panel.controls.errorReports, std::vector<std::string>{kOpenError});
  EXPECT_TRUE(panel.dialogs.empty());
  EXPECT_FALSE(panel.comm.PortOpen());
  EXPECT_FALSE(panel.state.PortReady);
  panel.clock.advance(1000);

  EXPECT_TRUE(line.read(1, 200).empty()) << "the panel wrote into the holder's line";
  const termios now = line.slaveSettings();
  EXPECT_EQ(::cfgetospeed(&now), speed_t(B9600));
  int waiting = 0;
  ::ioctl(holder, FIONREAD, &waiting);
  EXPECT_EQ(waiting, int(unread.size())) << "the holder's unread input was thrown away";
  int exclusive = 0;
  ASSERT_EQ(::ioctl(holder, TIOCGEXCL, &exclusive), 0);
  EXPECT_EQ(exclusive, 1) << "the holder's exclusive-use flag was cleared";

  // Once the holder lets go, the same choice opens the port.
  ::ioctl(holder, TIOCNXCL);
  ::close(holder);
  panel.Choose({"OFF", "COM2"}, "COM2");
  EXPECT_TRUE(panel.comm.PortOpen());
  EXPECT_EQ(panel.controls.errorReports.size(), 1u);
}

}  // namespace
}  // namespace ravlo::testing
