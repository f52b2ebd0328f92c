/*
 * Turns text into a host and port and back again. Parsing first splits off the host, by brackets
 * or by a single colon, then checks its characters, and only then reads what is left as the port.
 * Each refusal goes through one helper that fills the optional reason; on success the reason is
 * left untouched.
 */
#include "net/host_port.h"

namespace ravlo {
namespace {

std::nullopt_t Refuse(std::string* why, std::string text) {
  if (why) *why = std::move(text);
  return std::nullopt;
}

// Decimal digits only, no sign, no leading zero (but "0" itself), at most 5 of them.
std::optional<int> PortNumber(std::string_view text) {
  // The length cap keeps the sum below within 99999, so it can't overflow an int; the caller
  // applies the real upper limit.
  if (text.empty() || text.size() > 5 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  int n = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

bool FitsInHost(char c) {
  return c > ' ' && c != '/' && c != '@' && c != '?' && c != '#' && c != '[' && c != ']' &&
         c != 0x7f;
}

}  // namespace

std::optional<HostPort> ParseHostPort(std::string_view text, const HostPortRules& rules,
                                      std::string* why) {
  const std::string form(rules.portRequired ? "expected HOST:PORT" : "expected HOST[:PORT]");
  HostPort result;
  std::string_view rest;  // after the host: empty, or ":PORT"
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find(']');
    if (close == std::string_view::npos) return Refuse(why, form + ": no ] after [");
    result.host = std::string(text.substr(1, close - 1));
    if (result.host.find(':') == std::string::npos)
      return Refuse(why, form + ": only an IPv6 address goes in brackets");
    rest = text.substr(close + 1);
  } else {
    const size_t colon = text.find(':');
    // Two colons without brackets are ambiguous: "::1:80" could end in a port or be all address.
    if (colon != std::string_view::npos && text.find(':', colon + 1) != std::string_view::npos)
      return Refuse(why, "an IPv6 address goes in brackets: [::1]:8080");
    // Without a colon, substr gets npos as its length and takes the whole text.
    result.host = std::string(text.substr(0, colon));
    if (colon != std::string_view::npos) rest = text.substr(colon);
  }
  if (result.host.empty()) return Refuse(why, form + ": the host is missing");
  for (const char c : result.host)
    if (!FitsInHost(c)) return Refuse(why, form + ": the host has a character no host has");
  const std::string range =
      std::string("the port is ").append(std::to_string(rules.lowestPort)).append(" to 65535");
  if (rest.empty()) {
    if (rules.portRequired) return Refuse(why, form + ": the port is missing");
    return result;
  }
  // Only the bracket branch can fail here, as with "[::1]80".
  if (rest.front() != ':') return Refuse(why, form);
  const std::optional<int> port = PortNumber(rest.substr(1));
  // "host:" ends here too: its empty port text is refused even where the port is optional.
  if (!port || *port < rules.lowestPort || *port > 65535) return Refuse(why, range);
  result.port = *port;
  return result;
}

std::string JoinHostPort(const std::string& host, int port) {
  std::string text =
      host.find(':') == std::string::npos ? host : std::string("[").append(host).append("]");
  // Port 0 is written out; any negative port counts as none.
  if (port >= 0) text.append(":").append(std::to_string(port));
  return text;
}

}  // namespace ravlo
