// The simulator's frame decoder: arbitrary bytes written by "the panel" in arbitrary pieces
// onto the simulator's pseudo-terminal, with simulated time moving in between, so decoded
// frames move motors, learn, delete and answer queries. No crash, no sanitizer report; each
// input starts from a fresh simulator so a finding replays alone.
//
// Input: byte 0 switches faults on (one bit each); then records of [control][bytes...]: the
// control's low 6 bits are how many bytes are written next (0..63), bits 6..7 how far time
// moves afterwards (0, 100 ms, 1 s, 10 s).
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <chrono>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "fuzz/fuzz_support.h"
#include "sim/simulator.h"

using namespace ravlo;

namespace {

using fuzzing::Require;

// Waits (bounded by 10 s of real time) until the simulator's end of the line holds count
// bytes. A pty hands bytes over asynchronously, so a loaded machine can take a while.
bool WaitForMaster(int fd, int count) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    int waiting = 0;
    if (ioctl(fd, FIONREAD, &waiting) == 0 && waiting >= count) return true;
    pollfd pfd{fd, POLLIN, 0};
    ::poll(&pfd, 1, 1);
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  sim::SimConfig config;
  sim::Motor paired;
  paired.pairings = {{5, 1}, {12, 9}};
  paired.position = 40;
  paired.limitPoints = {uint8_t(25), uint8_t(60), std::nullopt, std::nullopt};
  sim::Motor learnable;
  learnable.programming = true;
  sim::Motor noEnds;
  noEnds.pairings = {{7, 16}};
  noEnds.endLimitsSet = false;
  config.motors = {paired, learnable, noEnds};
  config.travelSeconds = 2;
  config.replyDelayMs = 150;
  for (int f = 0; f < sim::kFaultCount; ++f)
    if (data[0] & (1u << f)) config.faults.push_back(sim::kAllFaults[size_t(f)]);

  sim::Simulator simulator(config, 0);
  const int panel = ::open(simulator.slavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  Require(panel >= 0);
  static constexpr int64_t kSteps[] = {0, 100, 1000, 10000};
  size_t i = 1;
  while (i < size) {
    const uint8_t control = data[i++];
    const size_t count = std::min<size_t>(control & 0x3F, size - i);
    if (count > 0) {
      // The line's own limits (a full buffer, a machine too slow to hand the bytes over) are
      // not the decoder's: such an input is left, not failed.
      if (::write(panel, data + i, count) != ssize_t(count) ||
          !WaitForMaster(simulator.masterFd(), int(count))) {
        ::close(panel);
        return 0;
      }
      simulator.receive(0);
    }
    i += count;
    simulator.advance(kSteps[control >> 6]);
    // Drain the replies so the line never fills up.
    uint8_t sink[256];
    while (::read(panel, sink, sizeof sink) > 0) {
    }
    for (const sim::Motor& m : simulator.motors()) Require(m.position >= 0 && m.position <= 100);
  }
  ::close(panel);
  return 0;
}
