#pragma once
// Writing a whole buffer to a non-blocking descriptor (a tty or a socket) in as few calls as
// the system takes: a frame normally leaves in one. When the output queue is full it waits for
// room, waitMs at a time; a wait that brings none twice in a row fails with EAGAIN, so a stalled
// line cannot hang the caller.
#include <poll.h>

#include <cerrno>
#include <cstdint>

#include "serial/serial_platform.h"

namespace ravlo {

struct WriteCalls {
  const char* call;  // "write", "send": the name a failure carries
  int goneCode;      // the code of a failure whose descriptor hung up
  PlatformResult (*fail)(const char* call, int code);
};

// put(bytes, count) is write(2) or send(2) on fd, returning what they return.
template <class Put>
PlatformResult WriteAll(int fd, const uint8_t* bytes, uint32_t count, int waitMs,
                        const WriteCalls& calls, Put put) {
  uint32_t done = 0;
  int idleWaits = 0;
  while (done < count) {
    // write/send: the byte count, -1 with errno (EAGAIN: the output queue is full).
    const long n = long(put(bytes + done, count - done));
    if (n > 0) {
      done += uint32_t(n);
      idleWaits = 0;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return calls.fail(calls.call, errno);
    if (++idleWaits > 2) return PlatformResult::failure(calls.call, EAGAIN);
    pollfd p{fd, POLLOUT, 0};
    // poll: the number of ready descriptors, 0 on time-out, -1 with errno.
    const int ready = ::poll(&p, 1, waitMs);
    if (ready < 0 && errno != EINTR) return calls.fail("poll", errno);
    if (p.revents & (POLLHUP | POLLERR | POLLNVAL))
      return PlatformResult::failure(calls.call, calls.goneCode, true);
  }
  return PlatformResult::success();
}

}  // namespace ravlo
