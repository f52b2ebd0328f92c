#pragma once
// ravlo bridge --check: reads and checks the config and says what it found; with connect, also
// tries the port and the broker once. Exit codes: 0 good, 1 a config mistake, 2 the port cannot
// be opened (or a daemon holds it), 5 the broker cannot be reached or refuses the client.
#include <optional>
#include <string>

#include "bridge/config.h"

namespace ravlo::bridge {

constexpr int kBridgeBrokerError = 5;

int CheckBridge(const std::string& configFile, bool connect);

// The config (the broker password from RAVLO_MQTT_PASSWORD when it has no password_file), or
// nullopt after printing the mistake as "ravlo: FILE:LINE: key: reason".
std::optional<BridgeConfig> LoadConfigOrSay(const std::string& configFile);

// ravlo bridge --remove: clears every retained message this bridge left on the broker (its
// availability, adapter and motor states, and every discovery config that names the bridge's
// availability topic, including those of motors no longer configured), so that Home Assistant
// drops its devices. Refuses while a daemon with the same bridge_id runs here (it would publish
// them again). Exit codes: 0 done, 1 a config mistake or a config without a broker, 4 the
// bridge runs, 5 the broker cannot be reached or refuses the client.
int RemoveBridge(const std::string& configFile, bool verbose);

}  // namespace ravlo::bridge
