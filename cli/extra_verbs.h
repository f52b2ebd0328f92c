#pragma once
// What only some systems have: the verb 'bridge' (the daemon); Linux. One source file per build
// (extra_verbs_bridge.cpp, extra_verbs_none.cpp), chosen by CMake.
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace ravlo::cli {

std::vector<std::string> ExtraVerbNames();

// Adds the verbs to app. After parsing, the function returned runs the verb chosen and gives
// its exit code, or nullopt when none of them was chosen.
std::function<std::optional<int>()> AddExtraVerbs(CLI::App& app);

}  // namespace ravlo::cli
