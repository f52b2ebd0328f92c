#pragma once
// Keeps the transmitter's line open for a program that runs until stopped: opens the port by
// name, path or URL, and when the line fails (an adapter pulled, a network transmitter gone)
// closes it and opens it again, waiting 1 s, then 2, 4 ... up to 30 s between tries. A port that
// fails again soon after it opened keeps the grown wait; one that ran for 30 s starts over at
// 1 s. Meanwhile the port is looked at five times a second (PortFingerprint): when what it
// leads to changes (an adapter plugged in again, a simulator's new line, the device's owner
// set), it is tried at once, and a try that fails then does not grow the wait. The same link goes
// on over the new line (TransmitterLink::Reattach), so the motors stay watched. A fault that will
// not mend by waiting (permission denied, not a terminal, a malformed URL) ends the retrying with
// its reason when the port has never opened; a port that did open once is tried on whatever a
// reopen says (a replugged adapter may be root's for the moment before its group is set).
//
// Like the link it is driven by the owner's clock: Service(nowMs) from the owner's loop.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "link/line_setup.h"
#include "link/retry_policy.h"
#include "link/transmitter_link.h"

namespace ravlo::link {

constexpr int64_t kReopenFirstMs = kLineRetry.firstMs;
constexpr int64_t kReopenMostMs = kLineRetry.mostMs;
constexpr int64_t kProbeMs = 200;

class LineKeeper {
 public:
  using Opener = std::function<OpenedLine(const std::string& port)>;
  struct Options {
    // false: a failure of the open line ends it for good (a one-shot verb exits on it).
    bool reopen = true;
    // Opens on a thread of its own, so that a network port's connect (up to 2 s) never holds
    // the owner's loop; the owner's Service() picks the result up.
    bool openInBackground = false;
    Opener opener{};  // empty: OpenLine, and PortFingerprint below
    // What the port leads to now (see PortFingerprint); empty function: not looked at.
    std::function<std::string(const std::string& port)> fingerprint{};
    // The longest wait between two tries. A network port has no fingerprint to tell that its
    // far end is back, so a keeper that must notice it at once tries it every second (a
    // refused connect costs nothing).
    int64_t mostWaitMs = kReopenMostMs;
  };

  LineKeeper(std::string port, Options options);
  ~LineKeeper();
  LineKeeper(const LineKeeper&) = delete;
  LineKeeper& operator=(const LineKeeper&) = delete;

  // The first open, now, on the caller's thread; false when it failed (Failure() says why,
  // and nothing is logged). Without it, Service() makes the first try.
  bool OpenNow(int64_t nowMs);
  // Services the link while the line is open; notices its failure, and opens the port again
  // when the wait is over. lineQuiet: poll() has just said that PollFd() has nothing to read.
  void Service(int64_t nowMs, bool lineQuiet = false);
  // When Service() next has work; linePolled: the owner wakes when PollFd() is readable too.
  int64_t NextWakeMs(int64_t nowMs, bool linePolled = false) const;
  // The open line's descriptor for poll(): readable when a reply comes or the line fails; -1
  // while closed or where the system has none.
  int PollFd() const { return line_ ? line_->pollFd() : -1; }

  // The link, for the keeper's whole life: motors may be watched and commands queued before
  // the first open (commands waiting when a line is attached are dropped).
  TransmitterLink& link() { return link_; }
  bool IsOpen() const { return line_ != nullptr; }
  // "COM5 (/dev/pts/3)", "/dev/ttyUSB0", "tcp://hall-pi:4001": the port as the last try named it.
  const std::string& Label() const { return label_; }
  // "label: reason" of the last failure, open or line; empty while none.
  const std::string& Failure() const { return failure_; }
  // Set once the keeper stopped trying: the fault will not mend, or reopen is off.
  bool GaveUp() const { return gaveUp_; }

  // One line for the log each time the line fails, a try fails ("...; opening it again in
  // 2 s", "...; not trying again") or the line opens again ("COM5 (/dev/pts/3): open again").
  std::function<void(const std::string& line)> onLog;
  // After the line opened (true) or closed on a failure (false).
  std::function<void(bool open)> onOpenChanged;

 private:
  struct Attempt;
  void StartAttempt();
  void Take(OpenedLine opened, int64_t nowMs, bool quiet = false);
  void Lost(const std::string& reason, int64_t nowMs);
  void Wait(int64_t nowMs, int64_t waitMs);
  RetryPolicy Retry() const { return kLineRetry.UpTo(options_.mostWaitMs); }
  bool PortChanged(int64_t nowMs);
  void Log(const std::string& line) const {
    if (onLog) onLog(line);
  }

  std::string port_;
  Options options_;
  TransmitterLink link_;
  std::unique_ptr<SerialPlatform> line_;
  std::shared_ptr<Attempt> attempt_;  // an open under way in the background
  std::thread opener_;                // its thread, joined before the next one and at the end
  std::string label_;
  std::string failure_;
  bool gaveUp_ = false;
  bool everOpened_ = false;
  std::optional<int64_t> nextTryMs_;  // when the port is tried next; nullopt: now
  int64_t openedAtMs_ = 0;
  int64_t lastWaitMs_ = 0;   // none yet: a failure right at the start waits the first
  std::string print_;        // the port's fingerprint at the last look
  int64_t nextProbeMs_ = 0;  // when it is looked at next
  bool early_ = false;       // the try under way came from a change, not the wait's end
  // The same failure with a wait of a second is logged once a minute, not at every try.
  std::string lastLogged_;
  int64_t lastLoggedMs_ = 0;
};

}  // namespace ravlo::link
