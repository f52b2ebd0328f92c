#pragma once
// The verbs once their arguments are parsed: what each asks of its session, what it prints and
// the exit code it ends with (cli/session.h). Bad input throws UsageError (cli/motor_text.h).
#include <cstdint>
#include <string>
#include <vector>

#include "link/transmitter_link.h"

namespace ravlo::cli {

// The port and motor a verb names: --port, --id, --channel, --direct.
struct Target {
  std::string port;
  bool direct = false;
  std::string id;
  std::string channels;
  link::MotorAddress Address() const;
};

int RunPorts(bool json);
int RunStatus(const Target& t, bool json, bool watch, double forSeconds, bool reconnect);
// verb: up, down, stop, goto, limit, learn or delete, with its argument.
int RunCommand(const std::string& verb, const Target& t, const std::string& argument, bool wait,
               double timeoutSeconds, bool json);
int RunMonitor(const std::string& port, const std::vector<std::string>& motorTexts, bool json,
               double forSeconds, bool readStdin, bool reconnect, bool direct);

}  // namespace ravlo::cli
