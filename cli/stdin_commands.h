#pragma once
// Commands read from standard input, one a line: "5:1 up", "12:9 goto 40". Per motor only the
// newest waits for the verb's loop, so a flood of lines cannot make the program grow.
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "cli/stdin_lines.h"
#include "link/motor_command.h"
#include "link/transmitter_link.h"

namespace ravlo::cli {

class StdinCommands {
 public:
  StdinCommands();
  // Hands every waiting command to send, and forgets them.
  void Drain(const std::function<void(link::MotorAddress, const link::MotorCommand&)>& send);

 private:
  void Take(const std::string& line);

  std::mutex mutex_;
  std::map<link::MotorAddress, link::MotorCommand> waiting_;
  int number_ = 0;     // the reader's thread only
  StdinLines reader_;  // last: its thread ends before the rest goes
};

}  // namespace ravlo::cli
