// The port table's folders as an installed system has them: the user's lasting folder, the
// system-wide one and the runtime folder the simulator publishes in, read in that order. All of
// them live under a temporary root here: HOME, XDG_CONFIG_HOME and XDG_RUNTIME_DIR point into
// it and the system-wide folder's root is the kernel tree's etcRoot.
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <QApplication>
#include <QComboBox>
#include <csignal>
#include <filesystem>
#include <memory>
#include <optional>

#include "app/main_form.h"
#include "serial/port_table.h"
#include "tests/support/manual_clock.h"
#include "tests/support/process/child_process.h"
#include "tests/support/pty.h"

namespace ravlo {
namespace {
namespace fs = std::filesystem;

// Sets or unsets an environment variable for the test's duration.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) previous_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (previous_)
      ::setenv(name_, previous_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> previous_;
};

class PortFolders : public ::testing::Test {
 protected:
  static fs::path Root() {
    std::string name = "port_folders_";
    name += std::to_string(::getpid());
    name += '_';
    name += ::testing::UnitTest::GetInstance()->current_test_info()->name();
    return fs::path(::testing::TempDir()) / name;
  }
  PortFolders()
      : root_(Root()),
        home_("HOME", (root_ / "home").string()),
        config_("XDG_CONFIG_HOME", (root_ / "config").string()),
        runtime_("XDG_RUNTIME_DIR", (root_ / "run").string()),
        portsDir_("RAVLO_PORTS_DIR", std::nullopt) {}
  void SetUp() override {
    fs::remove_all(root_);
    fs::create_directories(root_);
    SetKernelTree(
        {"/nonexistent-sysfs", "/nonexistent-proc", "/nonexistent-dev", (root_ / "etc").string()});
  }
  void TearDown() override {
    SetKernelTree({});
    fs::remove_all(root_);
  }

  fs::path lasting() const { return root_ / "config/ravlo/ports"; }
  fs::path system() const { return root_ / "etc/ravlo/ports"; }
  fs::path runtime() const { return root_ / "run/ravlo-ports"; }
  static void Link(const fs::path& dir, const std::string& name, const std::string& target) {
    fs::create_directories(dir);
    fs::create_symlink(target, dir / name);
  }
  static std::vector<std::pair<std::string, std::string>> Table() {
    std::vector<std::pair<std::string, std::string>> rows;
    if (const auto table = ListPortTable())
      for (const PortEntry& e : *table) rows.emplace_back(e.name, e.device);
    return rows;
  }
  // The port list of a freshly started window.
  std::vector<std::string> WindowList() {
    testing::ManualClock clock;
    MainForm form(clock, createSystemSerialPlatform(), QStringLiteral("Ravlo_motor_control"));
    form.Show();
    QApplication::processEvents();
    std::vector<std::string> names;
    for (int i = 0; i < form.View().ComboBox2()->count(); ++i)
      names.push_back(form.View().ComboBox2()->itemText(i).toStdString());
    return names;
  }

  fs::path root_;
  ScopedEnv home_, config_, runtime_, portsDir_;
};

TEST_F(PortFolders, TheSameNameInTwoFoldersIsTheEarlierFoldersAndTheWindowOpensThatOne) {
  testing::PtyPair a, b, c;
  Link(lasting(), "COM3", a.slavePath());
  Link(system(), "COM3", b.slavePath());
  Link(runtime(), "COM3", c.slavePath());
  Link(system(), "COM4", b.slavePath());
  Link(runtime(), "COM4", c.slavePath());
  Link(runtime(), "COM5", c.slavePath());
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"COM3", a.slavePath()}, {"COM4", b.slavePath()}, {"COM5", c.slavePath()}};
  EXPECT_EQ(Table(), expected);
  EXPECT_EQ(ResolvePortName("COM3"), a.slavePath());

  // Through the window: choosing COM3 sets up the lasting folder's line and no other.
  testing::ManualClock clock;
  MainForm form(clock, createSystemSerialPlatform(), QStringLiteral("Ravlo_motor_control"));
  form.Show();
  QApplication::processEvents();
  QComboBox* box = form.View().ComboBox2();
  ASSERT_EQ(box->count(), 3);
  const int index = box->findText(QStringLiteral("COM3"));
  ASSERT_GE(index, 0);
  box->setCurrentIndex(index);
  emit box->activated(index);
  ASSERT_TRUE(form.Comm1().PortOpen());
  const termios opened = a.slaveSettings();
  EXPECT_EQ(cfgetospeed(&opened), speed_t(B2400));
  for (const testing::PtyPair* other : {&b, &c}) {
    const termios t = other->slaveSettings();
    EXPECT_NE(cfgetospeed(&t), speed_t(B2400));
  }
}

TEST_F(PortFolders, FoldersThatAreNotThereAreSkippedAndNothingIsCreated) {
  EXPECT_EQ(ListPortTable(), std::nullopt);  // no folder and no hardware: nothing to list
  testing::PtyPair a;
  Link(runtime(), "COM2", a.slavePath());  // only the runtime folder exists
  EXPECT_EQ(WindowList(), std::vector<std::string>{"COM2"});
  EXPECT_FALSE(fs::exists(root_ / "config"));
  EXPECT_FALSE(fs::exists(root_ / "etc"));
  EXPECT_FALSE(fs::exists(root_ / "home"));
}

