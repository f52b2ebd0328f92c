/*
 * Gives the tests the far side of a serial line, a wait with a time limit, and a way to run
 * reg.exe. FarEnd holds one COM handle from constructor to destructor; if opening or setup fails,
 * the handle stays invalid and the reason is kept as text, so ok() has to be checked before write
 * or read. Reading runs on WaitUntil, whose predicate both collects the bytes and decides when to
 * stop.
 */
#include "tests/windows/win32_line.h"

#include <algorithm>

namespace ravlo::testing {

bool RunningOnWine() {
  const HMODULE ntdll = ::GetModuleHandleA("ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

bool WaitUntil(const std::function<bool()>& done, int timeoutMs) {
  const ULONGLONG end = ::GetTickCount64() + ULONGLONG(timeoutMs);
  // The condition is tested before the clock, so it runs at least once even with a timeout of 0.
  for (;;) {
    if (done()) return true;
    if (::GetTickCount64() >= end) return false;
    ::Sleep(5);
  }
}

FarEnd::FarEnd() {
  // The device prefix is required for COM10 and above and also works for lower numbers; port 6
  // becomes \\.\COM6.
  const std::string path = "\\\\.\\COM" + std::to_string(kFarPort);
  handle_ = ::CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                          nullptr);
  if (handle_ == INVALID_HANDLE_VALUE) {
    error_ = "cannot open COM" + std::to_string(kFarPort) + " (error " +
             std::to_string(::GetLastError()) + "); run scripts/windows-tests.sh";
    return;
  }
  DCB dcb{};
  // The current state is read first so that fields not assigned below keep the driver's values.
  dcb.DCBlength = sizeof dcb;
  ::GetCommState(handle_, &dcb);
  dcb.BaudRate = 2400;
  dcb.ByteSize = 8;
  dcb.Parity = NOPARITY;
  dcb.StopBits = ONESTOPBIT;
  dcb.fBinary = TRUE;
  dcb.fParity = FALSE;
  dcb.fOutxCtsFlow = FALSE;
  dcb.fOutxDsrFlow = FALSE;
  dcb.fOutX = FALSE;
  dcb.fInX = FALSE;
  dcb.fNull = FALSE;
  if (!::SetCommState(handle_, &dcb) ||
      !::PurgeComm(handle_, PURGE_RXCLEAR | PURGE_TXCLEAR | PURGE_RXABORT | PURGE_TXABORT)) {
    // The message is built before CloseHandle, which could replace the last error.
    error_ = "cannot set up COM" + std::to_string(kFarPort) + " (error " +
             std::to_string(::GetLastError()) + ")";
    ::CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
  }
}

FarEnd::~FarEnd() {
  if (handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);
}

bool FarEnd::write(const Bytes& bytes) {
  DWORD written = 0;
  return ::WriteFile(handle_, bytes.data(), DWORD(bytes.size()), &written, nullptr) &&
         written == bytes.size();
}

Bytes FarEnd::read(size_t max, int timeoutMs) {
  Bytes got;
  WaitUntil(
      [&] {
        DWORD errors = 0;
        COMSTAT status{};
        // A failed call returns true to end the wait; read then hands back what it has gathered so
        // far.
        if (!::ClearCommError(handle_, &errors, &status)) return true;
        // Read only what waits: the handle has no time-outs, so a larger read would block.
        const DWORD count = std::min<DWORD>(status.cbInQue, DWORD(max - got.size()));
        if (count > 0) {
          // A longer queue takes several polls: with 600 bytes wanted and waiting, one poll takes
          // up to 512 and a later one the rest.
          uint8_t buffer[512];
          DWORD n = 0;
          if (!::ReadFile(handle_, buffer, std::min<DWORD>(count, sizeof buffer), &n, nullptr))
            return true;
          got.insert(got.end(), buffer, buffer + n);
        }
        return got.size() >= max;
      },
      timeoutMs);
  return got;
}

int RunReg(const std::string& arguments) {
  // The NUL handle must be inheritable, and CreateProcessA must be told to inherit, or reg.exe
  // could not use it for its standard streams.
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  const HANDLE nul =
      ::CreateFileA("NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    &inherit, OPEN_EXISTING, 0, nullptr);
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = nul;
  startup.hStdOutput = nul;
  startup.hStdError = nul;
  PROCESS_INFORMATION process{};
  std::string command = "reg.exe " + arguments;
  const BOOL started = ::CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE,
                                        CREATE_NO_WINDOW, nullptr, nullptr, &startup, &process);
  if (nul != INVALID_HANDLE_VALUE) ::CloseHandle(nul);
  if (!started) return -1;
  // Stays -1 on a timeout, because the exit code of the terminated process is not fetched.
  DWORD code = DWORD(-1);
  if (::WaitForSingleObject(process.hProcess, 30000) == WAIT_OBJECT_0)
    ::GetExitCodeProcess(process.hProcess, &code);
  else
    ::TerminateProcess(process.hProcess, 1);
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
  return int(code);
}

}  // namespace ravlo::testing
