/*
 * Adds one subcommand to the caller's parser and returns the function that runs it. Parsing
 * happens between these two steps: the parser fills a shared options block, and the returned
 * function later reads it to choose between checking the config, clearing the broker and serving.
 * The caller must therefore keep both the parser and the function until the verb has run.
 */
#include <CLI/CLI.hpp>

#include <memory>

#include "bridge/check.h"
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
    bool check = false;
    bool connect = false;
    bool remove = false;
  };
  // The parser keeps references to these fields and writes them after this function has returned,
  // so they cannot be locals. The returned function holds the owning pointer: dropping it before
  // parsing would leave the parser writing to freed memory.
  auto options = std::make_shared<Options>();
  auto* bridge = app.add_subcommand(
      "bridge",
      "Put the motors on an MQTT broker, with Home Assistant discovery, and/or serve their page "
      "for a browser (the config's http: section), until stopped");
  bridge
      ->add_option("--config,-c", options->config,
                   "the YAML config file (ravlo-bridge.yaml(5); examples in "
                   "/usr/share/doc/ravlo/examples)")
      ->required();
  bridge->add_flag("--verbose,-v", options->verbose, "also log every message sent and received");
  auto* check =
      bridge->add_flag("--check", options->check,
                       "read and check the config, say what it holds, and end (exit 0 or 1)");
  // Given without --check, this is a parse error, which Run reports as a usage error.
  bridge
      ->add_flag("--connect", options->connect,
                 "with --check: also open the port once (exit 2 when it cannot be) and connect to "
                 "the broker once (exit 5 when it cannot be reached or refuses)")
      ->needs(check);
  bridge
      ->add_flag("--remove", options->remove,
                 "clear every retained message this bridge left on the broker (states, "
                 "availability, Home Assistant discovery), so that Home Assistant drops its "
                 "devices, and end; for a bridge that is uninstalled or renamed")
      ->excludes(check);
  bridge->footer(
      "A broker password comes from the config's password_file or from RAVLO_MQTT_PASSWORD,\n"
      "the page's from http.password_file, never from the command line. The page listens on\n"
      "loopback unless a password is set.\n"
      "It serves a control socket, <bridge_id>.sock in the runtime folder (RAVLO_RUNTIME_DIR,\n"
      "/run/ravlo for root, else $XDG_RUNTIME_DIR/ravlo): ravlo's verbs on its port go through\n"
      "it. shared_port: COM6 publishes a port on which the panel reaches the motors too.\n"
      "Exit codes: 0 stopped by SIGTERM or SIGINT, 1 usage or config error (nothing was\n"
      "opened; also a listen address beyond loopback without a password), 2 the port cannot\n"
      "be used and waiting will not mend it (permission denied, not a terminal), 4 something\n"
      "could not be set up: another daemon runs with the same bridge_id or port, the listen\n"
      "address or the shared port's name is taken, the MQTT client failed (with --remove: the\n"
      "bridge runs); 5 with --check --connect or --remove: the broker cannot be reached or\n"
      "refuses the client.");
  // bridge is a plain pointer to a subcommand that app owns, so this function must not be called
  // after app is gone.
  return [bridge, options]() -> std::optional<int> {
    // A subcommand tests true once parsing has met it. Nullopt tells Run to go on to its own
    // command verbs.
    if (!*bridge) return std::nullopt;
    // --verbose is accepted with --check but has no effect there.
    if (options->check) return bridge::CheckBridge(options->config, options->connect);
    if (options->remove) return bridge::RemoveBridge(options->config, options->verbose);
    return bridge::RunBridge(options->config, options->verbose);
  };
}

}  // namespace ravlo::cli
