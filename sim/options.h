#pragma once
// The simulator's command line and its small start-up file.
#include <string>
#include <vector>

#include "sim/simulator.h"

namespace ravlo::sim {

enum class ViewMode {
  Auto,   // a live view when stdout is a terminal, log lines otherwise
  Plain,  // log lines
  Quiet,  // nothing but the first line with the port
};

struct Options {
  SimConfig config;
  ViewMode view = ViewMode::Auto;
  bool help = false;
  std::string error;  // not empty when the arguments could not be understood
};

// Parses the arguments (without the program name). A "--config FILE" reads FILE, whose lines
// are the same options without the leading dashes ("motor 5:1@40"); '#' starts a comment.
Options ParseOptions(const std::vector<std::string>& args);

// The text of --help.
std::string HelpText();

// Finds a motor by "ID:CH" (its pairing) or "#N" (its place, from 1). -1 when none matches.
int FindMotor(const std::vector<Motor>& motors, const std::string& key);

}  // namespace ravlo::sim
