#include "bridge/check.h"

#include <mosquitto.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "bridge/config.h"
#include "bridge/control/runtime.h"
#include "bridge/run.h"
#include "link/clock.h"
#include "link/line_setup.h"
#include "serial/host_port.h"

namespace ravlo::bridge {
namespace {

constexpr int64_t kBrokerWaitMs = 5000;

struct ConnectResult {
  bool answered = false;
  int rc = -1;
};

// One connection to the broker as the daemon makes it (under a client ID of its own, so that
// a daemon already connected is not pushed off); nullopt when it was accepted, else why not.
std::optional<std::string> TryBroker(const BridgeConfig& c) {
  mosquitto_lib_init();
  ConnectResult result;
  const std::string id = Cat(c.clientId.substr(0, 170), "-check");
  mosquitto* m = mosquitto_new(id.c_str(), true, &result);
  if (!m) return std::string("cannot create the MQTT client");
  std::optional<std::string> why;
  if (!c.username.empty())
    mosquitto_username_pw_set(m, c.username.c_str(), c.password ? c.password->c_str() : nullptr);
  if (c.tls)
    mosquitto_tls_set(m, c.caFile.empty() ? nullptr : c.caFile.c_str(),
                      c.caFile.empty() ? "/etc/ssl/certs" : nullptr, nullptr, nullptr, nullptr);
  mosquitto_connect_callback_set(m, [](mosquitto*, void* self, int rc) {
    auto* r = static_cast<ConnectResult*>(self);
    r->answered = true;
    r->rc = rc;
  });
  // mosquitto_connect: MOSQ_ERR_SUCCESS once the connection is made and CONNECT sent; the
  // broker's answer comes in the loop. MOSQ_ERR_ERRNO: errno says why (refused, unreachable).
  const int rc = mosquitto_connect(m, c.host.c_str(), c.port, 10);
  if (rc == MOSQ_ERR_ERRNO) {
    why = std::strerror(errno);
    (*why)[0] = char(std::tolower(static_cast<unsigned char>((*why)[0])));
  } else if (rc != MOSQ_ERR_SUCCESS) {
    why = mosquitto_strerror(rc);
  } else {
    for (const int64_t end = link::NowMs() + kBrokerWaitMs;
         !result.answered && link::NowMs() < end;) {
      const int loop = mosquitto_loop(m, 100, 1);
      if (loop != MOSQ_ERR_SUCCESS && !result.answered) {
        why = loop == MOSQ_ERR_ERRNO ? std::string(std::strerror(errno))
                                     : std::string(mosquitto_strerror(loop));
        break;
      }
    }
    if (!why && !result.answered) why = "no answer in 5 s";
    if (!why && result.rc != 0) why = mosquitto_connack_string(result.rc);
    mosquitto_disconnect(m);
  }
  mosquitto_destroy(m);
  mosquitto_lib_cleanup();
  return why;
}

}  // namespace

int CheckBridge(const std::string& configFile, bool connect) {
  BridgeConfig c;
  try {
    c = LoadBridgeConfig(configFile, std::getenv("RAVLO_MQTT_PASSWORD"));
  } catch (const ConfigError& e) {
    std::fprintf(stderr, "ravlo: %s\n", e.text.c_str());
    return kBridgeBadConfig;
  }
  const std::string broker = c.mqtt ? Cat(", broker ", JoinHostPort(c.host, c.port)) : "";
  const std::string page = c.http ? Cat(", page ", JoinHostPort(c.http->host, c.http->port)) : "";
  const std::string shared = c.sharedPort.empty() ? "" : Cat(", shared port ", c.sharedPort);
  std::printf("%s: good: bridge %s, port %s%s%s%s, %zu motor(s)\n", configFile.c_str(),
              c.bridgeId.c_str(), c.serialPort.c_str(), shared.c_str(), broker.c_str(),
              page.c_str(), c.motors.size());
  if (!connect) return 0;

  if (const auto held = control::DaemonHolding(c.serialPort)) {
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
