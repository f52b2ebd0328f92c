// The daemon's shared port: a pseudo-terminal published in a port table of the test's own,
// opened by the test as the panel opens a port (the device the table's link leads to, raw
// mode). The test writes what the panel would write and services the port with a stepped
// clock.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "bridge/control/shared_port.h"
#include "codec/command_frame.h"
#include "serial/port_table.h"
#include "tests/support/pty.h"

namespace ravlo::bridge::control {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

Bytes Frame(uint8_t id, uint16_t mask, uint8_t command, uint8_t parameter) {
  const TCommandFrame f = MakeFrame(id, mask, command, parameter);
  return Bytes(f.bytes.begin(), f.bytes.end());
}
Bytes Query(uint8_t id, uint16_t mask) {
  return Frame(id, mask, kCmdStatusQuery, 0x00);
}
const Bytes kUp = Frame(5, 0x0001, kCmdMotion, kParamUp);
const Bytes kDown = Frame(5, 0x0001, kCmdMotion, kParamDown);

struct Heard {
  uint8_t id;
  uint16_t mask;
  uint8_t command, parameter;
  bool operator==(const Heard&) const = default;
};
void PrintTo(const Heard& h, std::ostream* os) {
  *os << int(h.id) << ":" << h.mask << " " << int(h.command) << "/" << int(h.parameter);
}

class SharedPortTest : public ::testing::Test {
 protected:
  void SetUp() override { Start(); }
  void TearDown() override { Stop(); }

  // A fresh port and client, nothing heard yet.
  void Start() {
    commands.clear();
    queries.clear();
    logs.clear();
    port = std::make_unique<SharedPort>("COM6", Hooks());
    std::string why;
    ASSERT_TRUE(port->Open(&why)) << why;
    // As the panel does: the device the table's entry leads to, in raw mode.
    std::error_code ec;
    const fs::path device = fs::read_symlink(fs::path(table.directory()) / "COM6", ec);
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_EQ(device.string(), port->device());
    client = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(client, 0);
    termios tio{};
    ASSERT_EQ(::tcgetattr(client, &tio), 0);
    ::cfmakeraw(&tio);
    ::cfsetispeed(&tio, B2400);
    ::cfsetospeed(&tio, B2400);
    ASSERT_EQ(::tcsetattr(client, TCSANOW, &tio), 0);
  }
  void Stop() {
    if (client >= 0) ::close(client);
    client = -1;
    port.reset();
  }

  SharedPort::Hooks Hooks() {
    SharedPort::Hooks hooks;
    hooks.command = [this](link::MotorAddress m, uint8_t command, uint8_t parameter) {
      commands.push_back({m.id, m.mask, command, parameter});
    };
    hooks.query = [this](link::MotorAddress m) {
      queries.push_back(m);
      return answer;
    };
    hooks.log = [this](const std::string& line) { logs.push_back(line); };
    return hooks;
  }

