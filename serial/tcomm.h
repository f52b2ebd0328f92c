#pragma once
// TComm: a non-visual component that owns one serial port, polls it every 100 ms on the
// user-interface thread and reports received data through OnReceiveData.
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "serial/serial_platform.h"
#include "timing/timer.h"

namespace ravlo {

enum class TBaudRate {
  br110,
  br300,
  br600,
  br1200,
  br2400,
  br4800,
  br9600,
  br14400,
  br19200,
  br38400,
  br56000,
  br57600,
  br115200
};

// Port number: ordinal + 1 is the number in the port name. pnCOM1 .. pnCOM16 are the classic
// ports; larger ordinals name ports beyond COM16 (machines with many ports).
enum class TComPortNumber : int {
  pnCOM1,
  pnCOM2,
  pnCOM3,
  pnCOM4,
  pnCOM5,
  pnCOM6,
  pnCOM7,
  pnCOM8,
  pnCOM9,
  pnCOM10,
  pnCOM11,
  pnCOM12,
  pnCOM13,
  pnCOM14,
  pnCOM15,
  pnCOM16
};

enum class TParity { None, Odd, Even, Mark, Space };
enum class TStopBits { SB1, SB1_5, SB2 };
enum class TDataBits { DB5, DB6, DB7, DB8 };
enum class THWHandShaking { hhNone, hhNoneRTSON, hhRTSCTS };
enum class TSWHandShaking { shNone, shXonXoff };

// Bit rate in bit/s of a TBaudRate.
uint32_t BaudRateValue(TBaudRate rate);

class ECommError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What the component needs from the user interface, injected so serial/ needs no widgets.
struct CommHooks {
  // A modal message dialog titled "Error" with the error icon and one "OK" button.
  std::function<void(const std::string& text)> showErrorDialog;
  // Lets the user interface process its pending messages (called three times per poll).
  std::function<void()> processMessages;
  // Where an exception that leaves a poll goes (the application's error report); without
  // one it leaves the timer's callback.
  std::function<void(const std::exception& error)> reportPollError;
  // Where the reason for a failed open goes, one line naming the port and its device ("COM5
  // (/dev/ttyUSB0): permission denied; ..."); the user still sees only the error report.
  std::function<void(const std::string& line)> logOpenFailure;
};

// Event values added to CommEvent when a modem line changes.
enum CommEventBits : uint32_t {
  kEvCts = 0x08,
  kEvDsr = 0x10,
  kEvRlsd = 0x20,
  kEvRing = 0x100,
};

class TComm {
 public:
  using TReceiveDataEvent = std::function<void(TComm& sender)>;
  using TReceiveErrorEvent = std::function<void(TComm& sender, uint32_t eventMask)>;
  using TModemStateChangeEvent = std::function<void(TComm& sender, uint32_t modemEvent)>;

  static constexpr uint32_t kBufferSize = 4096;
  static constexpr int kPollIntervalMs = 100;

  // Creates the poll timer (100 ms) and enables it as the last step.
  TComm(TimerSource& timers, std::unique_ptr<SerialPlatform> platform, CommHooks hooks);
  // Stops the poll timer first; closes a port that is still open.
  ~TComm();
  TComm(const TComm&) = delete;
  TComm& operator=(const TComm&) = delete;

  TComPortNumber CommPort() const { return commPort_; }
  void SetCommPort(TComPortNumber port) { commPort_ = port; }

  bool PortOpen() const { return platform_->isOpen(); }
  // False closes; True opens (ECommError when it cannot), or shows "COM Port has been opened!".
  void SetPortOpen(bool open);

  TBaudRate BaudRate() const { return baudRate_; }
  void SetBaudRate(TBaudRate value);
  THWHandShaking HwHandShaking() const { return hwHandShaking_; }
  void SetHwHandShaking(THWHandShaking value);
  TSWHandShaking SwHandShaking() const { return swHandShaking_; }
  void SetSwHandShaking(TSWHandShaking value);
  TDataBits DataBits() const { return dataBits_; }
  void SetDataBits(TDataBits value);
  TParity Parity() const { return parity_; }
  void SetParity(TParity value);
  TStopBits StopBits() const { return stopBits_; }
  void SetStopBits(TStopBits value);

