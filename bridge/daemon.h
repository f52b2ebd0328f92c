#pragma once
// The daemon's loop: one thread owns the transmitter's line (through the line keeper), the
// link, the motors' status and every decision. The faces (the broker, the page) are there
// when the config asks for them; their threads hand events over through the inbox, and the
// loop answers. It sleeps in poll() on the inbox and the stop pipe until the link's next tick
// (or, while a reply is awaited, a few milliseconds), so it never spins, and a command or a
// stop signal wakes it at once.
#include <memory>
#include <string>
#include <vector>

#include "bridge/config.h"
#include "bridge/inbox.h"
#include "bridge/log.h"
#include "bridge/motor_state.h"
#include "link/line_keeper.h"

namespace ravlo::bridge {

namespace mqtt {
class MqttFace;
}
namespace web {
class WebServer;
}

class Daemon {
 public:
  // stopFd: readable once the daemon is to stop. Throws std::runtime_error when a face cannot
  // be set up.
  Daemon(BridgeConfig config, const Log& log, int stopFd);
  ~Daemon();
  // Runs until stopFd is readable; returns the exit code.
  int Run();

 private:
  void Handle(Event& event);
  Answer Queue(size_t motor, const link::MotorCommand& command, const std::string& from);
  Answer SubmitFromPage(size_t motor, const link::MotorCommand& command);
  void OpenChanged(bool open);
  void OnUpdate(link::MotorAddress polled, const link::MotorState& state);
  // view: null while the port is closed.
  void UpdatePage(size_t motor, const link::MotorView* view);

  BridgeConfig config_;
  const Log& log_;
  int stopFd_;
  std::vector<MotorStatus> motors_;
  link::LineKeeper keeper_;
  Inbox inbox_;
  // After inbox_: their threads are gone before the inbox. Either may be absent.
  std::unique_ptr<mqtt::MqttFace> mqtt_;
  std::unique_ptr<web::WebServer> web_;
};

}  // namespace ravlo::bridge
