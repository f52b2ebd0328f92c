/*
 * Adds no verbs; the runner returns nullopt, so Run carries on.
 */
#include "cli/extra_verbs.h"

namespace ravlo::cli {

std::vector<std::string> ExtraVerbNames() {
  return {};
}

std::function<std::optional<int>()> AddExtraVerbs(CLI::App&) {
  return [] { return std::optional<int>(); };
}

}  // namespace ravlo::cli
