// The real window on the offscreen platform, on real timers, against a transmitter reached
// over TCP: the built simulator listening on loopback (or a small far end of the test's own)
// named in the port table by a tcp:// link. Listing, driving a motor, and the network's
// faults: refused, a name that does not resolve, the far end closing, a reply cut short, a
// stopped peer and, inside a network namespace, a peer whose packets are dropped.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>

#include "app/main_form.h"
#include "protocol/status_replies.h"
#include "serial/port_table.h"
#include "tests/network/loopback.h"
#include "tests/support/process/child_process.h"
#include "tests/support/pty.h"
#include "timing/timer.h"

namespace ravlo {
namespace {

using testing::ChildProcess;
using testing::UnusedLoopbackPort;

// A far end that answers the first status query with the first 5 bytes of a reply and then
// closes the connection: a transmitter's host that went down in the middle of a reply.
class CutShortPeer {
 public:
  CutShortPeer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 1);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      uint8_t frame[7];
      size_t got = 0;
      while (got < sizeof frame) {
        const ssize_t n = ::recv(c, frame + got, sizeof frame - got, 0);
        if (n <= 0) break;
        got += size_t(n);
      }
      const uint8_t start[] = {0xD8, 5, 1, 0, 0};
      ::send(c, start, sizeof start, MSG_NOSIGNAL);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      ::close(c);
      served_ = true;
    });
  }
  ~CutShortPeer() {
    ::shutdown(fd_, SHUT_RDWR);  // ends an accept still waiting
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  bool served() const { return served_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> served_{false};
};

class PanelOnNetworkPort : public ::testing::Test {
 protected:
  void SetUp() override {
    SetKernelTree({"/nonexistent-sysfs", "/nonexistent-proc", "/nonexistent-dev"});
    ControllerState() = TControllerState{};
    // Message boxes would wait for a person: note their text and close them.
    closer_.setInterval(20);
    QObject::connect(&closer_, &QTimer::timeout, [this] {
      if (QWidget* modal = QApplication::activeModalWidget()) {
        if (auto* box = qobject_cast<QMessageBox*>(modal))
          messages_.push_back(box->text().toStdString());
        else
          messages_.push_back("?");
        modal->close();
      }
    });
    closer_.start();
    // The longest the event loop went without running a 10 ms timer: a frozen window.
    heartbeat_.setInterval(10);
    QObject::connect(&heartbeat_, &QTimer::timeout, [this] {
      if (sinceBeat_.isValid())
        longestGapMs_ = std::max<int64_t>(longestGapMs_, sinceBeat_.elapsed());
      sinceBeat_.start();
    });
    heartbeat_.start();
  }
  void TearDown() override {
    form_.reset();
    if (sim_) {
      sim_->Signal(SIGCONT);
      sim_->Signal(SIGTERM);
      sim_->Wait(5000);
    }
    SetKernelTree({});
  }

  // The simulator listening on loopback, published as COM7; returns its URL.
  std::string StartSim(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--listen",  "127.0.0.1:0", "--name", "COM7",
                                     "--plain",   "--motor",     "5:1@40", "--limits",
                                     "5:1=25,60", "--travel",    "2"};
    args.insert(args.end(), extra.begin(), extra.end());
    sim_ = std::make_unique<ChildProcess>(RAVLO_SIM_PROGRAM, args);
    EXPECT_TRUE(sim_->WaitForOutput("\n", 5000)) << sim_->Err();
    const std::string first = sim_->Out().substr(0, sim_->Out().find('\n'));
    EXPECT_EQ(first.rfind("port tcp://127.0.0.1:", 0), 0u) << first;
    return first.substr(5);
  }
  void StartForm() {
    form_ = std::make_unique<MainForm>(*timers_, createSystemSerialPlatform(),
                                       QStringLiteral("Ravlo_motor_control"));
    form_->Show();
    QApplication::processEvents();
  }
  PanelView& view() { return form_->View(); }
  TControllerState& state() { return form_->State(); }
  bool PortOpen() { return form_->Comm1().PortOpen(); }

  QStringList PortList() {
    QStringList items;
    for (int i = 0; i < view().ComboBox2()->count(); ++i) items << view().ComboBox2()->itemText(i);
    return items;
  }
  // Picks a port as the user does; returns how long the window was busy with it, in ms.
  int64_t ChoosePort(const QString& name) {
    QComboBox* box = view().ComboBox2();
    const int index = box->findText(name);
    EXPECT_GE(index, 0) << name.toStdString();
    QElapsedTimer took;
    took.start();
    box->setCurrentIndex(index);
    emit box->activated(index);
    const int64_t ms = took.elapsed();
    QTest::qWait(100);  // a message box is noted and closed
    return ms;
  }
  void ChooseReceiver5Channel1() {
    QComboBox* box = view().ComboBox1();
    const int index = box->findText(QStringLiteral("5"));
    ASSERT_GE(index, 0);
    box->setCurrentIndex(index);
    emit box->activated(index);
    ASSERT_EQ(state().ReceiverId, 5);
  }
  void ClickOn(ControlId id) {
    const QPoint p = view().RectOf(id).center();
    QTest::mouseMove(&view(), p);
    QTest::mousePress(&view(), Qt::LeftButton, {}, p);
    QTest::mouseRelease(&view(), Qt::LeftButton, {}, p);
  }
  int PointerPercent() {
    return (view().Left(ControlId::Image_Place_zhi_zhen) - kPointerLeftAtZero) / 2;
  }
  bool PointerShown() { return view().Visible(ControlId::Image_Place_zhi_zhen); }
  // Runs the event loop until done() holds or timeoutMs has passed.
  static bool WaitFor(const std::function<bool()>& done, int timeoutMs) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
      if (t.elapsed() > timeoutMs) return false;
      QTest::qWait(20);
    }
    return true;
  }
  bool Heard(const std::string& words) {
    sim_->Pump(0);
    return sim_->Out().find(words) != std::string::npos;
  }
  // The port open on the simulator with receiver 5, channel 1 chosen, its replies arriving.
  void OpenAndSeeReplies() {
    ChoosePort(QStringLiteral("COM7"));
    ASSERT_TRUE(PortOpen()) << (messages_.empty() ? "" : messages_.back());
    ChooseReceiver5Channel1();
    ASSERT_TRUE(WaitFor([&] { return PointerShown() && PointerPercent() == 40; }, 10000))
        << sim_->Out();
  }
  static void Report(const std::string& what, int64_t ms) {
    std::printf("[ measured ] %s: %lld ms\n", what.c_str(), static_cast<long long>(ms));
  }

  testing::ScopedPortTable table_;
  std::unique_ptr<TimerSource> timers_ = createEventLoopTimerSource();
  std::unique_ptr<ChildProcess> sim_;
  std::unique_ptr<MainForm> form_;
  QTimer closer_;
  QTimer heartbeat_;
  QElapsedTimer sinceBeat_;
  int64_t longestGapMs_ = 0;
  std::vector<std::string> messages_;
};

