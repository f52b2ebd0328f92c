// The serial platform layer on Windows: the Win32 communications calls, all synchronous.
#include <windows.h>

#include "serial/serial_platform.h"

namespace ravlo {
namespace {

// Errors of calls on an open handle that mean the device has gone (adapter pulled).
bool IsGoneError(DWORD e) {
  return e == ERROR_BAD_COMMAND || e == ERROR_ACCESS_DENIED || e == ERROR_GEN_FAILURE ||
         e == ERROR_DEVICE_NOT_CONNECTED || e == ERROR_DEVICE_REMOVED;
}

PlatformResult Fail(const char* call) {
  const DWORD e = ::GetLastError();
  return PlatformResult::failure(call, int(e), IsGoneError(e));
}

class Win32SerialPlatform final : public SerialPlatform {
 public:
  ~Win32SerialPlatform() override { close(); }

  PlatformResult open(const std::string& portName) override {
    if (handle_ != INVALID_HANDLE_VALUE) return PlatformResult::failure("CreateFileA", ERROR_BUSY);
    // Only COM1 to COM9 are device names by themselves; "COM10" and above name a file in the
    // current folder unless they are given in the device namespace, which takes every number.
    const std::string path = "\\\\.\\" + portName;
    // CreateFileA: the handle, or INVALID_HANDLE_VALUE with GetLastError. No sharing: the port
    // is ours alone; no flags: synchronous reads and writes.
    const HANDLE h = ::CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                   OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE)
      return PlatformResult::failure("CreateFileA", int(::GetLastError()));
    handle_ = h;
    return PlatformResult::success();
  }

  bool isOpen() const override { return handle_ != INVALID_HANDLE_VALUE; }

  PlatformResult setupQueues(uint32_t inputSize, uint32_t outputSize) override {
    // SetupComm: nonzero on success, zero with GetLastError.
    if (!::SetupComm(handle_, inputSize, outputSize)) return Fail("SetupComm");
    return PlatformResult::success();
  }

  PlatformResult purge(unsigned actions) override {
    DWORD flags = 0;
    if (actions & kPurgeTxAbort) flags |= PURGE_TXABORT;
    if (actions & kPurgeRxAbort) flags |= PURGE_RXABORT;
    if (actions & kPurgeTxClear) flags |= PURGE_TXCLEAR;
    if (actions & kPurgeRxClear) flags |= PURGE_RXCLEAR;
    // PurgeComm: nonzero on success, zero with GetLastError.
    if (!::PurgeComm(handle_, flags)) return Fail("PurgeComm");
    return PlatformResult::success();
  }

  PlatformResult getSettings(LineSettings& s) override {
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    // GetCommState: nonzero on success, zero with GetLastError.
    if (!::GetCommState(handle_, &dcb)) return Fail("GetCommState");
    s.baudRate = dcb.BaudRate;
    s.fBinary = dcb.fBinary;
    s.fParity = dcb.fParity;
    s.fOutxCtsFlow = dcb.fOutxCtsFlow;
    s.fOutxDsrFlow = dcb.fOutxDsrFlow;
    s.fDtrControl = uint8_t(dcb.fDtrControl);
    s.fDsrSensitivity = dcb.fDsrSensitivity;
    s.fTXContinueOnXoff = dcb.fTXContinueOnXoff;
    s.fOutX = dcb.fOutX;
    s.fInX = dcb.fInX;
    s.fErrorChar = dcb.fErrorChar;
    s.fNull = dcb.fNull;
    s.fRtsControl = uint8_t(dcb.fRtsControl);
    s.fAbortOnError = dcb.fAbortOnError;
    s.xonLim = dcb.XonLim;
    s.xoffLim = dcb.XoffLim;
    s.byteSize = dcb.ByteSize;
    s.parity = dcb.Parity;
    s.stopBits = dcb.StopBits;
    s.xonChar = dcb.XonChar;
    s.xoffChar = dcb.XoffChar;
    s.errorChar = dcb.ErrorChar;
    s.eofChar = dcb.EofChar;
    s.evtChar = dcb.EvtChar;
    return PlatformResult::success();
  }

