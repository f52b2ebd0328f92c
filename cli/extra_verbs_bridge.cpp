#include <CLI/CLI.hpp>

#include <memory>

#include "cli/bridge.h"
#include "cli/extra_verbs.h"

namespace ravlo::cli {

std::vector<std::string> ExtraVerbNames() {
  return {"bridge"};
}

std::function<std::optional<int>()> AddExtraVerbs(CLI::App& app) {
  struct Options {
    std::string config;
    bool verbose = false;
  };
  auto options = std::make_shared<Options>();
  auto* bridge = app.add_subcommand(
      "bridge", "Put the motors on an MQTT broker, with Home Assistant discovery, until stopped");
  bridge->add_option("--config,-c", options->config, "the YAML config file (see README)")
      ->required();
  bridge->add_flag("--verbose,-v", options->verbose, "also log every message sent and received");
  bridge->footer(
      "A broker password comes from the config's password_file or from RAVLO_MQTT_PASSWORD,\n"
      "never from the command line.\n"
      "Exit codes: 0 stopped by SIGTERM or SIGINT, 1 usage or config error (nothing was\n"
      "opened), 4 the MQTT client could not be set up.");
  return [bridge, options]() -> std::optional<int> {
    if (!*bridge) return std::nullopt;
    return bridge::RunBridge(options->config, options->verbose);
  };
}

}  // namespace ravlo::cli
