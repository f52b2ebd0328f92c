// The port table and discovery: a temporary table directory, a fake kernel tree and real
// pseudo-terminals.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "serial/port_discovery.h"
#include "serial/port_table.h"
#include "tests/support/pty.h"

namespace ravlo {
namespace {

namespace fs = std::filesystem;
using testing::PtyPair;
using testing::ScopedPortTable;
using Names = std::vector<std::string>;

const Names kStoredList = {"OFF", "COM1", "COM2", "COM3"};

// A sysfs and proc tree with just the files the table reads.
class FakeKernel {
 public:
  FakeKernel() {
    char pattern[] = "/tmp/ravlo-test-kernel-XXXXXX";
    root_ = ::mkdtemp(pattern);
    fs::create_directories(root_ / "sys/class/tty");
    fs::create_directories(root_ / "proc");
  }
  ~FakeKernel() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  // A tty; uartType < 0 leaves out the "type" file.
  void Tty(const std::string& name, int uartType = -1) {
    const fs::path dir = root_ / "sys/class/tty" / name;
    fs::create_directories(dir);
    if (uartType >= 0) std::ofstream(dir / "type") << uartType << "\n";
  }
  void ActiveConsole(const std::string& text) {
    fs::create_directories(root_ / "sys/class/tty/console");
    std::ofstream(root_ / "sys/class/tty/console/active") << text << "\n";
  }
  void ProcConsoles(const std::string& text) { std::ofstream(root_ / "proc/consoles") << text; }
  // The device number sysfs gives the tty name, as "MAJ:MIN".
  void TtyDeviceNumber(const std::string& name, const std::string& number) {
    fs::create_directories(root_ / "sys/class/tty" / name);
    std::ofstream(root_ / "sys/class/tty" / name / "dev") << number << "\n";
  }
  void TtyDrivers(const std::string& text) {
    fs::create_directories(root_ / "proc/tty");
    std::ofstream(root_ / "proc/tty/drivers") << text;
  }
  // A device node of the fake tree, made as a link to a real device.
  void DevNode(const std::string& name, const std::string& device) {
    fs::create_directories(root_ / "dev");
    fs::create_symlink(device, root_ / "dev" / name);
  }
  KernelTree tree() const {
    return {(root_ / "sys").string(), (root_ / "proc").string(), (root_ / "dev").string()};
  }
  // The path the fake tree gives a device node.
  std::string Dev(const std::string& name) const { return (root_ / "dev" / name).string(); }

 private:
  fs::path root_;
};

class PortTable : public ::testing::Test {
 protected:
  void SetUp() override { SetKernelTree(kernel.tree()); }
  void TearDown() override { SetKernelTree({}); }
  void Link(const std::string& name) { table.link(name, pty.slavePath()); }
  void Link(const std::string& name, const std::string& target) { table.link(name, target); }
  Names ListedNames() {
    Names names;
    if (const auto entries = ListPortTable())
      for (const PortEntry& e : *entries) names.push_back(e.name);
    return names;
  }

