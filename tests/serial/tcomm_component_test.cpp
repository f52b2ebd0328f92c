// TComm over the in-memory platform: what a pseudo-terminal cannot show (line levels, the
// settings record's flag word, driver failures, modem lines) and the poll's order.
#include <gtest/gtest.h>

#include <algorithm>

#include "serial/port_discovery.h"
#include "serial/tcomm.h"
#include "tests/support/fake_serial_platform.h"
#include "tests/support/manual_clock.h"

namespace ravlo {
namespace {

using testing::FakeLine;
using testing::FakeSerialPlatform;
using testing::ManualClock;

// Drives TComm through a fake platform that shares its line object with the test: a test sets
// driver state in line, acts on comm, then reads line back. The fake logs driver calls as text in
// line.calls, so order and count can be checked as well as results. Timer polls run when a test
// advances the manual clock, once per 100 ms. The hooks write to dialogs and trace, which tells a
// failure shown to the user from one that is raised.
class FakeComm : public ::testing::Test {
 protected:
  FakeComm() {
    CommHooks hooks;
    hooks.showErrorDialog = [this](const std::string& text) { dialogs.push_back(text); };
    hooks.processMessages = [this] { trace.push_back("pump"); };
    comm = std::make_unique<TComm>(clock, std::make_unique<FakeSerialPlatform>(line), hooks);
  }

  int CountCalls(const std::string& name) const {
    return int(std::count(line.calls.begin(), line.calls.end(), name));
  }
  std::string OpenError() {
    try {
      comm->SetPortOpen(true);
    } catch (const ECommError& e) {
      return e.what();
    }
    return "";
  }

