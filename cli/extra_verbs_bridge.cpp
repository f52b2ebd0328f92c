#include <CLI/CLI.hpp>

#include <memory>

#include "bridge/run.h"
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
      "bridge",
      "Put the motors on an MQTT broker, with Home Assistant discovery, and/or serve their page "
      "for a browser (the config's http: section), until stopped");
  bridge->add_option("--config,-c", options->config, "the YAML config file (see README)")
      ->required();
  bridge->add_flag("--verbose,-v", options->verbose, "also log every message sent and received");
  bridge->footer(
      "A broker password comes from the config's password_file or from RAVLO_MQTT_PASSWORD,\n"
      "the page's from http.password_file, never from the command line. The page listens on\n"
      "loopback unless a password is set.\n"
      "Exit codes: 0 stopped by SIGTERM or SIGINT, 1 usage or config error (nothing was\n"
      "opened; also a listen address beyond loopback without a password), 2 the port cannot\n"
      "be used and waiting will not mend it (permission denied, not a terminal), 4 the MQTT\n"
      "client or the page's server could not be set up (the listen address taken).");
  return [bridge, options]() -> std::optional<int> {
    if (!*bridge) return std::nullopt;
    return bridge::RunBridge(options->config, options->verbose);
  };
}

}  // namespace ravlo::cli