  PlatformResult setSettings(const LineSettings& s) override {
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    // GetCommState: nonzero on success, zero with GetLastError. Only the reserved fields are
    // kept from it; a failure leaves them zero.
    (void)::GetCommState(handle_, &dcb);
    dcb.DCBlength = sizeof dcb;
    dcb.BaudRate = s.baudRate;
    dcb.fBinary = s.fBinary;
    dcb.fParity = s.fParity;
    dcb.fOutxCtsFlow = s.fOutxCtsFlow;
    dcb.fOutxDsrFlow = s.fOutxDsrFlow;
    dcb.fDtrControl = s.fDtrControl;
    dcb.fDsrSensitivity = s.fDsrSensitivity;
    dcb.fTXContinueOnXoff = s.fTXContinueOnXoff;
    dcb.fOutX = s.fOutX;
    dcb.fInX = s.fInX;
    dcb.fErrorChar = s.fErrorChar;
    dcb.fNull = s.fNull;
    dcb.fRtsControl = s.fRtsControl;
    dcb.fAbortOnError = s.fAbortOnError;
    dcb.XonLim = s.xonLim;
    dcb.XoffLim = s.xoffLim;
    dcb.ByteSize = s.byteSize;
    dcb.Parity = s.parity;
    dcb.StopBits = s.stopBits;
    dcb.XonChar = s.xonChar;
    dcb.XoffChar = s.xoffChar;
    dcb.ErrorChar = s.errorChar;
    dcb.EofChar = s.eofChar;
    dcb.EvtChar = s.evtChar;
    // SetCommState: nonzero on success, zero with GetLastError.
    if (!::SetCommState(handle_, &dcb)) return Fail("SetCommState");
    return PlatformResult::success();
  }

  PlatformResult clearError(uint32_t& errors, uint32_t& bytesWaiting) override {
    DWORD flags = 0;
    COMSTAT status{};
    // ClearCommError: nonzero on success with the error flags and the queue counts, zero with
    // GetLastError.
    if (!::ClearCommError(handle_, &flags, &status)) return Fail("ClearCommError");
    errors = flags;
    bytesWaiting = status.cbInQue;
    return PlatformResult::success();
  }

  PlatformResult modemStatus(uint32_t& bits) override {
    DWORD status = 0;
    // GetCommModemStatus: nonzero on success, zero with GetLastError.
    if (!::GetCommModemStatus(handle_, &status)) return Fail("GetCommModemStatus");
    bits = status;  // MS_CTS_ON, MS_DSR_ON, MS_RING_ON, MS_RLSD_ON as the component expects
    return PlatformResult::success();
  }

  PlatformResult escape(EscapeFunction function) override {
    DWORD code = 0;
    switch (function) {
      case EscapeFunction::SetDtr:
        code = SETDTR;
        break;
      case EscapeFunction::ClrDtr:
        code = CLRDTR;
        break;
      case EscapeFunction::SetRts:
        code = SETRTS;
        break;
      case EscapeFunction::ClrRts:
        code = CLRRTS;
        break;
    }
    // EscapeCommFunction: nonzero on success, zero with GetLastError.
    if (!::EscapeCommFunction(handle_, code)) return Fail("EscapeCommFunction");
    return PlatformResult::success();
  }

  PlatformResult read(uint8_t* buffer, uint32_t count, uint32_t& got) override {
    DWORD n = 0;
    // ReadFile: nonzero on success with the count read, zero with GetLastError.
    const BOOL ok = ::ReadFile(handle_, buffer, count, &n, nullptr);
    got = n;
    if (!ok) return Fail("ReadFile");
    return PlatformResult::success();
  }

  PlatformResult writeByte(uint8_t byte) override {
    DWORD n = 0;
    // WriteFile: nonzero on success with the count written, zero with GetLastError.
    if (!::WriteFile(handle_, &byte, 1, &n, nullptr)) return Fail("WriteFile");
    if (n != 1) return PlatformResult::failure("WriteFile", ERROR_WRITE_FAULT);
    return PlatformResult::success();
  }

  PlatformResult write(const uint8_t* bytes, uint32_t count) override {
    DWORD n = 0;
    // WriteFile: nonzero on success with the count written, zero with GetLastError.
    if (count > 0 && !::WriteFile(handle_, bytes, count, &n, nullptr)) return Fail("WriteFile");
    if (n != count) return PlatformResult::failure("WriteFile", ERROR_WRITE_FAULT);
    return PlatformResult::success();
  }

  void close() override {
    if (handle_ == INVALID_HANDLE_VALUE) return;
    // CloseHandle: nonzero on success, zero with GetLastError; the handle is gone either way.
    (void)::CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
  }

 private:
  HANDLE handle_ = INVALID_HANDLE_VALUE;
};

}  // namespace

std::unique_ptr<SerialPlatform> createSystemSerialPlatform() {
  return std::make_unique<Win32SerialPlatform>();
}

}  // namespace ravlo
