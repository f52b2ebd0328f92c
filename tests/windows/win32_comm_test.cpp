// TComm on the Win32 layer against a COM port that Wine maps to a pseudo-terminal; the test
// plays the transmitter on the other end of the line.
#include <gtest/gtest.h>

#include "serial/tcomm.h"
#include "tests/support/manual_clock.h"
#include "tests/windows/win32_line.h"

namespace ravlo {
namespace {

using testing::Bytes;
using testing::FarEnd;
using testing::ManualClock;
using testing::RunningOnWine;
using testing::WaitUntil;

TComPortNumber PortNumber(int n) {
  return static_cast<TComPortNumber>(n - 1);
}

class WineComm : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(transmitter.ok()) << transmitter.error();
    comm = MakeComm(testing::kComponentPort);
  }

  std::unique_ptr<TComm> MakeComm(int port) {
    CommHooks hooks;
    hooks.showErrorDialog = [this](const std::string& text) { dialogs.push_back(text); };
    auto made = std::make_unique<TComm>(clock, createSystemSerialPlatform(), hooks);
    made->SetCommPort(PortNumber(port));
    return made;
  }

  // The way the window opens the port for the transmitter.
  static void OpenForTransmitter(TComm& c) {
    c.SetInputLen(0);
    c.SetRThreshold(1);
    c.SetBaudRate(TBaudRate::br2400);
    c.SetDataBits(TDataBits::DB8);
    c.SetHwHandShaking(THWHandShaking::hhNone);
    c.SetPortOpen(true);
  }

  // The transmitter sends bytes; returns once ClearCommError reports them all waiting.
  void Receive(const Bytes& bytes) {
    ASSERT_TRUE(transmitter.write(bytes));
    ASSERT_TRUE(WaitUntil([&] { return comm->DataCount() >= bytes.size(); }))
        << "waiting: " << comm->DataCount();
  }

  FarEnd transmitter;
  ManualClock clock;
  std::vector<std::string> dialogs;
  std::unique_ptr<TComm> comm;
};

// The component names its port "COMn" and nothing else; the Win32 layer reaches every number,
// also those beyond the nine that Windows knows as bare device names.
TEST_F(WineComm, OpensThePortByItsComNameAlsoBeyondCom16) {
  for (const int port : {testing::kComponentPort, testing::kHighPort}) {
    SCOPED_TRACE(port);
    auto c = MakeComm(port);
    EXPECT_EQ(c->PortName(), "COM" + std::to_string(port));
    OpenForTransmitter(*c);
    ASSERT_TRUE(c->PortOpen());
    const uint8_t byte = uint8_t(port);
    EXPECT_TRUE(c->WriteCommData(&byte, 0));
    EXPECT_EQ(transmitter.read(1), Bytes{byte});  // the mapped line, not some other device
    c->SetPortOpen(false);
    EXPECT_FALSE(c->PortOpen());
  }
  EXPECT_TRUE(dialogs.empty());
}

TEST_F(WineComm, OpenWritesTheTransmitterLineFormatIntoTheDriver) {
  OpenForTransmitter(*comm);
  ASSERT_TRUE(comm->PortOpen());
  LineSettings s;
  ASSERT_TRUE(comm->Platform().getSettings(s)) << "GetCommState";
  EXPECT_EQ(s.baudRate, 2400u);
  EXPECT_EQ(s.byteSize, 8);
  EXPECT_EQ(s.parity, NOPARITY);
  EXPECT_EQ(s.stopBits, ONESTOPBIT);
  EXPECT_TRUE(s.fBinary);
  EXPECT_FALSE(s.fParity);
  EXPECT_FALSE(s.fOutxCtsFlow);
  EXPECT_FALSE(s.fOutxDsrFlow);
  EXPECT_FALSE(s.fOutX);
  EXPECT_FALSE(s.fInX);

  // A change while open is written at once; setting the same value again leaves it alone.
  comm->SetBaudRate(TBaudRate::br9600);
  comm->SetStopBits(TStopBits::SB2);
  ASSERT_TRUE(comm->Platform().getSettings(s));
  EXPECT_EQ(s.baudRate, 9600u);
  EXPECT_EQ(s.stopBits, TWOSTOPBITS);
  comm->SetBaudRate(TBaudRate::br2400);
  comm->SetStopBits(TStopBits::SB1);
  ASSERT_TRUE(comm->Platform().getSettings(s));
  EXPECT_EQ(s.baudRate, 2400u);
  EXPECT_EQ(s.stopBits, ONESTOPBIT);

  // Opening again is refused with the dialog; the port stays open.
  comm->SetPortOpen(true);
  EXPECT_EQ(dialogs, std::vector<std::string>{"COM Port has been opened!"});
  EXPECT_TRUE(comm->PortOpen());
}

