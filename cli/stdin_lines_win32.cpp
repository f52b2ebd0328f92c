#include <windows.h>

#include "cli/stdin_lines.h"

namespace ravlo::cli {

StdinLines::StdinLines(std::function<void(const std::string&)> onLine)
    : onLine_(std::move(onLine)) {
  // CreateEventW: the handle, or null; without it the reader cannot be stopped.
  stopEvent_ = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (stopEvent_) thread_ = std::thread([this] { Read(); });
}

StdinLines::~StdinLines() {
  if (thread_.joinable()) {
    ::SetEvent(stopEvent_);
    thread_.join();
  }
  if (stopEvent_) ::CloseHandle(stopEvent_);
}

void StdinLines::Read() {
  const HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
  const DWORD type = ::GetFileType(in);
  std::string pending;
  char buffer[4096];
  for (;;) {
    // Waits only where a read could block for good: a pipe is looked at every 50 ms, a
    // console waits for input or the stop event; a file is read straight away.
    if (type == FILE_TYPE_PIPE) {
      DWORD available = 0;
      // PeekNamedPipe: nonzero on success; zero once the writer has closed the pipe.
      if (!::PeekNamedPipe(in, nullptr, 0, nullptr, &available, nullptr)) break;
      if (available == 0) {
        if (::WaitForSingleObject(stopEvent_, 50) == WAIT_OBJECT_0) return;
        continue;
      }
    } else if (type == FILE_TYPE_CHAR) {
      const HANDLE handles[2] = {stopEvent_, in};
      if (::WaitForMultipleObjects(2, handles, FALSE, INFINITE) == WAIT_OBJECT_0) return;
    } else if (::WaitForSingleObject(stopEvent_, 0) == WAIT_OBJECT_0) {
      return;
    }
    DWORD got = 0;
    // ReadFile: nonzero on success; zero bytes at the end of the input.
    if (!::ReadFile(in, buffer, sizeof buffer, &got, nullptr) || got == 0) break;
    pending.append(buffer, got);
    for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
      std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      onLine_(line);
    }
  }
  if (!pending.empty()) onLine_(pending);
}

}  // namespace ravlo::cli