  // The client writes bytes; once the port's side holds them all, it is serviced at nowMs.
  void Send(const Bytes& bytes, int64_t nowMs) {
    ASSERT_EQ(::write(client, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    for (int waiting = 0; waiting < int(bytes.size());) {
      ASSERT_EQ(::ioctl(port->fd(), FIONREAD, &waiting), 0);
      ASSERT_LT(Clock::now(), deadline) << "the bytes did not arrive";
      if (waiting < int(bytes.size())) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    port->Service(nowMs);
  }
  // What the client reads within waitMs of quiet.
  Bytes Receive(int waitMs = 300) {
    Bytes got;
    pollfd p{client, POLLIN, 0};
    while (::poll(&p, 1, waitMs) > 0) {
      uint8_t chunk[64];
      const ssize_t n = ::read(client, chunk, sizeof chunk);
      if (n <= 0) break;
      got.insert(got.end(), chunk, chunk + n);
    }
    return got;
  }

  testing::ScopedPortTable table;
  std::unique_ptr<SharedPort> port;
  int client = -1;
  std::vector<Heard> commands;
  std::vector<link::MotorAddress> queries;
  std::optional<DecodedReply> answer;
  std::vector<std::string> logs;
};

// What the client writes, a piece at a time, and the commands that reach the daemon.
struct Piece {
  Bytes bytes;
  int64_t atMs;
};
struct CommandCase {
  const char* what;
  std::vector<Piece> pieces;
  std::vector<Heard> heard;
};

Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

TEST_F(SharedPortTest, CommandsReachTheDaemonOnceAndGarbageIsSkipped) {
  const Heard up{5, 1, kCmdMotion, kParamUp}, down{5, 1, kCmdMotion, kParamDown};
  const Bytes badCheck = {0x9A, 0x05, 0x01, 0x00, 0x0A, 0xDD, 0xD2};
  const std::vector<CommandCase> cases = {
      {"the second copy, one tick later, is dropped", {{kUp, 0}, {kUp, 150}}, {up}},
      {"a third copy is a new press", {{kUp, 0}, {kUp, 150}, {kUp, 300}}, {up, up}},
      {"a copy after the window is a new press",
       {{kUp, 0}, {kUp, 150 + kSecondCopyWindowMs}},
       {up, up}},
      {"two different commands are both taken",
       {{kUp, 0}, {kUp, 150}, {kDown, 300}, {kDown, 450}},
       {up, down}},
      {"the same command for another channel is taken",
       {{kUp, 0}, {Frame(5, 0x0002, kCmdMotion, kParamUp), 150}},
       {up, {5, 2, kCmdMotion, kParamUp}}},
      {"learn and delete pass through, ID and mask as they came",
       {{Frame(9, 0x0108, kCmdMotion, kParamLearn), 0},
        {Frame(9, 0x0108, kCmdMotion, kParamLearn), 150},
        {Frame(0, 0xFFFF, kCmdMotion, kParamDelete), 1000},
        {Frame(0, 0xFFFF, kCmdMotion, kParamDelete), 1150}},
       {{9, 0x0108, kCmdMotion, kParamLearn}, {0, 0xFFFF, kCmdMotion, kParamDelete}}},
      {"go-to-position keeps its parameter",
       {{Frame(5, 1, kCmdGoToPosition, 70), 0}},
       {{5, 1, kCmdGoToPosition, 70}}},
      {"garbage and a stray header before a frame are skipped",
       {{Join({{0x00, 0xFF, 0x9A, 0x12}, kUp}), 0}},
       {up}},
      {"a header with a bad check is skipped", {{Join({badCheck, kDown}), 0}}, {down}},
      {"two frames in one read", {{Join({kUp, kDown}), 0}}, {up, down}},
  };
  for (const CommandCase& c : cases) {
    SCOPED_TRACE(c.what);
    Stop();
    Start();  // no command to compare with yet
    for (const Piece& p : c.pieces) Send(p.bytes, 100000 + p.atMs);
    EXPECT_EQ(commands, c.heard);
    EXPECT_TRUE(queries.empty());
    EXPECT_EQ(Receive(50), Bytes{});  // commands get no answer
  }
}

// The panel marks the port for exclusive use beside its lock; killed, it closes without taking
// the mark off, and the port's own descriptor keeps the tty and the mark alive. The port
// clears a mark with no lock beside it at its next look (once a second) and keeps a live one.
TEST_F(SharedPortTest, AStaleExclusiveMarkIsClearedAndALiveOneKept) {
  const auto marked = [&] {
    int exclusive = -1;
    EXPECT_EQ(::ioctl(client, TIOCGEXCL, &exclusive), 0);
    return exclusive != 0;
  };
  const int holder = ::open(port->device().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
  ASSERT_EQ(::ioctl(holder, TIOCEXCL), 0);
  port->Service(1000);
  EXPECT_TRUE(marked());  // its holder is there
  ::close(holder);        // as a program killed with SIGKILL: the lock goes, the mark stays
  port->Service(1500);
  EXPECT_TRUE(marked());  // not looked at again yet
  port->Service(2000);
  EXPECT_FALSE(marked());
}

TEST_F(SharedPortTest, AFrameSplitAcrossTwoReadsIsTakenOnceComplete) {
  Send(Bytes(kUp.begin(), kUp.begin() + 6), 0);
  EXPECT_TRUE(commands.empty());
  Send(Bytes(kUp.begin() + 6, kUp.end()), 50);
  EXPECT_EQ(commands.size(), 1u);
}

TEST_F(SharedPortTest, QueriesAreAnsweredWithTheDaemonsStateOrNotAtAll) {
  // No state for the motor: no reply.
  Send(Query(5, 0x0001), 0);
  ASSERT_EQ(queries.size(), 1u);
  EXPECT_EQ(queries[0], (link::MotorAddress{5, 0x0001}));

  // 40 %, end limits and limit points 1 and 2: the next query's reply comes, alone.
  answer = DecodedReply{};
  answer->position = 40;
  answer->status = kStatusPositionValid | LimitPointBit(1) | LimitPointBit(2);
  Send(Query(5, 0x0001), 150);
  EXPECT_EQ(Receive(), (Bytes{0xD8, 0x05, 0x01, 0x00, 0x00, 0x00, 0x00, 0x28, 0x0E, 0x22, 0x00}));
  // Channel 9 of receiver 12 while moving: the mask's high byte, the motion bit.
  answer->position = 73;
  answer->status = kStatusPositionValid | kStatusMotion;
  Send(Query(12, 0x0100), 300);
  EXPECT_EQ(Receive(), (Bytes{0xD8, 0x0C, 0x00, 0x01, 0x00, 0x00, 0x00, 0x49, 0x42, 0x06, 0x00}));
  ASSERT_EQ(queries.size(), 3u);
  EXPECT_EQ(queries[2], (link::MotorAddress{12, 0x0100}));
  EXPECT_TRUE(commands.empty());
  EXPECT_TRUE(logs.empty());
}

TEST_F(SharedPortTest, AClientThatReadsNothingCostsOneLogLineAndNoStall) {
  answer = DecodedReply{};
  Bytes batch;
  for (int i = 0; i < 100; ++i) {
    const Bytes q = Query(5, 1);
    batch.insert(batch.end(), q.begin(), q.end());
  }
  // The client never reads: its side fills up and the replies begin to be dropped.
  int64_t now = 0;
  for (int round = 0; round < 1000 && logs.empty(); ++round) Send(batch, now += 10);
  ASSERT_EQ(logs.size(), 1u) << "the replies were never refused";
  EXPECT_NE(logs[0].find("COM6"), std::string::npos) << logs[0];
  for (int round = 0; round < 10; ++round) Send(batch, now += 10);
  EXPECT_EQ(logs.size(), 1u);
  // What did go out is whole replies, none cut short.
  const Bytes waiting = Receive();
  ASSERT_FALSE(waiting.empty());
  EXPECT_EQ(waiting.size() % 11, 0u);
  for (size_t at = 0; at + 11 <= waiting.size(); at += 11)
    ASSERT_EQ(waiting[at], 0xD8) << "a reply cut short before byte " << at;
  // Commands still come through.
  Send(kUp, now += 10);
  EXPECT_EQ(commands.size(), 1u);
}

TEST(SharedPortTable, PublishedUnderItsNameUntilDestroyed) {
  testing::ScopedPortTable table;
  const fs::path entry = fs::path(table.directory()) / "COM6";
  {
    SharedPort port("COM6", {});
    EXPECT_EQ(port.fd(), -1);
    std::string why;
    ASSERT_TRUE(port.Open(&why)) << why;
    EXPECT_GE(port.fd(), 0);
    EXPECT_EQ(port.name(), "COM6");
    std::error_code ec;
    EXPECT_EQ(fs::read_symlink(entry, ec).string(), port.device());
    EXPECT_EQ(ResolvePortName("COM6"), port.device());  // the table lists it as a port
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(entry)));
}

TEST(SharedPortTable, ANameAnotherEntryHoldsIsRefusedAndLeftAlone) {
  testing::ScopedPortTable table;
  testing::PtyPair other;  // a live terminal: its entry is no stale link
  table.link("COM6", other.slavePath());
  {
    SharedPort port("COM6", {});
    std::string why;
    EXPECT_FALSE(port.Open(&why));
    EXPECT_NE(why.find("COM6"), std::string::npos) << why;
    EXPECT_NE(why.find(other.slavePath()), std::string::npos) << why;
  }
  std::error_code ec;
  EXPECT_EQ(fs::read_symlink(fs::path(table.directory()) / "COM6", ec).string(), other.slavePath());
}

}  // namespace
}  // namespace ravlo::bridge::control
