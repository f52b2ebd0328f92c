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
  // "HOST:PORT" or "PORT" (host 127.0.0.1): serve the line on a TCP port instead of
  // publishing the pseudo-terminal; empty for the pseudo-terminal.
  std::string listen;
  bool help = false;
  std::string error;       // not empty when the arguments could not be understood
  bool version = false;    // --version: print it and end
  bool showUsage = false;  // the error is about the command line: worth pointing at --help
};

// Parses the arguments (without the program name). A "--config FILE" reads FILE, whose lines
// are the same options, with or without the leading dashes ("motor 5:1@40", "--motor=5:1");
// '#' starts a comment. Errors in FILE name the file and the line ("sim.conf:3: ...").
Options ParseOptions(const std::vector<std::string>& args);

// The text of --help.
std::string HelpText();

// Finds a motor by "ID:CH" (its pairing) or "#N" (its place, from 1). -1 when none matches.
int FindMotor(const std::vector<Motor>& motors, const std::string& key);
// Why FindMotor finds nothing for key: "no motor 99:1", or "'5' is not a motor (ID:CH or #N)".
std::string NoMotor(const std::string& key);

}  // namespace ravlo::sim
