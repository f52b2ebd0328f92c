#pragma once
// ravlo bridge: the motors of one transmitter on an MQTT broker, with Home Assistant
// discovery, and/or on a page for a browser. One process per port: it owns the port's
// transmitter link.
#include <string>

namespace ravlo::bridge {

constexpr int kBridgeStopped = 0;     // stopped by SIGTERM or SIGINT
constexpr int kBridgeBadConfig = 1;   // the config file is missing or wrong; nothing was opened
constexpr int kBridgePortError = 2;   // the port cannot be used and waiting will not mend it
                                      // (permission denied, not a terminal, a malformed URL)
constexpr int kBridgeSetupError = 4;  // the MQTT client (TLS files, memory) or the page's server
                                      // (the listen address taken) could not be set up

// Runs until SIGTERM or SIGINT; returns the exit code. Errors and events go to stderr, one
// line each; verbose adds every message sent and received (never the password).
int RunBridge(const std::string& configFile, bool verbose);

}  // namespace ravlo::bridge