TEST_F(WineComm, DtrAndRtsControlReadBackOff) {
  OpenForTransmitter(*comm);
  LineSettings s;
  ASSERT_TRUE(comm->Platform().getSettings(s));
  if (RunningOnWine() && (s.fDtrControl != 0 || s.fRtsControl != 0))
    GTEST_SKIP() << "Wine's GetCommState reports fDtrControl and fRtsControl as 1 whatever "
                    "SetCommState wrote";
  EXPECT_EQ(s.fDtrControl, DTR_CONTROL_DISABLE);
  EXPECT_EQ(s.fRtsControl, RTS_CONTROL_DISABLE);
}

TEST_F(WineComm, SevenSingleByteWritesArriveInOrder) {
  const Bytes frame = {0x9A, 0x05, 0x01, 0x00, 0x0A, 0xDD, 0xD3};
  EXPECT_FALSE(comm->WriteCommData(frame.data(), 6));  // closed: the dialog, nothing sent
  EXPECT_EQ(dialogs, std::vector<std::string>{"COM Port is not opened yet!"});

  OpenForTransmitter(*comm);
  EXPECT_TRUE(comm->WriteCommData(frame.data(), 6));
  EXPECT_EQ(transmitter.read(7), frame);

  EXPECT_TRUE(comm->WriteCommData(frame.data(), 0));
  EXPECT_TRUE(comm->WriteCommData(frame.data(), -1));  // nothing, still True
  const uint8_t marker = 0x55;
  EXPECT_TRUE(comm->WriteCommData(&marker, 0));
  EXPECT_EQ(transmitter.read(3, 500), (Bytes{0x9A, 0x55}));
  EXPECT_EQ(dialogs.size(), 1u);
}

// The reply path of the window: the poll finds bytes through ClearCommError and calls
// OnReceiveData, whose handler reads once 11 are there.
TEST_F(WineComm, ElevenByteReplyIsReadAfterThePollReportsIt) {
  OpenForTransmitter(*comm);
  Bytes seen;
  int calls = 0;
  comm->OnReceiveData = [&](TComm& sender) {
    ++calls;
    if (sender.DataCount() < 11) return;
    const uint8_t* bytes = nullptr;
    const int32_t last = sender.ReadCommData(bytes);
    seen.assign(bytes, bytes + last + 1);
  };
  clock.advance(100);
  EXPECT_EQ(calls, 0);  // nothing waiting

  const Bytes reply = {0xD8, 0x05, 0x01, 0x00, 0x00, 0x00, 0x00, 0x32, 0x01, 0xEF, 0x7E};
  Receive(reply);
  clock.advance(100);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(seen, reply);
  EXPECT_EQ(comm->DataCount(), 0u);
  clock.advance(100);
  EXPECT_EQ(calls, 1);  // taken out of the queue: no further call
}

TEST_F(WineComm, ReadCommDataHandsOutZeroBytesAndInputStopsAtTheFirst) {
  OpenForTransmitter(*comm);
  const uint8_t* bytes = nullptr;
  EXPECT_EQ(comm->ReadCommData(bytes), -1);  // no fetch has taken bytes yet

  Receive({0x41, 0x00, 0x42});
  ASSERT_EQ(comm->ReadCommData(bytes), 2);
  EXPECT_EQ(Bytes(bytes, bytes + 3), (Bytes{0x41, 0x00, 0x42}));
  EXPECT_EQ(comm->ReadCommData(bytes), 2);  // nothing waiting: the previous fetch again
  EXPECT_EQ(comm->Input(), "A");

  Receive({0x00, 0x43});
  EXPECT_EQ(comm->Input(), "");
  EXPECT_EQ(comm->ReadCommData(bytes), 1);
  EXPECT_EQ(Bytes(bytes, bytes + 2), (Bytes{0x00, 0x43}));

  comm->SetPortOpen(false);
  EXPECT_THROW(comm->Input(), ECommError);
  EXPECT_THROW(comm->ReadCommData(bytes), ECommError);
}

