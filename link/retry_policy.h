#pragma once
// How long the programs wait between tries at something that went away: the first wait, then
// each wait the one before times the factor, never more than the most. The transmitter's line
// (the line keeper) and the services a user waits on (the broker for the daemon, the daemon for
// ravlo and for the page) each have their numbers here; the page's script carries the
// service's as well, and a test holds the two equal.
#include <algorithm>
#include <cstdint>

namespace ravlo::link {

struct RetryPolicy {
  int64_t firstMs;
  int64_t factor;
  int64_t mostMs;

  // The wait before the first try again (never more than the most).
  constexpr int64_t FirstMs() const { return std::min(firstMs, mostMs); }
  // The wait after a try that failed again once lastMs was waited; 0: none waited yet.
  constexpr int64_t NextMs(int64_t lastMs) const {
    return lastMs <= 0 ? FirstMs() : std::min(lastMs * factor, mostMs);
  }
  // The same with another most.
  constexpr RetryPolicy UpTo(int64_t most) const { return {firstMs, factor, most}; }
};

// The transmitter's line: 1 s, then 2, 4 ... up to 30 s; a line that stayed open for the
// longest wait starts over at the first.
inline constexpr RetryPolicy kLineRetry{1000, 2, 30000};

// A service a user is waiting on (the broker, the daemon): 1 s, then every 2 s, so that it is
// back in use within 2 s of its return.
inline constexpr RetryPolicy kServiceRetry{1000, 2, 2000};

}  // namespace ravlo::link
