// ravlo bridge --remove: every retained message of one bridge cleared from the broker.
#include <cstdio>
#include <set>

#include "bridge/check.h"
#include "bridge/config.h"
#include "bridge/mqtt/discovery.h"
#include "bridge/mqtt/once.h"
#include "bridge/mqtt/topics.h"
#include "bridge/run.h"
#include "client/runtime.h"
#include "link/clock.h"
#include "net/host_port.h"

namespace ravlo::bridge {
namespace {

// Bounds two waits: the broker's answer to the connect, and the acknowledgements at the end. The
// error text there has its own "5 s", which must change with this.
constexpr int64_t kBrokerWaitMs = 5000;
// Retained messages come right after each subscription is acknowledged; the collection ends
// once none came for this long, and after kCollectMaxMs at the latest.
constexpr int64_t kQuietMs = 1000;
constexpr int64_t kCollectMaxMs = 15000;

bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

// Collects first and clears after: the broker sends what it retains under the three patterns, the
// topics to clear go into a set, and each gets an empty retained message, which makes a broker
// drop the one it holds.
int RemoveBridge(const std::string& configFile, bool verbose) {
  const std::optional<BridgeConfig> loaded = LoadConfigOrSay(configFile);
  if (!loaded) return kBridgeBadConfig;
  const BridgeConfig& c = *loaded;
  if (!c.mqtt) {
    std::fprintf(stderr, "ravlo: %s: no broker: this bridge keeps nothing on a broker\n",
                 configFile.c_str());
    return kBridgeBadConfig;
  }
  for (const client::DaemonRecord& r : client::RunningDaemons()) {
    if (r.bridgeId != c.bridgeId) continue;
    std::fprintf(stderr,
                 "ravlo: ravlo bridge %s is running (pid %ld) and would publish it all again; "
                 "stop it first (systemctl stop ravlo-bridge@%s)\n",
                 c.bridgeId.c_str(), r.pid, c.bridgeId.c_str());
    return kBridgeSetupError;
  }

  const std::string where = JoinHostPort(c.host, c.port);
  mqtt::BrokerOnce broker(c, "-remove");
  if (const auto why = broker.Connect(kBrokerWaitMs)) {
    std::fprintf(stderr, "ravlo: broker %s: %s\n", where.c_str(), why->c_str());
    return kBridgeBrokerError;
  }
  const mqtt::Topics topics(c);
  const std::vector<std::string> patterns = {topics.root + "/#",
                                             c.discoveryPrefix + "/cover/+/config",
                                             c.discoveryPrefix + "/button/+/config"};
  for (const std::string& pattern : patterns) broker.Subscribe(pattern);
  const int64_t start = link::NowMs();
  for (;;) {
    const int64_t now = link::NowMs();
    const bool allSubscribed = broker.Subscribed() == int(patterns.size());
    // lastMessageMs is 0 until something comes, so the quiet time then counts from start. With
    // start at 10000 and the last message at 10400, the loop ends at the first check from 11400
    // on, once all three subscriptions are acknowledged; with no message at all, from 11000 on.
    const int64_t quietSince = std::max(broker.lastMessageMs, start);
    if ((allSubscribed && now - quietSince >= kQuietMs) || now - start >= kCollectMaxMs) break;
    if (const auto why = broker.Loop(100)) {
      std::fprintf(stderr, "ravlo: broker %s: %s\n", where.c_str(), why->c_str());
      return kBridgeBrokerError;
    }
  }

  // Ours: everything under <base>/<bridge>/, and every discovery config that names this
  // bridge's availability topic (motors removed from the config included).
  std::set<std::string> clear;
  for (const mqtt::MqttMessage& m : broker.received) {
    // Messages passed on live, as they are published, come without the retained mark and are left
    // out.
    if (!m.retained || m.payload.empty()) continue;
    // The pattern ending in /# matches the bare root topic too; the slash added here leaves it
    // out. With no own topics passed, the discovery of motors still configured counts as stale as
    // well.
    if (StartsWith(m.topic, topics.root + "/") ||
        mqtt::IsStaleDiscovery(m.topic, m.payload, {}, topics.Availability()))
      clear.insert(m.topic);
  }
  for (const std::string& topic : clear) {
    if (!broker.Publish(topic, "", true)) {
      std::fprintf(stderr, "ravlo: broker %s: could not clear %s\n", where.c_str(), topic.c_str());
      return kBridgeBrokerError;
    }
    if (verbose) std::printf("cleared %s\n", topic.c_str());
  }
  // Acknowledgements come in while Loop runs on this thread, so waiting means driving it. With
  // nothing to clear, Pending() is 0 and the wait is skipped.
  for (const int64_t end = link::NowMs() + kBrokerWaitMs;
       broker.Pending() > 0 && link::NowMs() < end;) {
    if (const auto why = broker.Loop(100)) {
      std::fprintf(stderr, "ravlo: broker %s: %s\n", where.c_str(), why->c_str());
      return kBridgeBrokerError;
    }
  }
  // Some topics may be cleared by now; another run collects what the broker still retains.
  if (broker.Pending() > 0) {
    std::fprintf(stderr, "ravlo: broker %s: %d of %zu clearings not acknowledged in 5 s\n",
                 where.c_str(), broker.Pending(), clear.size());
    return kBridgeBrokerError;
  }
  std::printf("bridge %s: %zu retained message(s) cleared on broker %s\n", c.bridgeId.c_str(),
              clear.size(), where.c_str());
  return 0;
}

}  // namespace ravlo::bridge
