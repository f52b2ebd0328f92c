#pragma once
// A verb's way to the motors: on the line itself (the transmitter link on the port, opened
// here; session_line.cpp) or through the daemon that holds the port (its control socket;
// session_daemon.cpp). The verbs are written once, against Session; the two differ only in
// how their requests travel.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/daemon.h"
#include "link/motor_command.h"
#include "link/motor_view.h"
#include "link/transmitter_link.h"

namespace ravlo::cli {

constexpr int kDone = 0;
constexpr int kUsage = 1;
constexpr int kPortError = 2;
constexpr int kNoReply = 3;

// Thrown once the failure has been printed: ends the program with the code.
struct ExitRequest {
  int code;
};

// SIGINT and SIGTERM end a verb at its next look (StopRequested), with what it has.
void CatchStopSignals();
bool StopRequested();

class Session {
 public:
  virtual ~Session() = default;
  // "COM5 (/dev/pts/3)", "ravlo bridge hall (/run/ravlo/hall.sock)"
  virtual std::string Label() const = 0;

  // The motor's first answer from now on (a reply, or kMissesForNoReply misses). A stop signal
  // that comes first ends the verb with exit code 0: nullopt, or ExitRequest through the daemon.
  virtual std::optional<link::MotorView> Status(link::MotorAddress motor) = 0;
  // Watches the motors: Run() hands on their states.
  virtual void Watch(const std::vector<link::MotorAddress>& motors) = 0;
  // Sends the command; a refusal ends the program (exit 2 when the port is not open).
  virtual void Command(link::MotorAddress motor, const link::MotorCommand& command) = 0;
  // Sends the command and goes on: a refusal is only said (commands read from standard input).
  virtual void Queue(link::MotorAddress motor, const link::MotorCommand& command) = 0;
  // Whether the commands given have left: on the line, or taken by the daemon.
  virtual bool CommandsSent() = 0;
  // Runs until done() holds (true), deadlineMs passes or a stop signal comes (false), handing
  // each state of a watched motor to onState once the motor has answered (a reply, or misses
  // enough to say it does not).
  virtual bool Run(const std::function<void(const link::MotorView&)>& onState,
                   const std::function<bool()>& done, std::optional<int64_t> deadlineMs) = 0;
};

// Runs the verb on the port: through the daemon that holds it unless direct, else on the line.
// A socket the user may not use ends the program with exit code 2. reconnect: the line is
// opened again when it fails, and when the daemon goes away under the verb the port is looked
// at again after a second (another daemon, or the line, now free); without it either ends the
// program with exit code 2.
int OnPort(const std::string& port, bool direct, bool reconnect,
           const std::function<int(Session&)>& verb);

// The two sessions, for OnPort. The line's exits the program on a port error, at once when the
// first open fails.
std::unique_ptr<Session> OpenLineSession(const std::string& port, bool reconnect);
std::unique_ptr<Session> DaemonSession(std::unique_ptr<client::Connection> connection);
// Thrown by the daemon's session when the daemon closes the connection.
struct DaemonGone {};

}  // namespace ravlo::cli
