#pragma once
// The programs' one clock: milliseconds of the steady clock, which the link's tick and every
// wait of the line keeper and the daemon are measured in. Tests step their own numbers.
#include <chrono>
#include <cstdint>
#include <thread>

namespace ravlo::link {

inline int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Sleeps until NowMs() reaches ms: to the time point itself, so a tick keeps its 150 ms grid
// instead of coming late by the part of a millisecond that NowMs() cut off.
inline void SleepUntilMs(int64_t ms) {
  std::this_thread::sleep_until(
      std::chrono::steady_clock::time_point(std::chrono::milliseconds(ms)));
}

}  // namespace ravlo::link
