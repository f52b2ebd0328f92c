// TComm on a real pseudo-terminal, found through a temporary port table.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "serial/port_table.h"
#include "serial/tcomm.h"
#include "tests/support/manual_clock.h"
#include "tests/support/pty.h"

namespace ravlo {
namespace {

using testing::ManualClock;
using testing::PtyPair;
using testing::ScopedPortTable;
using Bytes = std::vector<uint8_t>;

// Runs TComm with the system's own serial platform against a pseudo-terminal, so the checks cover
// actual bytes and termios settings. A temporary port table links COM3 to the slave side, which
// TComm opens by name, while the test plays the device on the master side. Outgoing bytes are read
// back from pty; incoming ones go through Receive, which waits for their arrival before the test
// fetches or polls. Polling still follows the manual clock, so the number of polls is exact.
class PtyComm : public ::testing::Test {
 protected:
  void SetUp() override {
    SetKernelTree({"/nonexistent-sysfs", "/nonexistent-proc",
                   "/nonexistent-dev"});  // no hardware in the table
    table.link("COM3", pty.slavePath());
    comm = MakeComm();
    comm->SetCommPort(TComPortNumber::pnCOM3);
  }
  // The kernel tree is not a fixture member, so without this the false paths would stay in force
  // for later tests.
  void TearDown() override { SetKernelTree({}); }

  std::unique_ptr<TComm> MakeComm() {
    CommHooks hooks;
    hooks.showErrorDialog = [this](const std::string& text) { dialogs.push_back(text); };
    hooks.processMessages = [this] { ++pumps; };
    return std::make_unique<TComm>(clock, createSystemSerialPlatform(), hooks);
  }

  // The way the window opens the port for the transmitter.
  void OpenForTransmitter() {
    // 0 sets no limit on a fetch, so it takes what is waiting; the threshold of 1 on the next line
    // lets a single byte fire the receive event.
    comm->SetInputLen(0);
    comm->SetRThreshold(1);
    comm->SetBaudRate(TBaudRate::br2400);
    comm->SetDataBits(TDataBits::DB8);
    comm->SetHwHandShaking(THWHandShaking::hhNone);
    comm->SetPortOpen(true);
    ASSERT_TRUE(comm->PortOpen());
  }

  // The far end sends bytes; returns once they wait in the component's receive queue.
  void Receive(const Bytes& bytes) {
    ASSERT_TRUE(pty.write(bytes));
    // Fetches do not wait for bytes, so without this pause a test could see only part of what was
    // sent.
    ASSERT_TRUE(pty.waitForSlaveInput(bytes.size()));
  }