TEST_F(PortFolders, TheFoldersFollowTheEnvironment) {
  const std::string uid = std::to_string(::getuid());
  const std::string etc = (root_ / "etc/ravlo/ports").string();
  struct Case {
    std::optional<std::string> home, config, runtime, service, portsDir;
    std::vector<std::string> folders;
  };
  const std::string run = kServicePortsDir;
  const std::vector<Case> cases = {
      {"/h",
       "/c",
       "/r",
       std::nullopt,
       std::nullopt,
       {"/c/ravlo/ports", etc, run, "/r/ravlo-ports"}},
      {"/h",
       std::nullopt,
       "/r",
       std::nullopt,
       std::nullopt,
       {"/h/.config/ravlo/ports", etc, run, "/r/ravlo-ports"}},
      // Relative or empty XDG folders are not taken; without a runtime folder, /tmp.
      {"/h",
       "rel",
       "",
       std::nullopt,
       std::nullopt,
       {"/h/.config/ravlo/ports", etc, run, "/tmp/ravlo-ports-" + uid}},
      {"/h",
       "/c",
       std::nullopt,
       std::nullopt,
       std::nullopt,
       {"/c/ravlo/ports", etc, run, "/tmp/ravlo-ports-" + uid}},
      // The system service: no XDG runtime folder, systemd's RuntimeDirectory=ravlo.
      {"/h", "/c", std::nullopt, "/run/ravlo", std::nullopt, {"/c/ravlo/ports", etc, run}},
      {"/h",
       "/c",
       std::nullopt,
       "/run/x",
       std::nullopt,
       {"/c/ravlo/ports", etc, run, "/run/x/ports"}},
      {"/h",
       "/c",
       "/r",
       "/run/ravlo",
       std::nullopt,
       {"/c/ravlo/ports", etc, run, "/r/ravlo-ports"}},
      {"/h", "/c", "/r", std::nullopt, "/only", {"/only"}},
  };
  for (const Case& c : cases) {
    ScopedEnv home("HOME", c.home), config("XDG_CONFIG_HOME", c.config),
        runtime("XDG_RUNTIME_DIR", c.runtime), service("RUNTIME_DIRECTORY", c.service),
        dir("RAVLO_PORTS_DIR", c.portsDir);
    EXPECT_EQ(PortTableDirectories(), c.folders);
    EXPECT_EQ(PortTableDirectory(), c.folders.back());
  }
  // No HOME: the home folder of the user database.
  ScopedEnv home("HOME", std::nullopt), config("XDG_CONFIG_HOME", std::nullopt);
  const std::vector<std::string> folders = PortTableDirectories();
  ASSERT_EQ(folders.size(), 4u);
  EXPECT_EQ(fs::path(folders[0]).filename(), "ports");
  EXPECT_EQ(folders[0].rfind('/', 0), 0u);
}

TEST_F(PortFolders, ALastingNameOutlivesTheWindowAndTheSimulator) {
  testing::PtyPair adapter;
  Link(lasting(), "COM2", adapter.slavePath());
  Link(lasting(), "COM1", "/dev/serial/by-id/usb-unplugged-adapter");  // reserved, not listed
  EXPECT_EQ(WindowList(), std::vector<std::string>{"COM2"});
  EXPECT_EQ(WindowList(), std::vector<std::string>{"COM2"});  // a new window lists it again

  for (int run = 0; run < 2; ++run) {
    testing::ChildProcess sim(RAVLO_SIM_PROGRAM, {"--learnable", "--quiet"});
    ASSERT_TRUE(sim.WaitForOutput("\n", 10000)) << sim.Err();
    // The first free name: neither the lasting one nor the unplugged adapter's.
    EXPECT_EQ(sim.Out().rfind("port COM3 /dev/pts/", 0), 0u) << sim.Out();
    EXPECT_TRUE(fs::is_symlink(runtime() / "COM3"));
    EXPECT_EQ(WindowList(), (std::vector<std::string>{"COM2", "COM3"}));
    sim.Signal(SIGTERM);
    EXPECT_EQ(sim.Wait(10000), 0);
    EXPECT_EQ(WindowList(), std::vector<std::string>{"COM2"});
    EXPECT_EQ(fs::read_symlink(lasting() / "COM2"), adapter.slavePath());
  }
  // A simulator asked for a name a lasting folder holds does not shadow it.
  const testing::Result named = testing::RunProgram(RAVLO_SIM_PROGRAM, {"--name", "COM2"});
  EXPECT_NE(named.code, 0);
  EXPECT_FALSE(fs::exists(fs::symlink_status(runtime() / "COM2")));
  EXPECT_EQ(fs::read_symlink(lasting() / "COM2"), adapter.slavePath());
}

}  // namespace
}  // namespace ravlo
