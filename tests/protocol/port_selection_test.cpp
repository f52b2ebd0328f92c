// Choosing a port in ComboBox2: close first, configure for 2400 bit/s 8N1, open the named port.
#include <gtest/gtest.h>

#include <algorithm>

#include "protocol/error_report.h"
#include "protocol/port_selection.h"
#include "tests/protocol/panel_fixture.h"

namespace ravlo::testing {
namespace {

// Drives ComboBox2Change over a fake serial line and checks the platform calls, line settings and
// state it leaves. Choose() selects an entry and runs the handler under RunHandler, so a failing
// open ends up in errorReports; TakeCalls() then returns the opens and closes since the last look.
// Tests that expect an exact call list first empty the log after their setup step. The last test
// checks the name parser on its own.
struct PortPanel : Panel {
  PortPanel() : Panel(/*withTimer1=*/false) {
    controls.SetItems(ControlId::ComboBox2, {"OFF", "COM1", "COM3", "COM16", "COM17", "CNCA0"});
  }
  // The user picks an entry; the handler runs as every handler does, under the error report.
  void Choose(const std::string& name) {
    const auto items = controls.Items(ControlId::ComboBox2);
    const auto it = std::find(items.begin(), items.end(), name);
    // A name missing from the list gives index -1, which is how the empty name comes to mean no
    // selection.
    controls.SetItemIndex(ControlId::ComboBox2, it == items.end() ? -1 : int(it - items.begin()));
    RunHandler(controls, [this] { ComboBox2Change(ctx); });
  }
  // The platform calls since the last look.
  std::vector<std::string> TakeCalls() {
    std::vector<std::string> calls;
    // Other platform calls are left out but cleared with the rest; openLog is separate and keeps
    // the names of the whole test.
    for (const std::string& call : line.calls)
      if (call == "open" || call == "close") calls.push_back(call);
    line.calls.clear();
    return calls;
  }
};

TEST(ComboBox2Change, OtherPortClosesTheOpenOneAndOpensAt2400Baud8N1) {
  PortPanel p;
  p.Choose("COM1");
  ASSERT_TRUE(p.comm.PortOpen());
  p.TakeCalls();

  p.Choose("COM3");
  EXPECT_EQ(p.TakeCalls(), (std::vector<std::string>{"close", "open"}));
  EXPECT_EQ(p.line.openLog, (std::vector<std::string>{"COM1", "COM3"}));
  EXPECT_TRUE(p.comm.PortOpen());
  EXPECT_TRUE(p.state.PortReady);
  EXPECT_EQ(p.comm.CommPort(), TComPortNumber::pnCOM3);
  EXPECT_EQ(p.comm.InputLen(), 0u);
  EXPECT_EQ(p.comm.RThreshold(), 1u);
  const LineSettings& s = p.line.settings;
  EXPECT_EQ(s.baudRate, 2400u);
  EXPECT_EQ(s.byteSize, 8);
  EXPECT_EQ(s.parity, 0);
  // This field is a code and not a count: 0 means one stop bit.
  EXPECT_EQ(s.stopBits, 0);
  EXPECT_EQ(s.fRtsControl, 0);
  EXPECT_EQ(s.fDtrControl, 0);
  EXPECT_FALSE(s.fOutxCtsFlow || s.fOutX || s.fInX);
  EXPECT_TRUE(p.dialogs.empty());
  EXPECT_TRUE(p.controls.errorReports.empty());
}

TEST(ComboBox2Change, SamePortAgainIsClosedAndReopened) {
  PortPanel p;
  p.Choose("COM3");
  p.TakeCalls();
  p.Choose("COM3");
  EXPECT_EQ(p.TakeCalls(), (std::vector<std::string>{"close", "open"}));
  EXPECT_TRUE(p.comm.PortOpen());
  EXPECT_TRUE(p.dialogs.empty());  // never "COM Port has been opened!"
}

TEST(ComboBox2Change, WaitingInputIsDiscardedBeforeTheOpen) {
  PortPanel p;
  p.Choose("COM1");
  // Both names lead to the same fake line, so these bytes would still be waiting after the switch
  // if nothing purged them.
  p.Receive({1, 2, 3});
  p.Choose("COM3");
  EXPECT_TRUE(p.comm.PortOpen());
  EXPECT_EQ(p.comm.DataCount(), 0u);  // the open purges the driver's queue
}

TEST(ComboBox2Change, FailingOpenIsReportedAndLeavesNoPortOpen) {
  PortPanel p;
  p.Choose("COM1");
  ASSERT_TRUE(p.state.PortReady);
  // COM1 is closed before the open of COM3 is tried, so after the failure there is no port to fall
  // back on.
  p.line.failing.insert("open");
  p.Choose("COM3");
  EXPECT_EQ(p.controls.errorReports, std::vector<std::string>{"Error opening serial port."});
  EXPECT_FALSE(p.comm.PortOpen());
  EXPECT_TRUE(p.state.PortReady);  // unchanged; the closed port stops all sending anyway
  EXPECT_EQ(p.line.openLog.back(), "COM3");

  // The command buttons then ask for a port.
  p.Select(0, 0);
  // PortReady is still true here, so it is the closed port that makes the gate refuse.
  EXPECT_FALSE(CommandGate(p.ctx));
  EXPECT_EQ(p.controls.messages, std::vector<std::string>{"    Please Select CommPort !    "});
}

TEST(ComboBox2Change, FailingOpenFromClosedKeepsPortReadyFalse) {
  PortPanel p;
  p.line.failing.insert("open");
  p.Choose("COM1");
  EXPECT_EQ(p.controls.errorReports, std::vector<std::string>{"Error opening serial port."});
  // PortReady turns true only after an open succeeds; with no earlier success it keeps its start
  // value.
  EXPECT_FALSE(p.state.PortReady);
}

TEST(ComboBox2Change, OffClosesThePortAndClearsPortReady) {
  PortPanel p;
  p.Choose("COM1");
  p.TakeCalls();
  p.Choose("OFF");
  EXPECT_EQ(p.TakeCalls(), std::vector<std::string>{"close"});
  EXPECT_FALSE(p.comm.PortOpen());
  EXPECT_FALSE(p.state.PortReady);
}

TEST(ComboBox2Change, OffSendsNothingAndTheWatchdogKeepsTheDisplayHidden) {
  Panel p;
  p.controls.SetItems(ControlId::ComboBox2, {"OFF", "COM1"});
  p.controls.SetItemIndex(ControlId::ComboBox2, 1);
  ComboBox2Change(p.ctx);
  p.controls.SetItemIndex(ControlId::ComboBox2, 0);
  ComboBox2Change(p.ctx);
  p.Select(5, 0x0001);
  // On an open port the first three ticks would write this command twice and then a query.
  QueueCommand(p.state, kCmdMotion, kParamUp);
  p.controls.Show(ControlId::Image_Place_zhi_zhen);
  // Twelve ticks are 1800 ms, past the six without a reply that hide the display.
  p.Ticks(12);
  EXPECT_TRUE(p.line.written.empty());
  EXPECT_FALSE(p.controls.Visible(ControlId::Image_Place_zhi_zhen));
  EXPECT_TRUE(p.dialogs.empty());
}

TEST(ComboBox2Change, PortBeyondCom16OpensThePortItNames) {
  PortPanel p;
  p.Choose("COM16");
  EXPECT_EQ(p.comm.CommPort(), TComPortNumber::pnCOM16);
  p.Choose("COM17");
  EXPECT_EQ(p.line.openLog, (std::vector<std::string>{"COM16", "COM17"}));
  EXPECT_EQ(p.comm.PortName(), "COM17");
  EXPECT_TRUE(p.comm.PortOpen());
  EXPECT_TRUE(p.state.PortReady);
}

TEST(ComboBox2Change, NameWithoutAPortNumberOpensNothing) {
  for (const char* name : {"CNCA0", ""}) {  // "" stands for no selected entry
    SCOPED_TRACE(name);
    PortPanel p;
    p.Choose("COM1");
    p.TakeCalls();
    // CNCA0 is in the list and gets selected, the empty name is not, yet both only close COM1.
    p.Choose(name);
    EXPECT_EQ(p.TakeCalls(), std::vector<std::string>{"close"});
    EXPECT_FALSE(p.comm.PortOpen());
    EXPECT_EQ(p.line.openLog, std::vector<std::string>{"COM1"});
    EXPECT_TRUE(p.controls.errorReports.empty());
  }
}

TEST(PortNumberOfName, OnlyComAndADecimalNumber) {
  const std::pair<const char*, int> rows[] = {
      {"COM1", 0},   {"COM9", 8},     {"COM10", 9},   {"COM16", 15},
      {"COM17", 16}, {"COM255", 254}, {"COM256", -1}, {"COM99999999999", -1},
      {"COM0", -1},  {"COM01", -1},   {"com1", -1},   {"Com1", -1},
      {"COM", -1},   {"COM1 ", -1},   {" COM1", -1},  {"COM-1", -1},
      {"COMX", -1},  {"OFF", -1},     {"", -1},
  };
  // Ordinals run one below the port number, so COM255 is the highest accepted with 254, and -1
  // marks a rejected name. The eleven-digit number must be refused and not wrap into a valid port.
  for (const auto& [name, ordinal] : rows) {
    const auto port = PortNumberOfName(name);
    if (ordinal < 0) {
      EXPECT_FALSE(port.has_value()) << name;
    } else {
      ASSERT_TRUE(port.has_value()) << name;
      EXPECT_EQ(int(*port), ordinal) << name;
    }
  }
}

}  // namespace
}  // namespace ravlo::testing