TEST_F(PanelOnNetworkPort, ListsNetworkEntriesAndDrivesAMotorThroughOne) {
  StartSim();
  // Well-formed URLs are listed whatever the network says; a malformed one, and anything
  // else that is no tty, is not.
  table_.link("COM11", "tcp://nohost.invalid:4001");
  table_.link("COM12", "tcp://127.0.0.1");
  table_.link("COM13", "tcp://[::1:4001");
  table_.link("COM14", "tcp://127.0.0.1:99999");
  table_.link("COM15", "/dev/null");
  { std::ofstream(table_.directory() + "/plain-file") << "x"; }
  table_.link("COM16", table_.directory() + "/plain-file");
  StartForm();
  EXPECT_EQ(PortList(), (QStringList{"COM11", "COM7"}));

  OpenAndSeeReplies();
  EXPECT_TRUE(Heard("connection from 127.0.0.1:"));
  ClickOn(ControlId::Label_xia);
  ASSERT_TRUE(WaitFor([&] { return PointerPercent() >= 80; }, 10000)) << PointerPercent();
  EXPECT_TRUE(Heard("receiver 5, channels 1: Down"));
  EXPECT_TRUE(PortOpen());
  EXPECT_TRUE(messages_.empty()) << messages_.front();

  const QString dir = qEnvironmentVariable("RAVLO_TEST_ARTIFACTS", QDir::tempPath());
  QDir().mkpath(dir);
  view().grab().save(dir + QStringLiteral("/network-port-panel.png"));
}

// Ports that cannot be opened: the same error report as a missing serial port, within the
// open's bound, and the window goes on.
TEST_F(PanelOnNetworkPort, RefusedAndUnresolvableHostsReportTheOpenErrorWithoutFreezing) {
  table_.link("COM3", "tcp://127.0.0.1:" + std::to_string(UnusedLoopbackPort()));
  table_.link("COM4", "tcp://nohost.invalid:4001");
  StartForm();
  for (const char* name : {"COM3", "COM4"}) {
    SCOPED_TRACE(name);
    messages_.clear();
    const int64_t ms = ChoosePort(QString::fromLatin1(name));
    Report(std::string("open of ") + name, ms);
    EXPECT_LT(ms, 10000);
    EXPECT_FALSE(PortOpen());
    ASSERT_TRUE(WaitFor([&] { return !messages_.empty(); }, 5000));
    EXPECT_EQ(messages_.front(), "Error opening serial port.");
  }
}

