#pragma once
// Loopback ports for the tests that talk TCP (network ports, the MQTT broker). POSIX only.

namespace ravlo::testing {

// A loopback TCP port nobody listens on now: bound to 127.0.0.1:0 for a moment, then let go.
// 0 when no socket could be had.
int UnusedLoopbackPort();

// Whether something accepts connections on 127.0.0.1 at the port.
bool LoopbackAccepts(int port);

}  // namespace ravlo::testing
