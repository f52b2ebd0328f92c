// Opening the transmitter's line by port table name, device path or URL, on pseudo-terminals:
// what opens, what is refused, and whether a failure may mend by waiting.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "link/line_setup.h"
#include "serial/port_table.h"
#include "tests/support/pty.h"

namespace ravlo::link {
namespace {

namespace fs = std::filesystem;
using ravlo::testing::PtyPair;
using ravlo::testing::ScopedPortTable;

const char* const kBusy = "busy: another program has the port open";

// The whole environment as its entries' addresses and text: setenv and unsetenv change one or
// the other, even when they put the old value back.
std::vector<std::pair<const char*, std::string>> Environment() {
  std::vector<std::pair<const char*, std::string>> entries;
  for (char** e = environ; *e != nullptr; ++e) entries.emplace_back(*e, *e);
  return entries;
}

// Opening by path must not go through the environment: the daemon's other threads (MQTT,
// HTTP, name look-ups) read it while the line opens. One thread reads the port table's
// variable without pause while the other opens by path and by name, and /tmp is watched for
// the folders a borrowed port table would need.
TEST(LineOpen, DevicePathOpensExclusivelyWithoutTouchingTheEnvironment) {
  ScopedPortTable table;  // RAVLO_PORTS_DIR names this folder from here on
  PtyPair pty;
  table.link("COM3", pty.slavePath());
  const char* const before = std::getenv(kPortsDirVariable);
  ASSERT_NE(before, nullptr);
  const std::string known = before;
  const auto environment = Environment();

  // inotify_init1: a descriptor, or -1 with errno.
  const int tmpWatch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(tmpWatch, 0);
  // inotify_add_watch: a watch number, or -1 with errno.
  ASSERT_GE(::inotify_add_watch(tmpWatch, "/tmp", IN_CREATE | IN_MOVED_TO | IN_ONLYDIR), 0);

  std::atomic<bool> stop{false};
  std::atomic<long> looks{0};
  std::atomic<long> changed{0};
  std::thread reader([&] {
    while (!stop.load()) {
      const char* now = std::getenv(kPortsDirVariable);
      if (now != before || known != now) changed.fetch_add(1);
      looks.fetch_add(1);
    }
  });

  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    OpenedLine byPath = OpenLine(pty.slavePath());
    ASSERT_TRUE(byPath.line) << byPath.reason;
    EXPECT_EQ(byPath.label, pty.slavePath());
    // Held by path, the line is busy by path and by its table name alike, and the other way.
    for (const std::string& again : {pty.slavePath(), std::string("COM3")}) {
      const OpenedLine second = OpenLine(again);
      EXPECT_FALSE(second.line) << again;
      EXPECT_EQ(second.reason, kBusy) << again;
      EXPECT_FALSE(second.lasting) << again;
    }
    byPath.line.reset();
    OpenedLine byName = OpenLine("COM3");
    ASSERT_TRUE(byName.line) << byName.reason;
    EXPECT_EQ(byName.label, "COM3 (" + pty.slavePath() + ")");
    const OpenedLine second = OpenLine(pty.slavePath());
    EXPECT_EQ(second.reason, kBusy);
  }

  // The line is really set up and really carries bytes.
  OpenedLine opened = OpenLine(pty.slavePath());
  ASSERT_TRUE(opened.line) << opened.reason;
  const termios settings = pty.slaveSettings();
  EXPECT_EQ(::cfgetospeed(&settings), speed_t(B2400));
  ASSERT_TRUE(opened.line->writeByte(0x9A));
  EXPECT_EQ(pty.read(1), std::vector<uint8_t>{0x9A});

  stop = true;
  reader.join();
  EXPECT_GT(looks.load(), 0);
  EXPECT_EQ(changed.load(), 0) << "the variable changed while lines opened";
  EXPECT_EQ(std::getenv(kPortsDirVariable), before);
  EXPECT_EQ(Environment(), environment);

  std::vector<std::string> borrowed;
  alignas(inotify_event) char events[8192];
  // read: the number of bytes of whole events, or -1 with errno (EAGAIN: none are waiting).
  for (ssize_t n; (n = ::read(tmpWatch, events, sizeof events)) > 0;) {
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(events + at);
      const std::string name = event->len > 0 ? event->name : "";
      if (name.rfind("ravlo-open-", 0) == 0) borrowed.push_back(name);
      at += ssize_t(sizeof(inotify_event) + event->len);
    }
  }
  ::close(tmpWatch);
  EXPECT_TRUE(borrowed.empty()) << borrowed.size() << " port table folders made in /tmp";
}