  uint32_t CommEvent() const { return commEvent_; }
  uint32_t CommError() const { return commError_; }

  // Fetches waiting input and returns the text of the latest successful fetch (up to its
  // first zero byte). ECommError "COM Port is not opened yet!" while closed.
  std::string Input();

  uint32_t InputLen() const { return inputLen_; }
  void SetInputLen(uint32_t value) { inputLen_ = value; }
  uint32_t RThreshold() const { return rThreshold_; }
  void SetRThreshold(uint32_t value) { rThreshold_ = value; }

  bool CDHolding() const { return cdHolding_; }
  bool DSRHolding() const { return dsrHolding_; }
  bool RIHolding() const { return riHolding_; }
  bool CTSHolding() const { return ctsHolding_; }

  bool DTREnabled() const { return dtrEnabled_; }
  void SetDTREnabled(bool value);
  bool RTSEnabled() const { return rtsEnabled_; }
  void SetRTSEnabled(bool value);

  // Bytes waiting in the driver's receive queue; 0 while closed.
  uint32_t DataCount();
  // 0 discards the receive queue while open; other values do nothing.
  void SetDataCount(uint32_t value);

  TReceiveDataEvent OnReceiveData;
  TReceiveErrorEvent OnReceiveError;
  TModemStateChangeEvent OnModemStateChange;

  // Writes Buffer[0..LastIndex] one byte per write. False (after the "COM Port is not opened
  // yet!" dialog) when closed; True otherwise, also for a negative LastIndex.
  bool WriteCommData(const uint8_t* buffer, int32_t lastIndex);
  // Runs a fetch, then hands out the bytes of the latest successful fetch and returns the
  // index of the last one (-1 when no fetch has taken bytes yet). The bytes stay owned by
  // the component until the next successful fetch.
  int32_t ReadCommData(const uint8_t*& bytes);

  // The poll timer's handler; public so tests and benchmarks can drive a poll directly.
  void PollPort();

  // "COM" followed by ordinal(CommPort) + 1.
  std::string PortName() const;

  // The platform layer (tests inspect a fake one through this).
  SerialPlatform& Platform() { return *platform_; }

 private:
  void OpenPort();
  void ClosePort();
  void ApplySettings();
  void FetchInput();
  void CheckModemLines();
  // The device vanished under the open handle: close once, quietly.
  bool HandleDeviceGone(const PlatformResult& result);

  std::unique_ptr<SerialPlatform> platform_;
  CommHooks hooks_;
  std::unique_ptr<Timer> pollTimer_;

  TComPortNumber commPort_ = TComPortNumber::pnCOM2;
  TBaudRate baudRate_ = TBaudRate::br9600;
  THWHandShaking hwHandShaking_ = THWHandShaking::hhNone;
  TSWHandShaking swHandShaking_ = TSWHandShaking::shNone;
  TDataBits dataBits_ = TDataBits::DB8;
  TParity parity_ = TParity::None;
  TStopBits stopBits_ = TStopBits::SB1;
  uint32_t commEvent_ = 0;
  uint32_t commError_ = 0;
  uint32_t inputLen_ = 0;
  uint32_t rThreshold_ = 0;
  bool cdHolding_ = false;
  bool dsrHolding_ = false;
  bool riHolding_ = false;
  bool ctsHolding_ = false;
  bool dtrEnabled_ = false;
  bool rtsEnabled_ = false;
  bool parityCheck_ = false;
  bool deviceLost_ = false;  // the port was closed because its device vanished

  std::vector<uint8_t> receiveBuffer_;  // kBufferSize bytes, allocated with the component
  std::vector<uint8_t> inputBytes_;     // bytes of the latest successful fetch
  std::string inputText_;               // the same, as text up to the first zero byte
};

}  // namespace ravlo
