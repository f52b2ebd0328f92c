/*
 * Chooses the form of the log once, at construction, from what stderr is connected to, then writes
 * each message to stderr in that form and flushes it.
 */
#include "bridge/log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace ravlo::bridge {

// The variable alone proves nothing: a child process inherits it even when its own stderr was
// redirected, so its two numbers must match the open descriptor. Null or malformed text counts as
// no match.
bool StderrIsJournal(const char* journalStream) {
  if (!journalStream) return false;
  unsigned long long device = 0, inode = 0;
  // sscanf: the count of fields read.
  if (std::sscanf(journalStream, "%llu:%llu", &device, &inode) != 2) return false;
  struct stat st {};
  // fstat: 0 on success, -1 with errno.
  return ::fstat(STDERR_FILENO, &st) == 0 && st.st_dev == dev_t(device) &&
         st.st_ino == ino_t(inode);
}

Log::Log(bool verbose) : verbose_(verbose) {
  if (StderrIsJournal(std::getenv("JOURNAL_STREAM")))
    form_ = Form::Journal;
  else if (::isatty(STDERR_FILENO))
    form_ = Form::Terminal;
  else
    form_ = Form::Plain;
}

void Log::Write(Priority priority, const std::string& text) const {
  if (form_ == Form::Journal) {
    std::fprintf(stderr, "<%d>ravlo bridge: %s\n", int(priority), text.c_str());
  } else if (form_ == Form::Terminal) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    // Stays empty when the local time cannot be worked out, so the message still goes out.
    char stamp[32] = "";
    if (::localtime_r(&now, &local))
      std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    std::fprintf(stderr, "%s ravlo bridge: %s\n", stamp, text.c_str());
  } else {
    std::fprintf(stderr, "ravlo bridge: %s\n", text.c_str());
  }
  std::fflush(stderr);
}

}  // namespace ravlo::bridge
