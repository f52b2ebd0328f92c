/*
 * Runs a one-shot check of a bridge config: the file is loaded and summed up on one line, then, if
 * connect is set, the serial port is opened and after it the broker is tried. The first failing
 * stage decides the exit code, so a broker problem is reported only once the port has opened.
 * Results go to stdout and failures to stderr.
 */
#include "bridge/check.h"

#include <cstdio>
#include <optional>

#include "bridge/config.h"
#include "bridge/mqtt/once.h"
#include "bridge/run.h"
#include "client/runtime.h"
#include "link/line_setup.h"
#include "net/host_port.h"

namespace ravlo::bridge {
namespace {

constexpr int64_t kBrokerWaitMs = 5000;

// One connection to the broker as the daemon makes it; nullopt when it was accepted, else why.
std::optional<std::string> TryBroker(const BridgeConfig& c) {
  mqtt::BrokerOnce broker(c, "-check");
  return broker.Connect(kBrokerWaitMs);
}

}  // namespace

std::optional<BridgeConfig> LoadConfigOrSay(const std::string& configFile) {
  try {
    return LoadBridgeConfig(configFile);
  } catch (const ConfigError& e) {
    std::fprintf(stderr, "ravlo: %s\n", e.text.c_str());
    return std::nullopt;
  }
}

int CheckBridge(const std::string& configFile, bool connect) {
  const std::optional<BridgeConfig> loaded = LoadConfigOrSay(configFile);
  if (!loaded) return kBridgeBadConfig;
  const BridgeConfig& c = *loaded;
  // Each optional part brings its own leading comma, so an absent one leaves no gap in the summary
  // line.
  const std::string broker = c.mqtt ? Cat(", broker ", JoinHostPort(c.host, c.port)) : "";
  const std::string page = c.http ? Cat(", page ", JoinHostPort(c.http->host, c.http->port)) : "";
  const std::string shared = c.sharedPort.empty() ? "" : Cat(", shared port ", c.sharedPort);
  // A network port's users are a group of the config's; a device's are the device's group.
  const std::string users =
      c.accessGid != gid_t(-1) ? Cat(" (for the group ", c.accessGroup, ")") : "";
  std::printf("%s: good: bridge %s, port %s%s%s%s%s, %zu motor(s)\n", configFile.c_str(),
              c.bridgeId.c_str(), c.serialPort.c_str(), users.c_str(), shared.c_str(),
              broker.c_str(), page.c_str(), c.motors.size());
  if (!connect) return 0;

  // Asked before opening, so that a port in use by a running daemon is reported with that daemon's
  // bridge, pid and socket.
  if (const auto held = client::DaemonHolding(c.serialPort)) {
    std::fprintf(stderr, "ravlo: %s is held by ravlo bridge %s (pid %ld, socket %s)\n",
                 c.serialPort.c_str(), held->bridgeId.c_str(), held->pid, held->socket.c_str());
    return kBridgePortError;
  }
  link::OpenedLine line = link::OpenLine(c.serialPort);
  if (!line.line) {
    std::fprintf(stderr, "ravlo: %s: %s\n", line.label.c_str(), line.reason.c_str());
    return kBridgePortError;
  }
  std::printf("%s: opens\n", line.label.c_str());
  // The port was opened only to show that it can be; it is let go before the broker attempt, which
  // is given up to five seconds.
  line.line.reset();
  if (c.mqtt) {
    const std::string where = JoinHostPort(c.host, c.port);
    if (const std::optional<std::string> why = TryBroker(c)) {
      std::fprintf(stderr, "ravlo: broker %s: %s\n", where.c_str(), why->c_str());
      return kBridgeBrokerError;
    }
    std::printf("broker %s: connected\n", where.c_str());
  }
  return 0;
}

}  // namespace ravlo::bridge