// The far end closing is an unplugged adapter: the port closes without a word and needs to
// be chosen again, which works once the line is back.
TEST_F(PanelOnNetworkPort, FarEndClosingClosesThePortLikeAnUnplug) {
  StartSim();
  StartForm();
  OpenAndSeeReplies();
  QElapsedTimer t;
  t.start();
  sim_->WriteStdin("unplug\n");
  ASSERT_TRUE(WaitFor([&] { return !PortOpen(); }, 10000));
  Report("port closed after the far end closed", t.elapsed());
  EXPECT_TRUE(messages_.empty());
  QTest::qWait(400);  // ticks on a closed port send nothing and report nothing
  EXPECT_TRUE(messages_.empty());

  sim_->WriteStdin("replug\n");
  ASSERT_TRUE(sim_->WaitForOutput("line plugged in again", 5000)) << sim_->Out();
  ChoosePort(QStringLiteral("COM7"));
  ASSERT_TRUE(PortOpen());
  ClickOn(ControlId::Label_xia);
  EXPECT_TRUE(WaitFor([&] { return PointerPercent() >= 60; }, 10000)) << PointerPercent();
}

TEST_F(PanelOnNetworkPort, KilledFarEndClosesThePort) {
  StartSim();
  StartForm();
  OpenAndSeeReplies();
  QElapsedTimer t;
  t.start();
  sim_->Signal(SIGKILL);
  sim_->Wait(5000);
  ASSERT_TRUE(WaitFor([&] { return !PortOpen(); }, 10000));
  Report("port closed after the far end was killed", t.elapsed());
  EXPECT_TRUE(messages_.empty());
}

TEST_F(PanelOnNetworkPort, ReplyCutShortByAClosedConnectionMovesNothing) {
  CutShortPeer peer;
  table_.link("COM8", "tcp://127.0.0.1:" + std::to_string(peer.port()));
  StartForm();
  ChoosePort(QStringLiteral("COM8"));
  ASSERT_TRUE(PortOpen());
  ChooseReceiver5Channel1();
  ASSERT_TRUE(WaitFor([&] { return !PortOpen(); }, 10000));
  EXPECT_TRUE(peer.served());
  EXPECT_FALSE(PointerShown());
  EXPECT_TRUE(messages_.empty());
}

// A stopped far end still has its kernel acknowledging: to the panel it is a transmitter that
// does not answer. The port stays open, the window runs, and the replies come back with it.
TEST_F(PanelOnNetworkPort, StoppedFarEndIsATransmitterThatDoesNotAnswer) {
  StartSim();
  StartForm();
  OpenAndSeeReplies();
  sim_->Signal(SIGSTOP);
  longestGapMs_ = 0;
  ClickOn(ControlId::Label_xia);
  QTest::qWait(3000);
  EXPECT_TRUE(PortOpen());
  EXPECT_EQ(PointerPercent(), 40);
  Report("longest event loop gap with the far end stopped", longestGapMs_);
  EXPECT_LT(longestGapMs_, 10000);
  sim_->Signal(SIGCONT);
  EXPECT_TRUE(WaitFor([&] { return PointerPercent() >= 60; }, 10000)) << PointerPercent();
  EXPECT_TRUE(messages_.empty());
}

// Inside a network namespace of its own (RAVLO_TEST_NETNS, see CMakeLists.txt): loopback goes
// down, so the far end's packets vanish without a word. The keep-alive and user time-out end
// the connection, and the port closes as for an unplug; the window never freezes.
TEST_F(PanelOnNetworkPort, SilentNetworkClosesThePortWithinTheKeepAliveTime) {
  if (std::getenv("RAVLO_TEST_NETNS") == nullptr)
    GTEST_SKIP() << "runs in a network namespace of its own (ctest -L network)";
  StartSim();
  StartForm();
  OpenAndSeeReplies();
  longestGapMs_ = 0;
  QElapsedTimer t;
  t.start();
  ASSERT_EQ(std::system("ip link set lo down"), 0);
  ASSERT_TRUE(WaitFor([&] { return !PortOpen(); }, 60000));
  Report("port closed after loopback went silent", t.elapsed());
  Report("longest event loop gap meanwhile", longestGapMs_);
  EXPECT_LT(longestGapMs_, 10000);
  EXPECT_TRUE(messages_.empty());
  ASSERT_EQ(std::system("ip link set lo up"), 0);
}

}  // namespace
}  // namespace ravlo
