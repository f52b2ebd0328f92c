// The port and address parsers on any text: host and port (under each rule set), network port
// URLs (tcp://), port table names (COMn) and the broker's URL (mqtt://, mqtts://). What they
// take is in range and comes back the same from the text written by the book; what they refuse
// says why. Never a crash.
//
// Input: the text; it is also tried behind each scheme.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "bridge/config.h"
#include "fuzz/fuzz_support.h"
#include "net/host_port.h"
#include "serial/network_port.h"
#include "serial/port_table.h"

using namespace ravlo;

namespace {

using fuzzing::Require;

bool FitsInHost(char c) {
  return c > ' ' && c != '/' && c != '@' && c != '?' && c != '#' && c != '[' && c != ']' &&
         c != 0x7f;
}

void CheckHostPort(const std::string& text, const HostPortRules& rules) {
  std::string why;
  const std::optional<HostPort> a = ParseHostPort(text, rules, &why);
  if (!a) {
    Require(!why.empty());
    Require(!ParseHostPort(text, rules));  // the same without asking why
    return;
  }
  Require(!a->host.empty());
  for (const char c : a->host) Require(FitsInHost(c) || c == ':');
  if (a->port < 0)
    Require(a->port == -1 && !rules.portRequired);
  else
    Require(a->port >= rules.lowestPort && a->port <= 65535);
  const std::optional<HostPort> again = ParseHostPort(JoinHostPort(a->host, a->port), rules);
  Require(again && again->host == a->host && again->port == a->port);
}

void CheckNetworkPort(const std::string& text) {
  const std::optional<NetworkAddress> a = ParseNetworkPort(text);
  if (!a) return;
  Require(IsNetworkPort(text));
  Require(!a->service.empty() && a->service.size() <= 5 && a->service[0] != '0');
  int port = 0;
  for (const char c : a->service) {
    Require(c >= '0' && c <= '9');
    port = port * 10 + (c - '0');
  }
  Require(port >= 1 && port <= 65535);
  const std::optional<NetworkAddress> again =
      ParseNetworkPort(kNetworkScheme + JoinHostPort(a->host, port));
  Require(again && again->host == a->host && again->service == a->service);
}

void CheckPortName(const std::string& name) {
  const unsigned n = PortNumber(name);
  // COM and a number from 1 with no leading zero, of up to six digits.
  bool form =
      name.size() >= 4 && name.size() <= 9 && name.compare(0, 3, "COM") == 0 && name[3] != '0';
  for (size_t i = 3; form && i < name.size(); ++i) form = name[i] >= '0' && name[i] <= '9';
  Require((n != 0) == form);
  if (n != 0) Require("COM" + std::to_string(n) == name);
}

void CheckBroker(const std::string& url) {
  std::string why;
  const std::optional<bridge::BrokerUrl> b = bridge::ParseBrokerUrl(url, &why);
  if (!b) {
    Require(!why.empty());
    return;
  }
  Require(b->tls == (url.rfind("mqtts://", 0) == 0));
  Require(b->tls || url.rfind("mqtt://", 0) == 0);
  Require(!b->host.empty() && b->port >= 1 && b->port <= 65535);
  const std::string scheme = b->tls ? "mqtts://" : "mqtt://";
  for (const std::string& again :
       {scheme + JoinHostPort(b->host, b->port), scheme + JoinHostPort(b->host, b->port) + "/"}) {
    const std::optional<bridge::BrokerUrl> same = bridge::ParseBrokerUrl(again, nullptr);
    Require(same && same->host == b->host && same->port == b->port && same->tls == b->tls);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  CheckHostPort(text, {.portRequired = true});
  CheckHostPort(text, {.portRequired = false});
  CheckHostPort(text, {.portRequired = true, .lowestPort = 0});
  CheckNetworkPort(text);
  CheckNetworkPort(kNetworkScheme + text);
  CheckPortName(text);
  CheckPortName("COM" + text);
  CheckBroker(text);
  CheckBroker("mqtt://" + text);
  CheckBroker("mqtts://" + text);
  return 0;
}
