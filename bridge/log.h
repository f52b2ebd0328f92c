#pragma once
// The daemon's log: one line each on stderr, "ravlo bridge: ...". verbose adds every message
// sent and received (never a password). Where stderr goes decides the form:
//  - the journal (systemd says so in JOURNAL_STREAM, the device and inode of that stream):
//    each line starts with its priority, <3> an error, <4> a warning, <6> information, and
//    the journal adds the time;
//  - a terminal: each line starts with the local time;
//  - anything else (a file, a pipe): the plain line.
#include <string>

namespace ravlo::bridge {

class Log {
 public:
  explicit Log(bool verbose);
  void Info(const std::string& text) const { Write(kInfo, text); }
  void Warning(const std::string& text) const { Write(kWarning, text); }
  void Error(const std::string& text) const { Write(kError, text); }
  void Detail(const std::string& text) const {
    if (verbose_) Info(text);
  }
  bool verbose() const { return verbose_; }

 private:
  enum Priority { kError = 3, kWarning = 4, kInfo = 6 };
  enum class Form { Plain, Journal, Terminal };
  void Write(Priority priority, const std::string& text) const;

  bool verbose_;
  Form form_;
};

// Whether stderr is the stream JOURNAL_STREAM ("DEVICE:INODE") names.
bool StderrIsJournal(const char* journalStream);

}  // namespace ravlo::bridge