  ScopedPortTable table;
  FakeKernel kernel;
  PtyPair pty;
};

// "MAJ:MIN" of the device at path.
std::string DeviceNumber(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
}

// The kernel's tty driver list in its own format, for a machine with four UARTs.
constexpr const char* kTtyDrivers =
    "/dev/tty             /dev/tty        5       0 system:/dev/tty\n"
    "/dev/console         /dev/console    5       1 system:console\n"
    "/dev/ptmx            /dev/ptmx       5       2 system\n"
    "/dev/vc/0            /dev/vc/0       4       0 system:vtmaster\n"
    "serial               /dev/ttyS       4 64-67 serial\n"
    "pty_slave            /dev/pts      136 0-1048575 pty:slave\n"
    "pty_master           /dev/ptm      128 0-1048575 pty:master\n"
    "unknown              /dev/tty        4 1-63 console\n";

TEST_F(PortTable, DiscoveryListsTheTableSortedAsText) {
  Link("COM1");
  Link("COM10");
  Link("COM3");
  Link("README");  // not a port name
  Link("COM03");
  Names list = kStoredList;
  EXPECT_TRUE(EnumComPorts(list));
  EXPECT_EQ(list, (Names{"COM1", "COM10", "COM3"}));
}

TEST_F(PortTable, EmptyTableGivesAnEmptyList) {
  Names list = kStoredList;
  EXPECT_TRUE(EnumComPorts(list));
  EXPECT_TRUE(list.empty());
}

TEST_F(PortTable, MissingTableWithoutHardwareLeavesTheListAlone) {
  ::setenv(kPortsDirVariable, (table.directory() + "/absent").c_str(), 1);
  Names list = kStoredList;
  EXPECT_FALSE(EnumComPorts(list));
  EXPECT_EQ(list, kStoredList);
  EXPECT_FALSE(ListPortTable().has_value());
}

TEST_F(PortTable, KernelHardwareWithoutTheConsoleInAStableOrder) {
  kernel.Tty("ttyS0", 4);  // the console
  kernel.Tty("ttyS1", 0);  // no UART at this address
  kernel.Tty("ttyS2", 4);
  kernel.Tty("ttyS3", 4);  // a console named only in /proc/consoles
  kernel.Tty("ttyS10", 16);
  kernel.Tty("ttyUSB10");
  kernel.Tty("ttyUSB2");
  kernel.Tty("ttyUSB0");
  kernel.Tty("ttyACM0");
  kernel.Tty("tty1");  // a virtual terminal
  kernel.Tty("ptmx");
  kernel.ActiveConsole("tty0 ttyS0");
  kernel.ProcConsoles("ttyS0                -W- (EC  p a)    4:64\nttyS3 -W- (E) 4:67\n");
  EXPECT_EQ(ListSerialHardware(kernel.tree()),
            (Names{kernel.Dev("ttyACM0"), kernel.Dev("ttyS2"), kernel.Dev("ttyS10"),
                   kernel.Dev("ttyUSB0"), kernel.Dev("ttyUSB2"), kernel.Dev("ttyUSB10")}));
}

TEST_F(PortTable, HardwareTakesTheLowestFreeNumbersAndLinkedDevicesOnlyOnce) {
  kernel.Tty("ttyUSB0");
  kernel.Tty("ttyUSB1");
  kernel.Tty("ttyACM0");
  PtyPair adapter;
  kernel.DevNode("ttyUSB1", adapter.slavePath());
  Link("COM2");
  Link("COM7", kernel.Dev("ttyUSB1"));  // already in the table under a name of its own
  const auto entries = ListPortTable();
  ASSERT_TRUE(entries.has_value());
  std::vector<std::pair<std::string, std::string>> got;
  for (const PortEntry& e : *entries) got.push_back({e.name, e.device});
  EXPECT_EQ(got,
            (std::vector<std::pair<std::string, std::string>>{{"COM2", pty.slavePath()},
                                                              {"COM7", kernel.Dev("ttyUSB1")},
                                                              {"COM1", kernel.Dev("ttyACM0")},
                                                              {"COM3", kernel.Dev("ttyUSB0")}}));
  EXPECT_EQ(ResolvePortName("COM3"), std::optional<std::string>(kernel.Dev("ttyUSB0")));
  EXPECT_EQ(ResolvePortName("COM4"), std::nullopt);

  // Without a table directory the hardware alone is listed.
  ::setenv(kPortsDirVariable, (table.directory() + "/absent").c_str(), 1);
  Names list = kStoredList;
  EXPECT_TRUE(EnumComPorts(list));
  EXPECT_EQ(list, (Names{"COM1", "COM2", "COM3"}));
}

TEST_F(PortTable, PublishTakesTheFirstFreeNameAndUnpublishRemovesOnlyItsOwnLink) {
  kernel.Tty("ttyUSB0");  // holds COM1
  Link("COM2");
  PtyPair mine, other;
  EXPECT_EQ(PublishPort(mine.slavePath()), std::optional<std::string>("COM3"));
  EXPECT_EQ(ResolvePortName("COM3"), std::optional<std::string>(mine.slavePath()));

  EXPECT_EQ(PublishPort(other.slavePath(), "COM2"), std::nullopt);  // taken by a live link
  Link("COM5", table.directory() + "/gone");                        // left behind
  EXPECT_EQ(PublishPort(other.slavePath(), "COM5"), std::optional<std::string>("COM5"));
  EXPECT_EQ(PublishPort(other.slavePath(), "LPT1"), std::nullopt);

  UnpublishPort("COM3", "/dev/pts/other");
  EXPECT_TRUE(ResolvePortName("COM3").has_value());
  UnpublishPort("COM3", mine.slavePath());
  EXPECT_FALSE(ResolvePortName("COM3").has_value());
}

// Every entry here names something a serial line can never be; only the links that lead to a
// pty are listed, whether the kernel's driver list says what a tty is or, without one, the
// majors Linux reserves for ttys do.
TEST_F(PortTable, OnlyLinksToATerminalThatIsNotTheConsoleAreListed) {
  const fs::path scratch = fs::path(table.directory()) / ".scratch";
  fs::create_directory(scratch);
  std::ofstream(scratch / "file") << "precious";
  fs::create_directory(scratch / "folder");
  ASSERT_EQ(::mkfifo((scratch / "fifo").c_str(), 0600), 0);
  Link("COM1");
  Link("COM2", "COM1");  // relative, to another entry
  Link("COM3", (scratch / "file").string());
  Link("COM4", (scratch / "folder").string());
  Link("COM5", (scratch / "fifo").string());
  Link("COM6", "/dev/null");
  Link("COM7", (scratch / "gone").string());
  Link("COM8", "COM8");  // a loop
  Link("COM9", "/dev/tty");
  Link("COM10", "/dev/ptmx");
  Link("COM11", "/dev/tty0");
  Link("COM12", "/dev/console");
  std::ofstream(fs::path(table.directory()) / "COM13") << "not a link";

  struct Source {
    const char* what;
    std::function<void()> setUp;
  };
  const Source sources[] = {
      {"driver list", [&] { kernel.TtyDrivers(kTtyDrivers); }},
      {"no driver list", [] {}},
      {"this machine's /proc",
       [&] {
         SetKernelTree({kernel.tree().sysfsRoot, "/proc", kernel.tree().devRoot});
       }},
  };
  for (const Source& source : sources) {
    SCOPED_TRACE(source.what);
    source.setUp();
    EXPECT_EQ(ListedNames(), (Names{"COM1", "COM2"}));
    EXPECT_EQ(ResolvePortName("COM1"), std::optional<std::string>(pty.slavePath()));
    for (const char* name : {"COM3", "COM6", "COM7", "COM8", "COM12", "COM13"})
      EXPECT_EQ(ResolvePortName(name), std::nullopt) << name;
  }
}

// A pty is the console in a container (/dev/console is one) or when the kernel is told so; a
// link to it is never listed, whatever its name.
TEST_F(PortTable, AConsoleIsNeverListedWhateverTheLinkIsCalled) {
  Link("COM1");
  const std::string number = DeviceNumber(pty.slavePath());
  struct Case {
    const char* what;
    std::function<void(FakeKernel&)> declare;
  };
  const Case cases[] = {
      {"in /proc/consoles",
       [&](FakeKernel& k) {
         k.ProcConsoles("pts/0                -W- (EC  p  )  " + number + "\n");
       }},
      {"the active console in sysfs",
       [&](FakeKernel& k) {
         k.ActiveConsole("ttyX0");
         k.TtyDeviceNumber("ttyX0", number);
       }},
      {"/dev/console", [&](FakeKernel& k) { k.DevNode("console", pty.slavePath()); }},
  };
  EXPECT_EQ(ListedNames(), Names{"COM1"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeKernel k;
    c.declare(k);
    SetKernelTree(k.tree());
    EXPECT_EQ(ListedNames(), Names{});
    EXPECT_EQ(ResolvePortName("COM1"), std::nullopt);
  }
}

// A program killed without cleaning up leaves its link; its pty number goes to the next
// program that asks for a pty, a shell or anything else. That pty was allocated after the
// link: the entry is stale, neither listed nor resolved for an open.
TEST_F(PortTable, APtyAllocatedAfterItsLinkIsNeitherListedNorResolved) {
  Names whileLive;
  bool reused = false;
  const auto newcomer = testing::MakeStaleLink(
      table, "COM4", [&] { whileLive = ListedNames(); }, &reused);
  RecordProperty("pty number reused", reused ? "yes" : "no");
  EXPECT_EQ(whileLive, Names{"COM4"});
  EXPECT_EQ(ListedNames(), Names{});
  EXPECT_EQ(ResolvePortName("COM4"), std::nullopt);

  Names list = kStoredList;
  EXPECT_TRUE(EnumComPorts(list));
  EXPECT_TRUE(list.empty());
}

// The simulator makes its link right after its pty, often within one tick of the clock that
// stamps both: equal times never make a link stale.
TEST_F(PortTable, ALinkMadeRightAfterItsPtyIsNeverStale) {
  for (int round = 0; round < 200; ++round) {
    PtyPair fresh;
    ASSERT_EQ(PublishPort(fresh.slavePath(), "COM2"), std::optional<std::string>("COM2"));
    ASSERT_EQ(ResolvePortName("COM2"), std::optional<std::string>(fresh.slavePath()))
        << "round " << round;
    UnpublishPort("COM2", fresh.slavePath());
  }
}

// Publishing under a name that is taken replaces only a link left behind: one that leads
// nowhere or to a pty allocated after it. A live program's pty, a device, a file and an entry
// that is no link stay as they are.
TEST_F(PortTable, PublishingUnderATakenNameReplacesOnlyAStaleLink) {
  struct Case {
    const char* what;
    bool replaced;
  };
  const Case cases[] = {{"link to nothing", true},
                        {"link loop", true},
                        {"pty allocated after it", true},
                        {"live pty", false},
                        {"/dev/null", false},
                        {"plain file", false},
                        {"entry that is a file", false}};
  const fs::path dir = table.directory();
  std::ofstream(dir / ".plain") << "precious";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string what = c.what;
    std::unique_ptr<PtyPair> publisher = std::make_unique<PtyPair>();
    if (what == "link to nothing") Link("COM3", (dir / "gone").string());
    if (what == "link loop") Link("COM3", "COM3");
    if (what == "pty allocated after it") {
      // The simulator's case: its new pty has the number of the one behind the old link.
      publisher = testing::MakeStaleLink(table, "COM3");
    }
    if (what == "live pty") Link("COM3");
    if (what == "/dev/null") Link("COM3", "/dev/null");
    if (what == "plain file") Link("COM3", (dir / ".plain").string());
    if (what == "entry that is a file") std::ofstream(dir / "COM3") << "x";
    std::error_code ec;
    const fs::path before = fs::read_symlink(dir / "COM3", ec);

    const auto got = PublishPort(publisher->slavePath(), "COM3");
    if (c.replaced) {
      EXPECT_EQ(got, std::optional<std::string>("COM3"));
      EXPECT_EQ(fs::read_symlink(dir / "COM3"), fs::path(publisher->slavePath()));
      EXPECT_EQ(ResolvePortName("COM3"), std::optional<std::string>(publisher->slavePath()));
    } else {
      EXPECT_EQ(got, std::nullopt);
      EXPECT_EQ(fs::read_symlink(dir / "COM3", ec), before);
    }
    for (const auto& entry : fs::directory_iterator(dir)) {
      const std::string name = entry.path().filename().string();
      EXPECT_TRUE(name == "COM3" || name[0] == '.') << name;
      EXPECT_EQ(name.find(".new"), std::string::npos) << "left behind: " << name;
    }
    fs::remove(dir / "COM3");
  }
  std::ifstream in(dir / ".plain");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "precious");
}

// Two simulators started at once with the same name both find the old link stale; only one
// of them may get the name, and the entry leads to its pty.
TEST_F(PortTable, OfPublishersRacingForAStaleNameExactlyOneWins) {
  constexpr int kPublishers = 8;
  for (int round = 0; round < 300; ++round) {
    Link("COM6", table.directory() + "/gone");
    std::vector<std::unique_ptr<PtyPair>> lines;
    for (int i = 0; i < kPublishers; ++i) lines.push_back(std::make_unique<PtyPair>());
    std::atomic<int> ready{0};
    std::vector<bool> won(kPublishers);
    std::vector<std::thread> threads;
    for (int i = 0; i < kPublishers; ++i)
      threads.emplace_back([&, i] {
        ++ready;
        while (ready < kPublishers) std::this_thread::yield();
        won[size_t(i)] = PublishPort(lines[size_t(i)]->slavePath(), "COM6").has_value();
      });
    for (auto& t : threads) t.join();
    int winners = 0;
    for (int i = 0; i < kPublishers; ++i) {
      if (!won[size_t(i)]) continue;
      ++winners;
      EXPECT_EQ(fs::read_symlink(fs::path(table.directory()) / "COM6"),
                fs::path(lines[size_t(i)]->slavePath()));
    }
    ASSERT_EQ(winners, 1) << "round " << round;
    fs::remove(fs::path(table.directory()) / "COM6");
  }
}

TEST_F(PortTable, PublishCreatesTheDirectory) {
  const std::string dir = table.directory() + "/new/ports";
  ::setenv(kPortsDirVariable, dir.c_str(), 1);
  EXPECT_EQ(PublishPort("/dev/pts/97"), std::optional<std::string>("COM1"));
  EXPECT_TRUE(fs::is_symlink(dir + "/COM1"));
}

TEST(PortTableDirectory, FollowsTheVariableThenTheRuntimeDirectory) {
  const char* oldDir = std::getenv(kPortsDirVariable);
  const std::string savedDir = oldDir ? oldDir : "";
  const char* oldRuntime = std::getenv("XDG_RUNTIME_DIR");
  const std::string savedRuntime = oldRuntime ? oldRuntime : "";

  ::setenv(kPortsDirVariable, "/somewhere/ports", 1);
  EXPECT_EQ(PortTableDirectory(), "/somewhere/ports");
  ::unsetenv(kPortsDirVariable);
  ::setenv("XDG_RUNTIME_DIR", "/run/user/1000", 1);
  EXPECT_EQ(PortTableDirectory(), "/run/user/1000/ravlo-ports");
  ::unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(PortTableDirectory(), "/tmp/ravlo-ports-" + std::to_string(::getuid()));

  if (oldDir) ::setenv(kPortsDirVariable, savedDir.c_str(), 1);
  if (oldRuntime) ::setenv("XDG_RUNTIME_DIR", savedRuntime.c_str(), 1);
}

// The user's own folder comes from a home that is a folder of its own: a system user's home of
// "/" (however written) or a relative one gives none, and an empty HOME counts as unset.
TEST(PortTableDirectory, TheUsersOwnFolderOnlyUnderARealHome) {
  // The variables as they were, put back however the test ends.
  struct SavedEnvironment {
    std::vector<std::pair<const char*, std::optional<std::string>>> saved;
    ~SavedEnvironment() {
      for (const auto& [name, value] : saved)
        if (value)
          ::setenv(name, value->c_str(), 1);
        else
          ::unsetenv(name);
    }
  } environment;
  for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR", kPortsDirVariable}) {
    const char* value = std::getenv(name);
    environment.saved.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
  }
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv(kPortsDirVariable);
  ::setenv("XDG_RUNTIME_DIR", "/run/user/1000", 1);

  ::unsetenv("HOME");
  const Names fromUserDatabase = PortTableDirectories();
  ASSERT_GE(fromUserDatabase.size(), 3u);
  // The system's, the service's and the runtime folder.
  const Names withoutOwn(fromUserDatabase.end() - 3, fromUserDatabase.end());

  struct Case {
    const char* home;
    Names folders;
  };
  const Case cases[] = {
      {"/home/alice",
       [&] {
         Names n = {"/home/alice/.config/ravlo/ports"};
         n.insert(n.end(), withoutOwn.begin(), withoutOwn.end());
         return n;
       }()},
      {"/", withoutOwn},
      {"//", withoutOwn},
      {"/./", withoutOwn},
      {"/..", withoutOwn},
      {"home/alice", withoutOwn},
      {"", fromUserDatabase},
  };
  for (const Case& c : cases) {
    ::setenv("HOME", c.home, 1);
    EXPECT_EQ(PortTableDirectories(), c.folders) << "HOME=\"" << c.home << '"';
  }
}

}  // namespace
}  // namespace ravlo
