#pragma once
// The control socket: a Unix domain socket on which local clients (ravlo's verbs, cron, scripts)
// drive and watch the motors through the daemon that owns the line. Its lines are
// client/wire.h's. A motor nobody configured is polled while a client asks about it.
//
// Driven by the daemon's loop, on its thread: AddPollFds() before poll(), Service() after with
// the same set, so that only the clients poll found ready are read.
#include <poll.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bridge/config.h"
#include "bridge/control/request.h"
#include "bridge/inbox.h"
#include "link/motor_command.h"
#include "link/transmitter_link.h"

namespace ravlo::bridge::control {

constexpr size_t kMaxRequestBytes = 4096;
constexpr size_t kMaxClients = 64;
// A client must say something within this long of connecting, and finish a line it started
// within this long: one that dribbles or says nothing cannot keep a slot. Once it has made a
// request it may stay quiet (a stream, or someone typing requests).
constexpr int64_t kRequestMs = 10000;
constexpr size_t kMaxUnsentBytes = 256 * 1024;  // a client that reads nothing is let go

class ControlFace {
 public:
  struct Hooks {
    // Queues the command; nullopt once queued, else why not.
    std::function<Answer(const Target&, const link::MotorCommand&, const std::string& from)>
        command;
    // A client asks about the motor (true) or no longer does (false): the daemon polls it
    // while anybody asks, the first time with priority.
    std::function<void(link::MotorAddress, bool asked)> interest;
    // The motor's state as the link has it, null while it is not polled.
    std::function<const link::MotorState*(link::MotorAddress)> state;
    std::function<bool()> portOpen;
    // A Matter bridge said how it is paired (a pairing request), or the client that said so
    // last has gone (nullopt).
    std::function<void(const std::optional<client::MatterPairing>&)> pairing;
    std::function<void(const std::string&)> log;         // always logged
    std::function<void(const std::string&)> logVerbose;  // with --verbose only
  };

  // group: the config offers the transmitter's group (listed by the motors request).
  ControlFace(const std::vector<MotorConfig>& motors, bool group, Hooks hooks);
  ~ControlFace();
  ControlFace(const ControlFace&) = delete;
  ControlFace& operator=(const ControlFace&) = delete;

  // Listens on path: replaces a stale socket (one that refuses connections), refuses one a
  // live daemon serves. Mode 0660 with group gid (-1: the daemon's own). False with why.
  bool Listen(const std::string& path, gid_t gid, std::string* why);
  // Gives the socket the group of the transmitter's users, once that is known.
  void SetGroup(gid_t gid);
  // The configured motors, after a reload.
  void SetMotors(const std::vector<MotorConfig>& motors, bool group) {
    motors_ = motors;
    group_ = group;
  }
  const std::string& path() const { return path_; }

  void AddPollFds(std::vector<pollfd>& fds);
  void Service(const std::vector<pollfd>& fds);
  // When a client's time to finish its request runs out next; INT64_MAX for none.
  int64_t NextWakeMs() const;

  // From the daemon's loop: a polled motor's state changed (a reply or a miss).
  void MotorUpdated(link::MotorAddress motor, const link::MotorState& state);
  void AdapterChanged(bool open);

 private:
  struct Client;
  void SweepGone();
  void Accept();
  void Read(Client& c);
  void Write(Client& c);
  void Handle(Client& c, const std::string& line);
  void Send(Client& c, const std::string& line);
  // A state line for a streaming client, unless it is the one it had last for the motor.
  void Stream(Client& c, link::MotorAddress motor, const std::string& line);
  void Drop(Client& c);

  std::vector<MotorConfig> motors_;
  bool group_ = false;
  Hooks hooks_;
  int listen_ = -1;
  int listenPolled_ = -1;          // its place in the poll set, -1 while not in it
  int spare_ = -1;                 // a descriptor given up to turn a client away when none is left
  bool outOfDescriptors_ = false;  // said once until a client is taken again
  std::string path_;
  ino_t inode_ = 0;
  std::vector<std::unique_ptr<Client>> clients_;
};

}  // namespace ravlo::bridge::control
