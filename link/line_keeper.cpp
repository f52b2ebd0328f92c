#include "link/line_keeper.h"

#include "link/clock.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace ravlo::link {

// An open on a thread of its own, which the keeper owns: a keeper destroyed while a connect is
// under way waits for it (an open gives up within 2 s), so that no thread outlives it.
struct LineKeeper::Attempt {
  std::mutex mutex;
  bool done = false;
  OpenedLine result;
};

LineKeeper::LineKeeper(std::string port, Options options)
    : port_(std::move(port)), options_(std::move(options)), label_(port_) {
  if (!options_.opener) {
    link_.clock = NowMs;  // a real line: the tick's grid on the real clock
    options_.opener = [](const std::string& p) { return OpenLine(p); };
    if (!options_.fingerprint) options_.fingerprint = PortFingerprint;
  }
}

LineKeeper::~LineKeeper() {
  if (opener_.joinable()) opener_.join();
  if (line_) line_->close();
}

bool LineKeeper::OpenNow(int64_t nowMs) {
  Take(options_.opener(port_), nowMs, /*quiet=*/true);
  return IsOpen();
}

void LineKeeper::StartAttempt() {
  auto attempt = std::make_shared<Attempt>();
  attempt_ = attempt;
  if (opener_.joinable()) opener_.join();  // the previous attempt's, done by now
  opener_ = std::thread([attempt, opener = options_.opener, port = port_] {
    OpenedLine opened = opener(port);
    std::lock_guard<std::mutex> lock(attempt->mutex);
    attempt->result = std::move(opened);
    attempt->done = true;
  });
}

void LineKeeper::Service(int64_t nowMs, bool lineQuiet) {
  if (line_) {
    link_.Service(nowMs, lineQuiet);
    if (const auto& failure = link_.Failure()) Lost(DescribeFailure(*failure), nowMs);
    return;
  }
  if (gaveUp_) return;
  if (attempt_) {
    std::unique_lock<std::mutex> lock(attempt_->mutex);
    if (!attempt_->done) return;
    OpenedLine opened = std::move(attempt_->result);
    lock.unlock();
    attempt_.reset();
    Take(std::move(opened), nowMs);
    if (line_) link_.Service(nowMs);
    return;
  }
  if (nextTryMs_ && nowMs < *nextTryMs_) {
    if (!PortChanged(nowMs)) return;
    early_ = true;
  }
  if (options_.openInBackground) {
    StartAttempt();
    return;
  }
  Take(options_.opener(port_), nowMs);
  if (line_) link_.Service(nowMs);
}

int64_t LineKeeper::NextWakeMs(int64_t nowMs, bool linePolled) const {
  if (line_) return link_.NextWakeMs(nowMs, linePolled && line_->pollFd() >= 0);
  if (gaveUp_) return nowMs + kReopenMostMs;
  if (attempt_) return nowMs + 20;  // the background open is looked at this often
  int64_t wake = nextTryMs_.value_or(nowMs);
  if (options_.fingerprint) wake = std::min(wake, nextProbeMs_);
  return std::max(nowMs, wake);
}

bool LineKeeper::PortChanged(int64_t nowMs) {
  if (!options_.fingerprint || nowMs < nextProbeMs_) return false;
  nextProbeMs_ = nowMs + kProbeMs;
  std::string print = options_.fingerprint(port_);
  // Gone is no reason to try; anything else new is (the same node back after a gap too).
  const bool changed = !print.empty() && print != print_;
  print_ = std::move(print);
  return changed;
}

void LineKeeper::Take(OpenedLine opened, int64_t nowMs, bool quiet) {
  label_ = opened.label.empty() ? port_ : opened.label;
  if (!opened.line) {
    failure_ = label_ + ": " + opened.reason;
    if (quiet) return;  // the caller reports it; a later Service() tries again
    if ((opened.lasting && !everOpened_) || !options_.reopen) {
      gaveUp_ = true;
      Log(failure_ + "; not trying again");
      return;
    }
    // A try on a change keeps the wait it interrupted.
    Wait(nowMs, early_ ? lastWaitMs_ : Retry().NextMs(lastWaitMs_));
    early_ = false;
    return;
  }
  early_ = false;
  lastLogged_.clear();
  line_ = std::move(opened.line);
  link_.Reattach(*line_);
  failure_.clear();
  openedAtMs_ = nowMs;
  nextTryMs_.reset();
  if (everOpened_) Log(label_ + ": open again");
  everOpened_ = true;
  if (onOpenChanged) onOpenChanged(true);
}

void LineKeeper::Lost(const std::string& reason, int64_t nowMs) {
  line_->close();
  line_.reset();
  failure_ = label_ + ": " + reason;
  if (onOpenChanged) onOpenChanged(false);
  if (!options_.reopen) {
    gaveUp_ = true;
    return;
  }
  // A port that fails again soon after it opened (a far end that takes the connection and
  // drops it) keeps the grown wait; one that ran for a while starts over at the first.
  Wait(nowMs,
       nowMs - openedAtMs_ < kLineRetry.mostMs ? Retry().NextMs(lastWaitMs_) : Retry().FirstMs());
}

void LineKeeper::Wait(int64_t nowMs, int64_t waitMs) {
  lastWaitMs_ = waitMs;
  nextTryMs_ = nowMs + waitMs;
  if (options_.fingerprint) {
    print_ = options_.fingerprint(port_);
    nextProbeMs_ = nowMs + kProbeMs;
  }
  std::string line = failure_ + "; opening it again in " + std::to_string(waitMs / 1000) + " s";
  // A try every second (a network port's) would fill the log: the same line once a minute.
  if (waitMs <= kReopenFirstMs && line == lastLogged_ && nowMs - lastLoggedMs_ < 60000) return;
  lastLogged_ = line;
  lastLoggedMs_ = nowMs;
  Log(line);
}

}  // namespace ravlo::link