  ScopedPortTable table;
  PtyPair pty;
  ManualClock clock;
  std::vector<std::string> dialogs;
  int pumps = 0;
  std::unique_ptr<TComm> comm;
};

TEST_F(PtyComm, WriteCommDataSendsBytesZeroToLastIndexOneByOne) {
  OpenForTransmitter();
  const Bytes frame = {0x9A, 0x05, 0x01, 0x00, 0x0A, 0xDD, 0xD3};
  // The second argument is the last index, so 6 sends seven bytes. The zero at index 3 is data and
  // does not end the write.
  EXPECT_TRUE(comm->WriteCommData(frame.data(), 6));
  EXPECT_EQ(pty.read(7), frame);

  EXPECT_TRUE(comm->WriteCommData(frame.data(), 0));
  EXPECT_TRUE(comm->WriteCommData(frame.data(), -1));  // nothing, still True
  const uint8_t marker = 0x55;
  EXPECT_TRUE(comm->WriteCommData(&marker, 0));
  // Asks for one byte more than is due, so a byte sent by the -1 call would show up.
  EXPECT_EQ(pty.read(3, 500), (Bytes{0x9A, 0x55}));
  EXPECT_TRUE(dialogs.empty());
}

TEST_F(PtyComm, WriteCommDataWhileClosedShowsDialogAndSendsNothing) {
  const uint8_t byte = 0x9A;
  EXPECT_FALSE(comm->WriteCommData(&byte, 0));
  EXPECT_EQ(dialogs, std::vector<std::string>{"COM Port is not opened yet!"});
  OpenForTransmitter();  // a later open finds nothing queued on the line
  EXPECT_TRUE(pty.read(1, 100).empty());
}

TEST_F(PtyComm, ReadCommDataHandsOutZeroBytesAndInputStopsAtTheFirst) {
  OpenForTransmitter();
  const uint8_t* bytes = nullptr;
  EXPECT_EQ(comm->ReadCommData(bytes), -1);  // no fetch has taken bytes yet

  Receive({0x41, 0x00, 0x42});
  ASSERT_EQ(comm->ReadCommData(bytes), 2);
  EXPECT_EQ(Bytes(bytes, bytes + 3), (Bytes{0x41, 0x00, 0x42}));

  // Nothing waiting: the previous fetch is handed out again.
  EXPECT_EQ(comm->ReadCommData(bytes), 2);
  EXPECT_EQ(comm->Input(), "A");

  Receive({0x41, 0x00, 0x42});
  EXPECT_EQ(comm->Input(), std::string("A"));
  // Input took all three bytes from the queue though it returned only the text before the zero;
  // the 0x42 is now in the component's buffer, not on the line.
  EXPECT_EQ(comm->DataCount(), 0u);
}

// A fetch takes the smaller of InputLen and what is waiting: 2 of 3 bytes, then 1 with a limit of
// 100.
TEST_F(PtyComm, InputLenTakesThatManyAndNeverWaitsForMoreThanIsThere) {
  OpenForTransmitter();
  Receive({1, 2, 3});
  comm->SetInputLen(2);
  const uint8_t* bytes = nullptr;
  ASSERT_EQ(comm->ReadCommData(bytes), 1);
  EXPECT_EQ(Bytes(bytes, bytes + 2), (Bytes{1, 2}));
  // Larger than what is waiting: takes the one byte left instead of blocking for 99 more.
  comm->SetInputLen(100);
  ASSERT_EQ(comm->ReadCommData(bytes), 0);
  EXPECT_EQ(bytes[0], 3);
}

TEST_F(PtyComm, ReadWhileClosedRaises) {
  const uint8_t* bytes = nullptr;
  EXPECT_THROW(
      {
        try {
          comm->ReadCommData(bytes);
        } catch (const ECommError& e) {
          EXPECT_STREQ(e.what(), "COM Port is not opened yet!");
          throw;
        }
      },
      ECommError);
  EXPECT_THROW(comm->Input(), ECommError);
}

TEST_F(PtyComm, ReceiveThresholdDecidesWhetherEveryPollFires) {
  OpenForTransmitter();
  int fired = 0;
  comm->OnReceiveData = [&](TComm& sender) {
    EXPECT_EQ(&sender, comm.get());
    ++fired;
  };
  Receive({1, 2, 3, 4, 5});

  comm->SetRThreshold(0);
  clock.advance(300);
  EXPECT_EQ(fired, 0);

  // A handler that reads nothing is called again on every poll.
  comm->SetRThreshold(1);
  clock.advance(300);
  EXPECT_EQ(fired, 3);
  // The three polls under threshold 0 pumped as well, so six polls give 18.
  EXPECT_EQ(pumps, 6 * 3);  // three message pumps per poll

  comm->SetRThreshold(6);
  clock.advance(100);
  EXPECT_EQ(fired, 3);
}

TEST_F(PtyComm, OpenSetsTheTransmitterLineFormatRawWithoutFlowControl) {
  OpenForTransmitter();
  const termios t = pty.slaveSettings();
  EXPECT_EQ(cfgetospeed(&t), speed_t(B2400));
  EXPECT_EQ(cfgetispeed(&t), speed_t(B2400));
  EXPECT_EQ(t.c_cflag & CSIZE, tcflag_t(CS8));
  EXPECT_FALSE(t.c_cflag & PARENB);
  EXPECT_FALSE(t.c_cflag & CSTOPB);
  EXPECT_FALSE(t.c_cflag & CRTSCTS);
  EXPECT_FALSE(t.c_iflag & (IXON | IXOFF | INPCK));
  EXPECT_TRUE(t.c_cflag & CLOCAL);
  EXPECT_TRUE(t.c_cflag & CREAD);
  EXPECT_FALSE(t.c_lflag & (ICANON | ECHO | ISIG));
  EXPECT_FALSE(t.c_oflag & OPOST);

  // Opening again is refused with the dialog; the port and its settings stay.
  comm->SetPortOpen(true);
  EXPECT_EQ(dialogs, std::vector<std::string>{"COM Port has been opened!"});
  EXPECT_TRUE(comm->PortOpen());
  const termios again = pty.slaveSettings();
  EXPECT_EQ(cfgetospeed(&again), speed_t(B2400));
}

// A pty forces 8 data bits and no parity whatever is asked; the rest reads back as set.
TEST_F(PtyComm, SettingsChangedWhileOpenApplyAtOnce) {
  OpenForTransmitter();
  comm->SetBaudRate(TBaudRate::br9600);
  comm->SetParity(TParity::Even);
  comm->SetStopBits(TStopBits::SB2);
  termios t = pty.slaveSettings();
  EXPECT_EQ(cfgetospeed(&t), speed_t(B9600));
  // The pty does not keep the parity bit setting, so INPCK is what shows that the parity change
  // arrived.
  EXPECT_TRUE(t.c_iflag & INPCK);
  EXPECT_TRUE(t.c_cflag & CSTOPB);

  // A rate termios lacks keeps the line's rate; the rest still applies.
  comm->SetStopBits(TStopBits::SB1);
  comm->SetBaudRate(TBaudRate::br14400);
  t = pty.slaveSettings();
  EXPECT_EQ(cfgetospeed(&t), speed_t(B9600));
  EXPECT_FALSE(t.c_cflag & CSTOPB);
  // The stored rate is now 14400, which the line cannot take, so the flow control flags checked
  // below show that an unsupported rate does not hold up the other settings.
  comm->SetSwHandShaking(TSWHandShaking::shXonXoff);
  comm->SetBaudRate(TBaudRate::br56000);
  t = pty.slaveSettings();
  EXPECT_EQ(cfgetospeed(&t), speed_t(B9600));
  EXPECT_TRUE(t.c_iflag & IXON);
  EXPECT_TRUE(t.c_iflag & IXOFF);
}

TEST_F(PtyComm, UnpluggedDeviceClosesThePortOnceAndQuietly) {
  OpenForTransmitter();
  int fired = 0;
  comm->OnReceiveData = [&](TComm&) { ++fired; };
  pty.closeMaster();
  // Closing the master hangs up the slave. This one poll closes the port, and the ten polls in the
  // next 1000 ms must find it closed and raise nothing.
  EXPECT_NO_THROW(clock.advance(100));
  EXPECT_FALSE(comm->PortOpen());
  EXPECT_NO_THROW(clock.advance(1000));
  EXPECT_FALSE(comm->PortOpen());
  EXPECT_TRUE(dialogs.empty());
  EXPECT_EQ(fired, 0);
}

TEST_F(PtyComm, UnplugNoticedByAWriteClosesThePort) {
  OpenForTransmitter();
  pty.closeMaster();
  const Bytes frame(7, 0x9A);
  // The result is True although the device is gone, so a caller learns of the loss from PortOpen.
  EXPECT_TRUE(comm->WriteCommData(frame.data(), 6));
  EXPECT_FALSE(comm->PortOpen());
  EXPECT_TRUE(dialogs.empty());
}

TEST_F(PtyComm, UnplugDuringTheReceiveHandlerEndsThePollQuietly) {
  OpenForTransmitter();
  Receive({0xD8});
  comm->OnReceiveData = [&](TComm& c) {
    // The poll has already seen the byte on a working line when the device goes away, so the loss
    // strikes between its steps. That ends the poll without an error, unlike a handler that closes
    // the port itself.
    pty.closeMaster();
    const uint8_t* bytes = nullptr;
    c.ReadCommData(bytes);
  };
  EXPECT_NO_THROW(clock.advance(100));
  EXPECT_FALSE(comm->PortOpen());
}

TEST_F(PtyComm, APortHeldByOneComponentCannotBeOpenedByAnother) {
  OpenForTransmitter();
  // This component has its own platform object, so the refusal must come from the hold on the
  // device and not from state inside comm.
  auto other = MakeComm();
  other->SetCommPort(TComPortNumber::pnCOM3);
  try {
    other->SetPortOpen(true);
    FAIL() << "second open succeeded";
  } catch (const ECommError& e) {
    EXPECT_STREQ(e.what(), "Error opening serial port");
  }
  EXPECT_FALSE(other->PortOpen());
  EXPECT_TRUE(comm->PortOpen());

  comm->SetPortOpen(false);
  other->SetPortOpen(true);  // free again once closed
  EXPECT_TRUE(other->PortOpen());
}

TEST_F(PtyComm, PortNumbersUpToSixteenAndBeyondOpenThePortOfThatName) {
  PtyPair pty16, pty20;
  table.link("COM16", pty16.slavePath());
  table.link("COM20", pty20.slavePath());
  struct Case {
    // The number is zero-based: value 19 selects COM20.
    TComPortNumber port;
    PtyPair* line;
  } cases[] = {{TComPortNumber::pnCOM16, &pty16}, {static_cast<TComPortNumber>(19), &pty20}};
  for (const Case& c : cases) {
    comm->SetCommPort(c.port);
    comm->SetPortOpen(true);
    ASSERT_TRUE(comm->PortOpen()) << comm->PortName();
    const uint8_t byte = 0x42;
    comm->WriteCommData(&byte, 0);
    // Reading the byte on the matching pty shows that the right line was opened, not just some
    // line.
    EXPECT_EQ(c.line->read(1), Bytes{0x42}) << comm->PortName();
    comm->SetPortOpen(false);
  }
}

TEST_F(PtyComm, ClosingAClosedPortDoesNothing) {
  comm->SetPortOpen(false);
  EXPECT_FALSE(comm->PortOpen());
  EXPECT_TRUE(dialogs.empty());
}

// Entries that lead to something other than a tty: the open fails and nothing is written.
class NonTtyEntry : public PtyComm, public ::testing::WithParamInterface<std::string> {};

TEST_P(NonTtyEntry, IsRefusedWithNothingWrittenToIt) {
  const std::filesystem::path target = std::filesystem::path(table.directory()) / "target";
  // Stays -1 for kinds other than the fifo. For "missing path" no branch runs, so the table entry
  // points to nothing.
  int reader = -1;
  const std::string kind = GetParam();
  if (kind == "regular file") {
    std::ofstream(target).close();
  } else if (kind == "directory") {
    std::filesystem::create_directory(target);
  } else if (kind == "fifo") {
    ASSERT_EQ(::mkfifo(target.c_str(), 0600), 0);
    // With a reader present a fifo could be opened for writing, so the refusal has to come from
    // its not being a tty. O_NONBLOCK lets this open return before a writer exists.
    reader = ::open(target.c_str(), O_RDONLY | O_NONBLOCK);  // would see anything written
  }
  table.link("COM7", target.string());
  comm->SetCommPort(TComPortNumber::pnCOM7);
  try {
    comm->SetPortOpen(true);
    FAIL() << "opened a " << kind;
  } catch (const ECommError& e) {
    EXPECT_STREQ(e.what(), "Error opening serial port");
  }
  EXPECT_FALSE(comm->PortOpen());
  if (kind == "regular file") {
    EXPECT_EQ(std::filesystem::file_size(target), 0u);
  }
  if (reader >= 0) {
    char c;
    // 0 means that no writer is there and -1 that nothing could be read; a result of 1 would be a
    // byte sent into the fifo.
    EXPECT_LE(::read(reader, &c, 1), 0);
    ::close(reader);
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, NonTtyEntry,
                         ::testing::Values("regular file", "directory", "fifo", "missing path"),
                         [](const auto& info) {
                           std::string n = info.param;
                           for (char& c : n)
                             if (c == ' ') c = '_';
                           return n;
                         });

// COM9 was not linked and the kernel paths lead nowhere, so the name finds no device to open.
TEST_F(PtyComm, NameMissingFromTheTableDoesNotOpen) {
  comm->SetCommPort(TComPortNumber::pnCOM9);
  EXPECT_THROW(comm->SetPortOpen(true), ECommError);
  EXPECT_FALSE(comm->PortOpen());
}

}  // namespace
}  // namespace ravlo