// What a failing open's scene holds: a private folder, a pty, its holder, an empty port table.
// It puts the kernel's view back when it goes.
struct Scene {
  Scene() {
    char pattern[] = "/tmp/ravlo-line-open-test-XXXXXX";
    // mkdtemp: the pattern filled in, or null with errno.
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp");
    dir = pattern;
  }
  ~Scene() {
    SetKernelTree({});
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::string path(const std::string& name) const { return dir + "/" + name; }

  std::string dir;
  ScopedPortTable table;
  PtyPair pty;
  OpenedLine holder;
};

struct LastingCase {
  const char* name;
  std::function<std::string(Scene&)> port;  // sets the scene up; returns the port to open
  const char* reason;                       // the start of the reason given
  bool lasting;
};

std::ostream& operator<<(std::ostream& out, const LastingCase& c) {
  return out << c.name;
}

const LastingCase kLastingCases[] = {
    {"MissingPath", [](Scene&) { return std::string("/dev/ravlo-no-such-device"); },
     "no such device", false},
    {"NameNotInTheTable",
     [](Scene&) {
       SetKernelTree({"/nonexistent-sysfs", "/nonexistent-proc", "/nonexistent-dev"});
       return std::string("COM9");
     },
     "no such port in the port table", false},
    {"BusyPty",
     [](Scene& s) {
       s.holder = OpenLine(s.pty.slavePath());
       if (!s.holder.line) throw std::runtime_error("the holder could not open the pty");
       return s.pty.slavePath();
     },
     kBusy, false},
    {"ClosedTcpPort",
     [](Scene&) {
       // A port that was free a moment ago: bound, looked at, closed again.
       // socket: a descriptor, or -1 with errno.
       const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
       sockaddr_in address{};
       address.sin_family = AF_INET;
       address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
       socklen_t length = sizeof address;
       // bind, getsockname: 0 on success, -1 with errno.
       if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
           ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
         throw std::runtime_error("no loopback port");
       ::close(fd);
       return "tcp://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
     },
     "connection refused", false},
    {"MalformedTcpUrl", [](Scene&) { return std::string("tcp://hall-pi"); }, "not a network port",
     true},
    {"DevNull", [](Scene&) { return std::string("/dev/null"); }, "not offered as a port", true},
    {"PtyMaster", [](Scene&) { return std::string("/dev/ptmx"); }, "not offered as a port", true},
    {"Fifo",
     [](Scene& s) {
       // mkfifo: 0 on success, -1 with errno.
       if (::mkfifo(s.path("fifo").c_str(), 0600) != 0) throw std::runtime_error("mkfifo");
       return s.path("fifo");
     },
     "not a terminal", true},
    {"PlainFile",
     [](Scene& s) {
       std::ofstream(s.path("file")) << "not a line\n";
       return s.path("file");
     },
     "not a terminal", true},
    {"Folder", [](Scene& s) { return s.dir; }, "not a terminal", true},
    {"ThroughAFile", [](Scene&) { return std::string("/dev/null/ttyUSB0"); }, "Not a directory",
     true},
    {"TheConsole",
     [](Scene& s) {
       // A kernel whose console is this pty; the pty is turned away before it is opened.
       struct stat st {};
       // stat: 0 on success, -1 with errno.
       if (::stat(s.pty.slavePath().c_str(), &st) != 0) throw std::runtime_error("stat");
       fs::create_directories(s.path("proc"));
       std::ofstream(s.path("proc/consoles"))
           << "ttyS0 -W- (EC p a) " << major(st.st_rdev) << ":" << minor(st.st_rdev) << "\n";
       SetKernelTree({s.path("sys"), s.path("proc"), s.path("dev"), s.path("etc")});
       return s.pty.slavePath();
     },
     "not offered as a port", true},
    {"NoPermission",
     [](Scene& s) {
       // chmod: 0 on success, -1 with errno.
       if (::chmod(s.pty.slavePath().c_str(), 0) != 0) throw std::runtime_error("chmod");
       return s.pty.slavePath();
     },
     "permission denied", true},
};

class LineOpenFailure : public ::testing::TestWithParam<LastingCase> {};

TEST_P(LineOpenFailure, SaysWhyAndWhetherWaitingHelps) {
  const LastingCase& c = GetParam();
  if (std::string(c.name) == "NoPermission" && ::geteuid() == 0)
    GTEST_SKIP() << "root opens a device whatever its mode";
  Scene scene;
  const std::string port = c.port(scene);
  const termios settingsBefore = scene.pty.slaveSettings();
  const OpenedLine opened = OpenLine(port);
  EXPECT_FALSE(opened.line) << port;
  EXPECT_EQ(opened.reason.rfind(c.reason, 0), 0u) << port << ": " << opened.reason;
  EXPECT_EQ(opened.lasting, c.lasting) << port << ": " << opened.reason;
  // A refused pty keeps its settings: it was not set up, whoever holds it.
  const termios settingsAfter = scene.pty.slaveSettings();
  EXPECT_EQ(::cfgetospeed(&settingsAfter), ::cfgetospeed(&settingsBefore));
}

INSTANTIATE_TEST_SUITE_P(Cases, LineOpenFailure, ::testing::ValuesIn(kLastingCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ravlo::link
