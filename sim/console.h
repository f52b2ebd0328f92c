#pragma once
// The simulator's terminal: the live view of the motors and the frames heard, and the
// run-time commands typed on stdin.
#include <string>

#include "sim/simulator.h"

namespace ravlo::sim {

// The live view as plain text lines: one line per motor with a position bar, its state and
// limit points, the faults that are on, and the latest frames heard.
std::string RenderView(const Simulator& sim, int selectedMotor);

struct CommandResult {
  std::string reply;  // what to tell the user (may be empty)
  bool quit = false;
};

// Runs one command line ("fault drop-replies on", "unplug", "store 5:1 2", ...).
// selectedMotor is the motor the single keys act on; "select" commands change it.
// A known command with a bad argument replies with the argument and what is wrong with it.
CommandResult RunCommand(Simulator& sim, const std::string& line, int& selectedMotor);

// The run-time commands, one a line with the key that stands for it, indented for a list.
std::string CommandHelp();

// The command line a single key stands for on a terminal; empty for keys without one.
std::string KeyCommand(char key, int selectedMotor);

}  // namespace ravlo::sim
