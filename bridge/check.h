#pragma once
// ravlo bridge --check: reads and checks the config and says what it found; with connect, also
// tries the port and the broker once. Exit codes: 0 good, 1 a config mistake, 2 the port cannot
// be opened (or a daemon holds it), 5 the broker cannot be reached or refuses the client.
#include <string>

namespace ravlo::bridge {

constexpr int kBridgeBrokerError = 5;

int CheckBridge(const std::string& configFile, bool connect);

}  // namespace ravlo::bridge
