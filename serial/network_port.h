#pragma once
// Network ports: a transmitter on another machine behind a raw TCP port (ser2net), named by a
// URL "tcp://host:port" in the port table or on a command line. To the component and the link
// it is one more port; serial_platform_tcp.cpp is its platform layer.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "serial/serial_platform.h"

namespace ravlo {

struct NetworkAddress {
  std::string host;     // as written: a name, an IPv4 address or an IPv6 address without []
  std::string service;  // the port number, 1 to 65535, in decimal
};

// The scheme every network port name starts with.
constexpr const char* kNetworkScheme = "tcp://";

// Whether text names a network port at all (starts with "tcp://"); it may still be malformed.
constexpr bool IsNetworkPort(std::string_view text) {
  return text.starts_with(kNetworkScheme);
}
// IsNetworkPort under the name the TCP backend defines it by; other code uses IsNetworkPort.
bool IsNetworkPortName(const std::string& text);

// "tcp://host:port" or "tcp://[v6-address]:port"; nullopt when text is not such a URL.
std::optional<NetworkAddress> ParseNetworkPort(const std::string& text);

// The longest an open may take, name resolution included: the window waits for it.
constexpr int kNetworkOpenLimitMs = 2000;

// Keep-alive timers: a far end that vanished without a word is noticed after about
// idle + interval * probes seconds; unacknowledged writes give up after the same time.
constexpr int kKeepAliveIdleS = 5;
constexpr int kKeepAliveIntervalS = 2;
constexpr int kKeepAliveProbes = 3;

// The TCP backend. open() takes the URL itself ("tcp://hall-pi:4001"), not a table name.
std::unique_ptr<SerialPlatform> CreateNetworkSerialPlatform();

}  // namespace ravlo
