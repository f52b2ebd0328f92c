/*
 * Answers as if no daemon existed: no extra verb, none chosen, no port held, so callers go to the
 * line themselves.
 */
#include "cli/extra_verbs.h"

namespace ravlo::cli {

std::vector<std::string> ExtraVerbNames() {
  return {};
}

std::function<std::optional<int>()> AddExtraVerbs(CLI::App&) {
  return [] { return std::optional<int>(); };
}

DaemonRoute FindDaemon(const std::string&) {
  return {};
}

std::vector<HeldPort> HeldPorts() {
  return {};
}

bool IsHeld(const HeldPort&, const std::string&, const std::string&) {
  return false;
}

}  // namespace ravlo::cli
