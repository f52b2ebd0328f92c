#pragma once
// The daemon's loop: one thread owns the transmitter's line (through the line keeper), the
// link, the motors' status and every decision. The faces (the broker, the page) are there
// when the config asks for them; their threads hand events over through the inbox, and the
// loop answers. It sleeps in poll() on the inbox, the stop pipe, the sockets and, while a reply
// is wanted at once, the line, until one is ready or the link's next tick is due: it never
// spins, and a command, a reply or a stop signal wakes it at once.
#include <poll.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bridge/config.h"
#include "bridge/control/request.h"
#include "bridge/control/runtime.h"
#include "bridge/inbox.h"
#include "bridge/log.h"
#include "bridge/motor_state.h"
#include "bridge/notify.h"
#include "codec/status_reply.h"
#include "link/line_keeper.h"

namespace ravlo::bridge {

namespace control {
class ControlFace;
class SharedPort;
}  // namespace control
namespace mqtt {
class MqttFace;
}
namespace web {
class WebServer;
}

class Daemon {
 public:
  // stopFd: readable once the daemon is to stop (a byte kReloadByte asks it to read its config
  // again instead). Throws std::runtime_error when a face cannot be set up.
  Daemon(BridgeConfig config, const Log& log, int stopFd);
  static constexpr char kReloadByte = 'H';
  ~Daemon();
  // Runs until stopFd is readable; returns the exit code.
  int Run();

 private:
  void Handle(Event& event);
  // Reads the config file again (SIGHUP): a bad one is refused and everything goes on as it was;
  // a good one is taken without closing the line. A change of port, bridge_id or shared_port
  // needs a restart.
  void Reload();
  // The faces that follow the config, made from config_: the broker's (throws
  // std::runtime_error when its client cannot be set up) and the page (false with why).
  void MakeMqttFace();
  bool StartPage(std::string* why);
  // The group that may use the socket and the shared port for the device the port leads to.
  gid_t AccessGroup(const std::string& device) const;
  // One line for the service manager: the port, the broker, the page.
  std::string StatusText() const;
  // Sets up the runtime folder's lock, record and control socket, and the shared port; false
  // with why.
  bool SetUpLocalFaces(std::string* why);
  void PublishRecord();
  // motor: an index in the config, or kGroupMotor.
  Answer Queue(size_t motor, const link::MotorCommand& command, const std::string& from);
  // A command for an address as the command line gives it (no invert), the group included.
  Answer QueueAddress(link::MotorAddress address, const link::MotorCommand& command,
                      const std::string& from);
  Answer QueueTarget(const control::Target& target, const link::MotorCommand& command,
                     const std::string& from);
  std::optional<DecodedReply> SharedQuery(link::MotorAddress motor);
  void Interest(link::MotorAddress motor, bool asked);
  void ReleaseIfUnwanted(link::MotorAddress motor);
  void ExpireSharedInterest(int64_t nowMs);
  // An open page follows every configured motor while it is connected.
  void FollowForPage();
  Answer SubmitFromPage(size_t motor, const link::MotorCommand& command);
  void OpenChanged(bool open);
  void LogUnsent();
  void OnUpdate(link::MotorAddress polled, const link::MotorState& state);
  // view: null while the port is closed.
  void UpdatePage(size_t motor, const link::MotorView* view);

  BridgeConfig config_;
  const Log& log_;
  int stopFd_;
  ServiceNotifier notifier_;
  std::string status_;       // as last sent
  std::string pageProblem_;  // why the page is not served after a reload
  // How a Matter bridge on the socket is paired, for the page; nullopt while none says.
  std::optional<client::MatterPairing> pairing_;
  std::vector<MotorStatus> motors_;
  link::LineKeeper keeper_;
  control::DaemonLock lock_;
  client::DaemonRecord record_;
  std::map<link::MotorAddress, int> interest_;         // clients asking about a motor
  std::map<link::MotorAddress, int64_t> sharedAsked_;  // the shared port's last query of a motor
  bool pageFollows_ = false;
  std::unique_ptr<control::ControlFace> control_;
  std::unique_ptr<control::SharedPort> shared_;
  std::vector<pollfd> pollFds_;
  Inbox inbox_;
  // After inbox_: their threads are gone before the inbox. Either may be absent.
  std::unique_ptr<mqtt::MqttFace> mqtt_;
  std::unique_ptr<web::WebServer> web_;
};

}  // namespace ravlo::bridge