TEST_F(WineComm, MoreThanTheBufferWaitingIsDiscarded) {
  OpenForTransmitter(*comm);
  Receive({0x01, 0x02});
  const uint8_t* bytes = nullptr;
  ASSERT_EQ(comm->ReadCommData(bytes), 1);

  ASSERT_TRUE(transmitter.write(Bytes(4097, 0x33)));
  // Wait until the queue stops growing (a pty holds less than was sent).
  uint32_t waiting = 0;
  WaitUntil([&] {
    const uint32_t now = comm->DataCount();
    const bool settled = now == waiting && now > 0;
    waiting = now;
    if (!settled) ::Sleep(50);
    return settled;
  });
  if (waiting <= TComm::kBufferSize) {
    // Empty the line so no late byte reaches the next test.
    WaitUntil([&] {
      comm->SetDataCount(0);
      ::Sleep(50);
      return comm->DataCount() == 0;
    });
    if (RunningOnWine())
      GTEST_SKIP() << "Wine reports at most " << waiting
                   << " bytes waiting on a pty (the Linux line discipline's buffer), so a "
                      "queue above 4096 bytes cannot be made here";
    FAIL() << "only " << waiting << " of 4097 bytes arrived";
  }
  ASSERT_EQ(comm->ReadCommData(bytes), 1);  // discarded: the previous bytes again
  EXPECT_EQ(bytes[0], 0x01);
  EXPECT_EQ(bytes[1], 0x02);
  EXPECT_EQ(comm->DataCount(), 0u);
}

TEST_F(WineComm, MissingPortRaisesErrorOpening) {
  auto missing = MakeComm(testing::kMissingPort);
  try {
    missing->SetPortOpen(true);
    FAIL() << "COM" << testing::kMissingPort << " opened";
  } catch (const ECommError& e) {
    EXPECT_STREQ(e.what(), "Error opening serial port");
  }
  EXPECT_FALSE(missing->PortOpen());
  EXPECT_TRUE(dialogs.empty());
}

TEST_F(WineComm, SecondOpenOfAHeldPortIsRefused) {
  OpenForTransmitter(*comm);
  ASSERT_TRUE(comm->PortOpen());
  auto second = MakeComm(testing::kComponentPort);
  try {
    OpenForTransmitter(*second);
  } catch (const ECommError& e) {
    EXPECT_STREQ(e.what(), "Error opening serial port");
  }
  if (second->PortOpen() && RunningOnWine())
    GTEST_SKIP() << "Wine does not enforce exclusive opens: a second CreateFileA of a held "
                    "port succeeds";
  EXPECT_FALSE(second->PortOpen());
  EXPECT_TRUE(comm->PortOpen());
}

// The component keeps the port when the driver refuses the line calls with an error that
// does not mean the device is gone: the port stays open and usable.
TEST_F(WineComm, RefusedLineCallsKeepThePortOpen) {
  OpenForTransmitter(*comm);
  comm->SetDTREnabled(true);
  comm->SetRTSEnabled(true);
  clock.advance(100);  // a poll reads the modem lines
  ASSERT_TRUE(comm->PortOpen());
  EXPECT_TRUE(comm->DTREnabled());
  const uint8_t byte = 0x9A;
  EXPECT_TRUE(comm->WriteCommData(&byte, 0));
  EXPECT_EQ(transmitter.read(1), Bytes{byte});
}

TEST_F(WineComm, EscapeCommFunctionSetsAndClearsDtrAndRts) {
  OpenForTransmitter(*comm);
  for (const EscapeFunction f : {EscapeFunction::SetDtr, EscapeFunction::ClrDtr,
                                 EscapeFunction::SetRts, EscapeFunction::ClrRts}) {
    const PlatformResult r = comm->Platform().escape(f);
    if (!r && r.code == ERROR_NOT_SUPPORTED && RunningOnWine())
      GTEST_SKIP() << "Wine refuses EscapeCommFunction on a pty with error 50";
    EXPECT_TRUE(r) << r.call << " failed with error " << r.code;
    EXPECT_FALSE(r.deviceGone);
  }
}

TEST_F(WineComm, GetCommModemStatusReadsTheLines) {
  OpenForTransmitter(*comm);
  uint32_t bits = 0xFFFFFFFF;
  const PlatformResult r = comm->Platform().modemStatus(bits);
  if (!r && r.code == ERROR_NOT_SUPPORTED && RunningOnWine())
    GTEST_SKIP() << "Wine refuses GetCommModemStatus on a pty with error 50";
  ASSERT_TRUE(r) << r.call << " failed with error " << r.code;
  EXPECT_EQ(bits & ~uint32_t(kMsCtsOn | kMsDsrOn | kMsRingOn | kMsRlsdOn), 0u);
}

}  // namespace
}  // namespace ravlo
