/*
 * Runs one serial port over a SerialPlatform, with a timer that polls it from construction on.
 * Each poll asks the platform for errors and the count of waiting bytes, then calls the event
 * handlers, which can collect the bytes through Input or ReadCommData; both go through FetchInput
 * and share its buffers. Settings are stored in fields and sent as one record by ApplySettings, at
 * once if the port is open, otherwise at the next open. A platform result that says the device is
 * gone closes the port through HandleDeviceGone.
 */
#include "serial/tcomm.h"

#include <algorithm>

#include "serial/open_failure.h"

namespace ravlo {
namespace {

constexpr const char* kErrorOpening = "Error opening serial port";
constexpr const char* kErrorSetupBuffer = "Cannot setup comm buffer";
constexpr const char* kNotOpened = "COM Port is not opened yet!";
constexpr const char* kAlreadyOpened = "COM Port has been opened!";

// Values of the line-settings record for the RTS control mode.
constexpr uint8_t kRtsControlDisable = 0;
constexpr uint8_t kRtsControlEnable = 1;
// The Win32 layer copies these values unchanged into the DCB, so they must keep its numbering.
constexpr uint8_t kRtsControlHandshake = 2;
constexpr uint8_t kDtrControlDisable = 0;

}  // namespace

uint32_t BaudRateValue(TBaudRate rate) {
  // Indexed by the enumerator's value, so the order must match TBaudRate, whose values must stay
  // within 0 to 12; value 6 gives 9600.
  static constexpr uint32_t kRates[] = {110,   300,   600,   1200,  2400,  4800,  9600,
                                        14400, 19200, 38400, 56000, 57600, 115200};
  return kRates[static_cast<int>(rate)];
}

TComm::TComm(TimerSource& timers, std::unique_ptr<SerialPlatform> platform, CommHooks hooks)
    : platform_(std::move(platform)), hooks_(std::move(hooks)) {
  pollTimer_ = timers.createTimer([this] {
    // Without the hook an exception from a handler or from the poll passes on to whoever fires the
    // timer.
    if (!hooks_.reportPollError) return PollPort();
    try {
      PollPort();
    } catch (const std::exception& error) {
      hooks_.reportPollError(error);
    }
  });
  pollTimer_->setInterval(kPollIntervalMs);
  // Sized once; FetchInput relies on this when it reads up to kBufferSize bytes.
  receiveBuffer_.resize(kBufferSize);
  // The poll runs from construction on, open or not.
  pollTimer_->setEnabled(true);
}

// The timer callback holds a pointer to this object, so polling is stopped before the port is
// closed.
TComm::~TComm() {
  pollTimer_->setInterval(0);
  pollTimer_->setEnabled(false);
  ClosePort();
}

// Closing a closed port does nothing. A failed open throws ECommError out of OpenPort, while
// opening an open port only shows a message.
void TComm::SetPortOpen(bool open) {
  if (!open) {
    ClosePort();
  } else if (!PortOpen()) {
    OpenPort();
  } else if (hooks_.showErrorDialog) {
    hooks_.showErrorDialog(kAlreadyOpened);
  }
}

void TComm::SetBaudRate(TBaudRate value) {
  if (value == baudRate_) return;
  baudRate_ = value;
  if (PortOpen()) ApplySettings();
}

void TComm::SetHwHandShaking(THWHandShaking value) {
  if (value == hwHandShaking_) return;
  hwHandShaking_ = value;
  if (PortOpen()) ApplySettings();
}

void TComm::SetSwHandShaking(TSWHandShaking value) {
  if (value == swHandShaking_) return;
  swHandShaking_ = value;
  if (PortOpen()) ApplySettings();
}

void TComm::SetDataBits(TDataBits value) {
  if (value == dataBits_) return;
  dataBits_ = value;
  if (PortOpen()) ApplySettings();
}

void TComm::SetParity(TParity value) {
  if (value == parity_) return;
  parity_ = value;
  if (PortOpen()) ApplySettings();
}

void TComm::SetStopBits(TStopBits value) {
  if (value == stopBits_) return;
  stopBits_ = value;
  if (PortOpen()) ApplySettings();
}

// When nothing new has arrived, the text of the previous fetch is returned again.
std::string TComm::Input() {
  if (!PortOpen()) throw ECommError(kNotOpened);
  FetchInput();
  return inputText_;
}

void TComm::SetDTREnabled(bool value) {
  if (!PortOpen()) return;  // not stored while closed
  dtrEnabled_ = value;
  HandleDeviceGone(platform_->escape(value ? EscapeFunction::SetDtr : EscapeFunction::ClrDtr));
}

void TComm::SetRTSEnabled(bool value) {
  if (!PortOpen()) return;
  rtsEnabled_ = value;
  HandleDeviceGone(platform_->escape(value ? EscapeFunction::SetRts : EscapeFunction::ClrRts));
}

uint32_t TComm::DataCount() {
  if (!PortOpen()) return 0;
  uint32_t errors = 0;
  uint32_t waiting = 0;
  const PlatformResult r = platform_->clearError(errors, waiting);
  if (!r) {
    HandleDeviceGone(r);
    return 0;
  }
  return waiting;
}

// Zero is the one value with an effect: it discards the received bytes still queued.
void TComm::SetDataCount(uint32_t value) {
  if (value != 0 || !PortOpen()) return;
  HandleDeviceGone(platform_->purge(kPurgeRxClear));
}

// Takes the index of the last byte, not a length: a 4-byte frame passes 3, and -1 sends nothing.
// True means the port was open at the start, not that the bytes went out.
bool TComm::WriteCommData(const uint8_t* buffer, int32_t lastIndex) {
  if (!PortOpen()) {
    if (hooks_.showErrorDialog) hooks_.showErrorDialog(kNotOpened);
    return false;
  }
  for (int32_t i = 0; i <= lastIndex; ++i) {
    // Each byte's outcome is ignored, except that a vanished device ends the port.
    if (HandleDeviceGone(platform_->writeByte(buffer[i]))) break;
  }
  return true;
}

// Returns the last index, so an empty buffer gives -1. The pointer leads into inputBytes_ and
// holds only until a later fetch refills it.
int32_t TComm::ReadCommData(const uint8_t*& bytes) {
  if (!PortOpen()) throw ECommError(kNotOpened);
  FetchInput();
  bytes = inputBytes_.data();
  return static_cast<int32_t>(inputBytes_.size()) - 1;
}

void TComm::PollPort() {
  if (!PortOpen()) return;

  uint32_t waiting = 0;
  const PlatformResult r = platform_->clearError(commError_, waiting);
  if (!r) {
    // Any other failure counts as nothing waiting, and the modem lines are still checked.
    if (HandleDeviceGone(r)) return;
    waiting = 0;
  }

  if (rThreshold_ != 0 && waiting >= rThreshold_ && OnReceiveData) OnReceiveData(*this);
  // A device that vanished during the handler's read has closed the port quietly.
  if (deviceLost_ && !PortOpen()) return;

  // Throws if the handler closed the port itself, since deviceLost_ is then still false.
  CheckModemLines();
  if (hooks_.processMessages) hooks_.processMessages();
  if (commEvent_ != 0 && OnModemStateChange) OnModemStateChange(*this, commEvent_);
  if (hooks_.processMessages) hooks_.processMessages();
  if (commError_ != 0 && OnReceiveError) OnReceiveError(*this, commError_);
  if (hooks_.processMessages) hooks_.processMessages();
}

std::string TComm::PortName() const {
  // The enumerator counts from zero: value 2 gives COM3.
  return "COM" + std::to_string(static_cast<int>(commPort_) + 1);
}

void TComm::OpenPort() {
  if (const PlatformResult opened = platform_->open(PortName()); !opened) {
    if (hooks_.logOpenFailure) {
      std::string line = PortLabel(PortName());
      line += ": ";
      line += DescribeFailure(opened, PortName());
      hooks_.logOpenFailure(line);
    }
    throw ECommError(kErrorOpening);
  }
  if (!platform_->setupQueues(kBufferSize, kBufferSize)) {
    // Closed before the throw, or PortOpen would go on reporting a port whose setup failed.
    platform_->close();
    throw ECommError(kErrorSetupBuffer);
  }
  deviceLost_ = false;
  HandleDeviceGone(platform_->purge(kPurgeTxAbort | kPurgeRxAbort | kPurgeTxClear | kPurgeRxClear));
  // The purge may have found the device gone; the open then returns without an exception but with
  // the port closed.
  if (PortOpen()) ApplySettings();
}

void TComm::ClosePort() {
  if (PortOpen()) platform_->close();
}

void TComm::ApplySettings() {
  // Read first because the XON/XOFF limits and the special characters are not set below and must
  // keep the device's values.
  LineSettings s;
  // A failed read leaves the record's defaults in the fields kept below; not reported.
  if (HandleDeviceGone(platform_->getSettings(s))) return;

  s.baudRate = BaudRateValue(baudRate_);

  parityCheck_ = parity_ != TParity::None;
  s.fBinary = true;
  s.fParity = parityCheck_;
  s.fOutxCtsFlow = false;
  s.fOutxDsrFlow = false;
  s.fDtrControl = kDtrControlDisable;
  s.fDsrSensitivity = false;
  s.fTXContinueOnXoff = false;
  s.fOutX = false;
  s.fInX = false;
  s.fErrorChar = false;
  s.fNull = false;
  s.fRtsControl = kRtsControlDisable;
  s.fAbortOnError = false;
  switch (hwHandShaking_) {
    case THWHandShaking::hhNone:
      s.fRtsControl = kRtsControlDisable;
      break;
    case THWHandShaking::hhNoneRTSON:
      s.fRtsControl = kRtsControlEnable;
      break;
    case THWHandShaking::hhRTSCTS:
      s.fRtsControl = kRtsControlHandshake;
      s.fOutxCtsFlow = true;
      break;
  }
  if (swHandShaking_ == TSWHandShaking::shXonXoff) {
    s.fOutX = true;
    s.fInX = true;
  }

  // Enumerator 0 means 5 data bits, 3 means 8.
  s.byteSize = static_cast<uint8_t>(static_cast<int>(dataBits_) + 5);
  s.parity = static_cast<uint8_t>(parity_);
  s.stopBits = static_cast<uint8_t>(stopBits_);

  HandleDeviceGone(platform_->setSettings(s));  // failure not reported
}

// An early return leaves inputBytes_ and inputText_ as they were. With 12 bytes waiting, an
// inputLen_ of 5 takes 5 and leaves 7 queued; 0 takes all 12.
void TComm::FetchInput() {
  uint32_t waiting = 0;
  const PlatformResult status = platform_->clearError(commError_, waiting);
  if (!status) {
    HandleDeviceGone(status);
    return;
  }
  if (waiting == 0) return;
  // More than the buffer holds is thrown away whole, not read in part.
  if (waiting > kBufferSize) {
    HandleDeviceGone(platform_->purge(kPurgeRxClear));
    return;
  }
  // Take no more than is waiting: a larger InputLen would otherwise block the user-interface
  // thread until the rest arrives (there are no read time-outs), or overrun the buffer.
  const uint32_t count = inputLen_ != 0 ? std::min(inputLen_, waiting) : waiting;
  uint32_t got = 0;
  const PlatformResult r = platform_->read(receiveBuffer_.data(), count, got);
  if (!r) {
    HandleDeviceGone(r);
    return;
  }
  if (got == 0) return;
  got = std::min(got, count);
  inputBytes_.assign(receiveBuffer_.begin(), receiveBuffer_.begin() + got);
  // The text ends before the first zero byte: 41 42 00 43 gives "AB", while inputBytes_ keeps all
  // four.
  const auto zero = std::find(inputBytes_.begin(), inputBytes_.end(), uint8_t{0});
  inputText_.assign(inputBytes_.begin(), zero);
}

void TComm::CheckModemLines() {
  if (!PortOpen()) throw ECommError(kNotOpened);
  // Cleared before the read, so a failed read raises no event.
  commEvent_ = 0;
  uint32_t bits = 0;
  const PlatformResult r = platform_->modemStatus(bits);
  if (!r) {
    // Lines that cannot be read (a pseudo-terminal has none) keep their states.
    HandleDeviceGone(r);
    return;
  }
  struct Line {
    uint32_t statusBit;
    bool TComm::*held;
    uint32_t event;
  };
  static constexpr Line kLines[] = {
      {kMsRlsdOn, &TComm::cdHolding_, kEvRlsd},
      {kMsDsrOn, &TComm::dsrHolding_, kEvDsr},
      {kMsRingOn, &TComm::riHolding_, kEvRing},
      {kMsCtsOn, &TComm::ctsHolding_, kEvCts},
  };
  for (const Line& line : kLines) {
    const bool now = (bits & line.statusBit) != 0;
    // Switching on and switching off both count. If CTS rises and DSR falls between two polls,
    // commEvent_ is kEvCts + kEvDsr.
    if (now != this->*line.held) commEvent_ += line.event;
    this->*line.held = now;
  }
}

// True means the port has just been closed and the caller must stop using it; other failures
// return false and change nothing. deviceLost_ stays set until the next successful open.
bool TComm::HandleDeviceGone(const PlatformResult& result) {
  if (result.ok || !result.deviceGone) return false;
  deviceLost_ = true;
  ClosePort();
  return true;
}

}  // namespace ravlo
