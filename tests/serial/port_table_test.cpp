// The port table and discovery: a temporary table directory and a fake kernel tree.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <stdlib.h>
#include <unistd.h>

#include "serial/port_discovery.h"
#include "serial/port_table.h"
#include "tests/support/pty.h"

namespace ravlo {
namespace {

namespace fs = std::filesystem;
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
  void Link(const std::string& name, const std::string& target = "/dev/null") {
    table.link(name, target);
  }

  ScopedPortTable table;
  FakeKernel kernel;
};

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
  Link("COM2");
  Link("COM7", kernel.Dev("ttyUSB1"));  // already in the table under a name of its own
  const auto entries = ListPortTable();
  ASSERT_TRUE(entries.has_value());
  std::vector<std::pair<std::string, std::string>> got;
  for (const PortEntry& e : *entries) got.push_back({e.name, e.device});
  EXPECT_EQ(got,
            (std::vector<std::pair<std::string, std::string>>{{"COM2", "/dev/null"},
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
  EXPECT_EQ(PublishPort("/dev/pts/98"), std::optional<std::string>("COM3"));
  EXPECT_EQ(ResolvePortName("COM3"), std::optional<std::string>("/dev/pts/98"));

  EXPECT_EQ(PublishPort("/dev/pts/99", "COM2"), std::nullopt);  // taken by a live link
  Link("COM5", table.directory() + "/gone");                    // left behind
  EXPECT_EQ(PublishPort("/dev/pts/99", "COM5"), std::optional<std::string>("COM5"));
  EXPECT_EQ(PublishPort("/dev/pts/99", "LPT1"), std::nullopt);

  UnpublishPort("COM3", "/dev/pts/other");
  EXPECT_TRUE(ResolvePortName("COM3").has_value());
  UnpublishPort("COM3", "/dev/pts/98");
  EXPECT_FALSE(ResolvePortName("COM3").has_value());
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

}  // namespace
}  // namespace ravlo
