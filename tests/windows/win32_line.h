#pragma once
// The loopback line of the Wine test run. scripts/windows-tests.sh joins two pseudo-terminals
// with socat and maps one of them to COM5 and COM21, the other to COM6: the component opens
// its end by name, the test plays the transmitter on COM6 with plain Win32 calls.
#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace ravlo::testing {

using Bytes = std::vector<uint8_t>;

inline constexpr int kComponentPort = 5;  // the component's end of the line
inline constexpr int kHighPort = 21;      // the same end under a number beyond COM16
inline constexpr int kFarPort = 6;        // the transmitter's end
inline constexpr int kMissingPort = 15;   // never mapped

// True inside Wine (its ntdll exports wine_get_version); the tests name each place where Wine
// behaves differently from Windows and skip only that check there.
bool RunningOnWine();

// Polls done() every 5 ms until it holds or timeoutMs has passed; for bytes that travel
// through the relay process.
bool WaitUntil(const std::function<bool()>& done, int timeoutMs = 3000);

// The transmitter's end: COM6 opened raw at 2400 bit/s 8N1, its receive queue emptied.
class FarEnd {
 public:
  FarEnd();
  ~FarEnd();
  FarEnd(const FarEnd&) = delete;
  FarEnd& operator=(const FarEnd&) = delete;

  bool ok() const { return handle_ != INVALID_HANDLE_VALUE; }
  // Why the port could not be opened (empty when it was).
  const std::string& error() const { return error_; }

  // Writes all bytes: they arrive at the component as received data.
  bool write(const Bytes& bytes);
  // Reads what the component wrote until max bytes have come or timeoutMs has passed.
  Bytes read(size_t max, int timeoutMs = 3000);

 private:
  HANDLE handle_ = INVALID_HANDLE_VALUE;
  std::string error_;
};

// Runs Wine's reg.exe with the given arguments (its output discarded) and returns its exit
// code, or -1 when it could not be started or did not finish within 30 s.
int RunReg(const std::string& arguments);

}  // namespace ravlo::testing
