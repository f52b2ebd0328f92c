#pragma once
// The operating-system layer under TComm: one interface, one file per OS
// (serial_platform_posix.cpp, serial_platform_win32.cpp), chosen by CMake.
// Every call returns a PlatformResult; OS errors are translated where they enter.
#include <cstdint>
#include <memory>
#include <string>

namespace ravlo {

struct PlatformResult {
  bool ok = true;
  std::string call;         // the OS call that failed, e.g. "open", "tcsetattr", "CreateFileA"
  int code = 0;             // errno or GetLastError()
  bool deviceGone = false;  // the device disappeared under an open handle (adapter pulled)
  static PlatformResult success() { return {}; }
  static PlatformResult failure(std::string call, int code, bool gone = false) {
    return {false, std::move(call), code, gone};
  }
  explicit operator bool() const { return ok; }
};

// Line settings: the fields of the driver's settings record (the Win32 DCB) that the
// component reads and writes.
struct LineSettings {
  uint32_t baudRate = 9600;
  // flag word
  bool fBinary = true;
  bool fParity = false;
  bool fOutxCtsFlow = false;
  bool fOutxDsrFlow = false;
  uint8_t fDtrControl = 0;  // 0 disable, 1 enable, 2 handshake
  bool fDsrSensitivity = false;
  bool fTXContinueOnXoff = false;
  bool fOutX = false;
  bool fInX = false;
  bool fErrorChar = false;
  bool fNull = false;
  uint8_t fRtsControl = 0;  // 0 disable, 1 enable, 2 handshake, 3 toggle
  bool fAbortOnError = false;
  // the rest
  uint16_t xonLim = 0;
  uint16_t xoffLim = 0;
  uint8_t byteSize = 8;  // 5..8
  uint8_t parity = 0;    // 0 none, 1 odd, 2 even, 3 mark, 4 space
  uint8_t stopBits = 0;  // 0 = 1, 1 = 1.5, 2 = 2
  char xonChar = 0x11;
  char xoffChar = 0x13;
  char errorChar = 0;
  char eofChar = 0;
  char evtChar = 0;
};

enum PurgeAction : unsigned {
  kPurgeTxAbort = 0x0001,
  kPurgeRxAbort = 0x0002,
  kPurgeTxClear = 0x0004,
  kPurgeRxClear = 0x0008,
};

enum class EscapeFunction { SetDtr, ClrDtr, SetRts, ClrRts };

// Modem status bits as the driver reports them.
enum ModemStatusBits : uint32_t {
  kMsCtsOn = 0x10,
  kMsDsrOn = 0x20,
  kMsRingOn = 0x40,
  kMsRlsdOn = 0x80,
};

class SerialPlatform {
 public:
  virtual ~SerialPlatform() = default;
  // Opens the named port ("COM3") for exclusive read and write, synchronous.
  virtual PlatformResult open(const std::string& portName) = 0;
  virtual bool isOpen() const = 0;
  virtual PlatformResult setupQueues(uint32_t inputSize, uint32_t outputSize) = 0;
  virtual PlatformResult purge(unsigned actions) = 0;
  virtual PlatformResult getSettings(LineSettings& settings) = 0;
  virtual PlatformResult setSettings(const LineSettings& settings) = 0;
  // Line errors since the last query and the number of bytes in the receive queue.
  virtual PlatformResult clearError(uint32_t& errors, uint32_t& bytesWaiting) = 0;
  virtual PlatformResult modemStatus(uint32_t& bits) = 0;
  virtual PlatformResult escape(EscapeFunction function) = 0;
  // Reads up to count bytes; got receives the number read.
  virtual PlatformResult read(uint8_t* buffer, uint32_t count, uint32_t& got) = 0;
  virtual PlatformResult writeByte(uint8_t byte) = 0;
  // Writes count bytes, in one call where the system allows it: a frame then leaves a network
  // port in one segment. This default writes them a byte at a time.
  virtual PlatformResult write(const uint8_t* bytes, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i)
      if (PlatformResult r = writeByte(bytes[i]); !r) return r;
    return PlatformResult::success();
  }
  // A descriptor that poll() reports readable when input has come or the line has failed, for
  // an owner that sleeps until then; -1 while closed, and where there is none (Windows).
  virtual int pollFd() const { return -1; }
  // poll() on pollFd() reports input only once this many bytes are waiting (a hang-up at once),
  // so that an owner waiting for a reply wakes once for it rather than for each byte as it comes
  // off the wire. Reads still take what is there. 1 after open; where the system cannot wait
  // for more, it stays 1.
  virtual PlatformResult setReadThreshold(uint32_t bytes) {
    (void)bytes;
    return PlatformResult::success();
  }
  virtual void close() = 0;
};

// The platform layer of the operating system this program was built for.
std::unique_ptr<SerialPlatform> createSystemSerialPlatform();

// The same layer for a port named by its device path ("/dev/ttyUSB0", "/dev/serial/by-id/...")
// or its URL ("tcp://hall-pi:4001") rather than by a port table name: open() takes the path,
// with the checks and the exclusive use a table name gets. POSIX systems only, where the port
// table stands between names and devices; on Windows a port's name is its device already.
std::unique_ptr<SerialPlatform> createDevicePathSerialPlatform();

}  // namespace ravlo