  FakeLine line;
  ManualClock clock;
  std::vector<std::string> dialogs;
  std::vector<std::string> trace;
  // Declared last so that it is destroyed first: its hooks capture this fixture, and it works on
  // line and clock, which must outlive it.
  std::unique_ptr<TComm> comm;
};

// clearError is the query a poll makes while a port is held, so its count is the number of polls:
// none at 99 ms, one at 100, three at 300. Another 500 ms after destruction adds none, so the
// timer went with the component.
TEST_F(FakeComm, PollsEveryHundredMillisecondsFromConstructionOnButNotAfterDestruction) {
  line.open = true;  // pretend a port is held so each poll queries the driver
  clock.advance(99);
  EXPECT_EQ(CountCalls("clearError"), 0);
  clock.advance(1);
  EXPECT_EQ(CountCalls("clearError"), 1);
  clock.advance(200);
  EXPECT_EQ(CountCalls("clearError"), 3);
  comm.reset();
  clock.advance(500);
  EXPECT_EQ(CountCalls("clearError"), 3);
}

TEST_F(FakeComm, OpenRunsItsStepsInOrderOnTheNamedPort) {
  comm->SetCommPort(TComPortNumber::pnCOM16);
  comm->SetPortOpen(true);
  ASSERT_TRUE(comm->PortOpen());
  EXPECT_EQ(line.openedName, "COM16");
  // The settings are read before they are written because TComm changes some fields and must hand
  // the driver's own values back for the rest.
  EXPECT_EQ(line.calls, (std::vector<std::string>{"open", "setupQueues", "purge 15", "getSettings",
                                                  "setSettings"}));
  comm->SetPortOpen(false);
  EXPECT_FALSE(comm->PortOpen());
  EXPECT_EQ(line.calls.back(), "close");
  comm->SetPortOpen(false);  // already closed: nothing at all
  EXPECT_EQ(CountCalls("close"), 1);
  EXPECT_TRUE(dialogs.empty());
}

TEST_F(FakeComm, OpenFailuresRaiseAndLeaveThePortClosed) {
  line.failing = {"open"};
  EXPECT_EQ(OpenError(), "Error opening serial port");
  EXPECT_FALSE(comm->PortOpen());

  // Assigning replaces the set, so open works again and the failure moves to the next step.
  line.failing = {"setupQueues"};
  EXPECT_EQ(OpenError(), "Cannot setup comm buffer");
  EXPECT_FALSE(comm->PortOpen());
  EXPECT_EQ(line.calls.back(), "close");  // the handle just opened is closed again
}

TEST_F(FakeComm, SettingsSetterChangesNothingForTheSameValueAndAppliesAtOnceWhenOpen) {
  comm->SetBaudRate(TBaudRate::br2400);  // closed: stored only
  EXPECT_TRUE(line.calls.empty());
  comm->SetPortOpen(true);
  EXPECT_EQ(line.settings.baudRate, 2400u);

  comm->SetRTSEnabled(true);
  comm->SetDTREnabled(true);
  // Both lines are raised as a probe: rewriting the record drops them, so if they stay up no write
  // took place.
  ASSERT_TRUE(line.dtr && line.rts);
  const int writes = CountCalls("setSettings");
  comm->SetBaudRate(TBaudRate::br2400);
  comm->SetParity(TParity::None);
  EXPECT_EQ(CountCalls("setSettings"), writes);
  EXPECT_TRUE(line.dtr);

  // Another value rewrites the record, which also leaves DTR and RTS off again.
  comm->SetBaudRate(TBaudRate::br115200);
  EXPECT_EQ(CountCalls("setSettings"), writes + 1);
  EXPECT_EQ(line.settings.baudRate, 115200u);
  EXPECT_FALSE(line.dtr);
  EXPECT_FALSE(line.rts);
}

TEST_F(FakeComm, LineLevelsFollowHandshakingAndTheEnabledProperties) {
  // Written while closed: nothing happens and the value is not kept.
  comm->SetDTREnabled(true);
  comm->SetRTSEnabled(true);
  EXPECT_FALSE(comm->DTREnabled());
  EXPECT_FALSE(comm->RTSEnabled());
  EXPECT_TRUE(line.calls.empty());

  comm->SetPortOpen(true);
  EXPECT_FALSE(line.dtr);
  EXPECT_FALSE(line.rts);

  comm->SetHwHandShaking(THWHandShaking::hhNoneRTSON);
  EXPECT_TRUE(line.rts);
  EXPECT_FALSE(line.dtr);

  comm->SetDTREnabled(true);
  EXPECT_TRUE(line.dtr);
  EXPECT_TRUE(comm->DTREnabled());
  comm->SetRTSEnabled(false);
  EXPECT_FALSE(line.rts);
  EXPECT_FALSE(comm->RTSEnabled());
}

// One row pairs the property values given to TComm with the driver record they must produce. Rows
// are filled by position, so a field moved here shifts their values.
struct FlagCase {
  const char* name;
  THWHandShaking hw;
  TSWHandShaking sw;
  TParity parity;
  TDataBits dataBits;
  TStopBits stopBits;
  // expected record
  bool fParity, fOutxCtsFlow, fOutX, fInX;
  // In the rows, RTS control is 0 for hhNone, 1 for hhNoneRTSON and 2 for hhRTSCTS. Stop codes 0,
  // 1 and 2 mean one, one and a half and two stop bits, so the code is not the number of bits.
  uint8_t fRtsControl, byteSize, parityCode, stopCode;
};

class SettingsRecord : public FakeComm, public ::testing::WithParamInterface<FlagCase> {};

TEST_P(SettingsRecord, ReplacesTheWholeFlagWordAndKeepsTheOtherFields) {
  const FlagCase& c = GetParam();
  // The driver's record before: every flag on, odd values in the fields that must stay.
  LineSettings& s = line.settings;
  s.fBinary = false;
  s.fParity = s.fOutxCtsFlow = s.fOutxDsrFlow = s.fDsrSensitivity = s.fTXContinueOnXoff = true;
  s.fOutX = s.fInX = s.fErrorChar = s.fNull = s.fAbortOnError = true;
  s.fDtrControl = 2;
  // No row expects 3 here, so a value left over from the driver cannot pass.
  s.fRtsControl = 3;
  s.xonLim = 77;
  s.xoffLim = 88;
  s.xonChar = 0x21;
  s.xoffChar = 0x22;
  s.errorChar = 0x23;
  s.eofChar = 0x24;
  s.evtChar = 0x25;

  // Set while closed, so these are only stored; opening then builds the record from all five.
  comm->SetHwHandShaking(c.hw);
  comm->SetSwHandShaking(c.sw);
  comm->SetParity(c.parity);
  comm->SetDataBits(c.dataBits);
  comm->SetStopBits(c.stopBits);
  comm->SetPortOpen(true);

  EXPECT_TRUE(s.fBinary);
  EXPECT_EQ(s.fParity, c.fParity);
  EXPECT_EQ(s.fOutxCtsFlow, c.fOutxCtsFlow);
  EXPECT_EQ(s.fOutX, c.fOutX);
  EXPECT_EQ(s.fInX, c.fInX);
  EXPECT_EQ(s.fRtsControl, c.fRtsControl);
  EXPECT_EQ(s.fDtrControl, 0);
  EXPECT_FALSE(s.fOutxDsrFlow || s.fDsrSensitivity || s.fTXContinueOnXoff || s.fErrorChar ||
               s.fNull || s.fAbortOnError);
  EXPECT_EQ(s.byteSize, c.byteSize);
  EXPECT_EQ(s.parity, c.parityCode);
  EXPECT_EQ(s.stopBits, c.stopCode);
  EXPECT_EQ(s.xonLim, 77);
  EXPECT_EQ(s.xoffLim, 88);
  EXPECT_EQ(s.xonChar, 0x21);
  EXPECT_EQ(s.xoffChar, 0x22);
  EXPECT_EQ(s.errorChar, 0x23);
  EXPECT_EQ(s.eofChar, 0x24);
  EXPECT_EQ(s.evtChar, 0x25);
}

// The rows try hardware and software flow control alone and together. For example,
// rtscts_5_space_1_5 must give CTS flow on, RTS control 2, byte size 5, parity code 4 and stop
// code 1, with fParity true because a parity other than None is chosen.
INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsRecord,
    ::testing::Values(
        FlagCase{"transmitter_8N1", THWHandShaking::hhNone, TSWHandShaking::shNone, TParity::None,
                 TDataBits::DB8, TStopBits::SB1, false, false, false, false, 0, 8, 0, 0},
        FlagCase{"rts_on_7E2", THWHandShaking::hhNoneRTSON, TSWHandShaking::shNone, TParity::Even,
                 TDataBits::DB7, TStopBits::SB2, true, false, false, false, 1, 7, 2, 2},
        FlagCase{"rtscts_5_space_1_5", THWHandShaking::hhRTSCTS, TSWHandShaking::shNone,
                 TParity::Space, TDataBits::DB5, TStopBits::SB1_5, true, true, false, false, 2, 5,
                 4, 1},
        FlagCase{"xonxoff_6_mark", THWHandShaking::hhNone, TSWHandShaking::shXonXoff, TParity::Mark,
                 TDataBits::DB6, TStopBits::SB1, true, false, true, true, 0, 6, 3, 0},
        FlagCase{"both_odd", THWHandShaking::hhRTSCTS, TSWHandShaking::shXonXoff, TParity::Odd,
                 TDataBits::DB8, TStopBits::SB1, true, true, true, true, 2, 8, 1, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FakeComm, SettingsFailuresAreSilent) {
  line.failing = {"getSettings", "setSettings"};
  comm->SetPortOpen(true);
  EXPECT_TRUE(comm->PortOpen());
  comm->SetBaudRate(TBaudRate::br19200);
  EXPECT_TRUE(dialogs.empty());
}

TEST_F(FakeComm, MoreThanTheBufferWaitingIsDiscardedAndThePreviousInputStays) {
  comm->SetPortOpen(true);
  line.incoming = {0x01, 0x02};
  const uint8_t* bytes = nullptr;
  // The result is the index of the last byte, not the count: two bytes give 1.
  ASSERT_EQ(comm->ReadCommData(bytes), 1);

  // One byte over the 4096-byte buffer. The whole queue is thrown away, rather than its first 4096
  // bytes taken, and the result still describes the earlier two bytes.
  line.incoming.assign(4097, 0x33);
  ASSERT_EQ(comm->ReadCommData(bytes), 1);
  EXPECT_EQ(bytes[0], 0x01);
  EXPECT_EQ(bytes[1], 0x02);
  EXPECT_TRUE(line.incoming.empty());
  EXPECT_EQ(line.calls.back(), "purge 8");

  line.incoming.assign(4096, 0x44);  // exactly the buffer: taken whole
  EXPECT_EQ(comm->ReadCommData(bytes), 4095);
  EXPECT_EQ(bytes[4095], 0x44);
}

// Input fetches and then turns the buffer into text. When the driver's read fails the buffer is
// left alone, so the old AB comes back and not an empty string.
TEST_F(FakeComm, FailedReadKeepsThePreviousInput) {
  comm->SetPortOpen(true);
  line.incoming = {0x41, 0x42};
  EXPECT_EQ(comm->Input(), "AB");
  line.incoming = {0x43};
  line.failing = {"read"};
  EXPECT_EQ(comm->Input(), "AB");
}

TEST_F(FakeComm, DataCountReadsTheQueueAndZeroDiscardsIt) {
  EXPECT_EQ(comm->DataCount(), 0u);  // closed
  comm->SetDataCount(0);
  EXPECT_TRUE(line.calls.empty());
  comm->SetPortOpen(true);
  line.incoming = {1, 2, 3};
  EXPECT_EQ(comm->DataCount(), 3u);
  comm->SetDataCount(5);
  EXPECT_EQ(comm->DataCount(), 3u);
  comm->SetDataCount(0);
  EXPECT_EQ(comm->DataCount(), 0u);
}

// One poll offers received data, then modem changes, then line errors, and pumps messages after
// each step. The error step looks at the mask last, so it reports 8, picked up by the fetch in the
// data handler, and not the 4 the poll began with.
TEST_F(FakeComm, PollRunsItsStepsInOrderWithTheLatestErrorMask) {
  comm->SetPortOpen(true);
  comm->SetRThreshold(1);
  line.incoming = {1};
  line.modemBits = kMsCtsOn;
  line.lineErrors = 0x04;
  comm->OnReceiveData = [&](TComm& c) {
    trace.push_back("data");
    line.lineErrors = 0x08;  // the fetch inside the handler replaces the poll's mask
    const uint8_t* bytes = nullptr;
    // This fetch also empties the queue; otherwise the second poll below would fire data again.
    c.ReadCommData(bytes);
  };
  comm->OnModemStateChange = [&](TComm&, uint32_t event) {
    trace.push_back("modem " + std::to_string(event));
  };
  comm->OnReceiveError = [&](TComm&, uint32_t mask) {
    trace.push_back("error " + std::to_string(mask));
  };
  clock.advance(100);
  EXPECT_EQ(trace,
            (std::vector<std::string>{"data", "pump", "modem 8", "pump", "error 8", "pump"}));
  EXPECT_EQ(comm->CommError(), 0x08u);

  trace.clear();
  clock.advance(100);  // nothing waiting, no change, no errors: only the pumps
  EXPECT_EQ(trace, (std::vector<std::string>{"pump", "pump", "pump"}));
}

TEST_F(FakeComm, UnassignedEventsAreSkipped) {
  comm->SetPortOpen(true);
  comm->SetRThreshold(1);
  line.incoming = {1};
  line.modemBits = kMsRingOn;
  line.lineErrors = 1;
  EXPECT_NO_THROW(clock.advance(100));
  EXPECT_EQ(comm->CommEvent(), uint32_t(kEvRing));
}

// Each step is compared with the one before it, so their order matters. A line going on and a line
// going off add the same event value: in the third step RLSD rises and CTS falls, giving kEvRlsd |
// kEvCts, while DSR stays on and adds nothing.
TEST_F(FakeComm, ModemLineChangesAddTheirEventValues) {
  struct Step {
    uint32_t bits;
    uint32_t event;
    bool cd, dsr, ri, cts;
  } steps[] = {
      {kMsCtsOn | kMsDsrOn, kEvCts | kEvDsr, false, true, false, true},  // first check
      {kMsCtsOn | kMsDsrOn, 0, false, true, false, true},
      {kMsRlsdOn | kMsDsrOn, kEvRlsd | kEvCts, true, true, false, false},
      {kMsRlsdOn | kMsDsrOn | kMsRingOn, kEvRing, true, true, true, false},
      {0, kEvRlsd | kEvDsr | kEvRing, false, false, false, false},
  };
  std::vector<uint32_t> reported;
  comm->OnModemStateChange = [&](TComm&, uint32_t e) { reported.push_back(e); };
  comm->SetPortOpen(true);
  for (const Step& s : steps) {
    line.modemBits = s.bits;
    reported.clear();
    clock.advance(100);
    EXPECT_EQ(comm->CommEvent(), s.event);
    EXPECT_EQ(reported, s.event ? std::vector<uint32_t>{s.event} : std::vector<uint32_t>{});
    EXPECT_EQ(comm->CDHolding(), s.cd);
    EXPECT_EQ(comm->DSRHolding(), s.dsr);
    EXPECT_EQ(comm->RIHolding(), s.ri);
    EXPECT_EQ(comm->CTSHolding(), s.cts);
  }

  // Unreadable lines: no event, states kept.
  line.modemBits = kMsCtsOn;
  // CTS would count as a change if it could be read, and the last step left a nonzero event, so
  // the zero below shows that a failed read also resets CommEvent.
  line.failing = {"modemStatus"};
  clock.advance(100);
  EXPECT_EQ(comm->CommEvent(), 0u);
  EXPECT_FALSE(comm->CTSHolding());
}

TEST_F(FakeComm, HandlerClosingThePortMakesThePollRaise) {
  comm->SetPortOpen(true);
  comm->SetRThreshold(1);
  line.incoming = {1};
  comm->OnReceiveData = [](TComm& c) { c.SetPortOpen(false); };
  try {
    // Called directly rather than through the clock, so the error lands in this try block. The
    // handler leaves the port closed, and the rest of the poll raises because it needs an open
    // one.
    comm->PollPort();
    FAIL() << "no error";
  } catch (const ECommError& e) {
    EXPECT_STREQ(e.what(), "COM Port is not opened yet!");
  }
}

// Five polls fall in the 500 ms. The first finds the device gone and closes the port before the
// receive event, so the two waiting bytes never reach the handler.
TEST_F(FakeComm, VanishedDeviceClosesThePortOnce) {
  comm->SetPortOpen(true);
  comm->SetRThreshold(1);
  int fired = 0;
  comm->OnReceiveData = [&](TComm&) { ++fired; };
  line.incoming = {1, 2};
  line.gone = true;
  EXPECT_NO_THROW(clock.advance(500));
  EXPECT_FALSE(comm->PortOpen());
  EXPECT_EQ(CountCalls("close"), 1);
  EXPECT_EQ(CountCalls("clearError"), 1);  // later polls find the port closed
  EXPECT_EQ(fired, 0);
  EXPECT_TRUE(dialogs.empty());

  // Opening again works once the device is back.
  line.gone = false;
  comm->SetPortOpen(true);
  EXPECT_TRUE(comm->PortOpen());
}

// Also pulls the operating system's layer and discovery into the link of every build.
TEST(SystemPlatform, StartsClosedAndClosingItTwiceIsHarmless) {
  auto platform = createSystemSerialPlatform();
  EXPECT_FALSE(platform->isOpen());
  platform->close();
  platform->close();
  EXPECT_FALSE(platform->isOpen());
  bool (*discover)(std::vector<std::string>&) = &EnumComPorts;
  EXPECT_NE(discover, nullptr);
}

// Text order puts COM10 before COM2, since 1 sorts before 2. com10 and COM10 are equal without
// case, and both are kept in the order they came in.
TEST(PortNames, SortCaseInsensitivelyAsText) {
  std::vector<std::string> names = {"COM3", "com10", "COM1", "COM2", "COM10"};
  SortPortNames(names);
  EXPECT_EQ(names, (std::vector<std::string>{"COM1", "com10", "COM10", "COM2", "COM3"}));
}

TEST(PortNames, BaudRateTable) {
  EXPECT_EQ(BaudRateValue(TBaudRate::br110), 110u);
  EXPECT_EQ(BaudRateValue(TBaudRate::br14400), 14400u);
  EXPECT_EQ(BaudRateValue(TBaudRate::br56000), 56000u);
  EXPECT_EQ(BaudRateValue(TBaudRate::br115200), 115200u);
}

}  // namespace
}  // namespace ravlo
