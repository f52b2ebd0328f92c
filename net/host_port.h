#pragma once
// Host and port as people write them in URLs, configs and options: "hall-pi:4001",
// "192.168.1.5:1883", "[::1]:8080", and, where the port may be left out, "hall-pi" or
// "[fe80::1]". An IPv6 address always goes in brackets, so the last colon is never a guess.
#include <optional>
#include <string>
#include <string_view>

namespace ravlo {

struct HostPort {
  std::string host;  // a name or an address; an IPv6 address without its brackets
  int port = -1;     // -1: none was written
};

struct HostPortRules {
  bool portRequired = true;
  int lowestPort = 1;  // 0 where "any free port" makes sense (a listen address)
};

// Splits text; nullopt with the reason in why ("an IPv6 address goes in brackets: [::1]:8080",
// "the port is 1 to 65535") when it is not such a pair.
std::optional<HostPort> ParseHostPort(std::string_view text, const HostPortRules& rules,
                                      std::string* why = nullptr);

// "host:port", with brackets around an IPv6 address; the host alone when port is -1.
std::string JoinHostPort(const std::string& host, int port);

}  // namespace ravlo
