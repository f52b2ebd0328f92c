#pragma once
// A configured motor as the daemon reports it, derived from the link's state alone (pure: no
// broker, no page, no clock of its own): its position, its state word for Home Assistant
// (open, opening, closed, closing, stopped), whether it is available, and its attributes.
// Each Update() says which of them changed, so a face sends only what is new.
#include <cstdint>
#include <optional>
#include <string>

#include "bridge/config.h"
#include "link/motor_command.h"
#include "link/motor_view.h"

namespace ravlo::bridge {

constexpr int64_t kCommandSettleMs = 1000;  // a standing reply this soon after a command is stale
constexpr int64_t kLastSeenRefreshMs = 60000;  // attributes go out this often with last_seen alone

struct MotorChanges {
  bool position = false;
  bool state = false;
  bool availability = false;
  bool attributes = false;  // the attributes changed, or last_seen is due
  bool Any() const { return position || state || availability || attributes; }
};

class MotorStatus {
 public:
  explicit MotorStatus(MotorConfig config) : config_(std::move(config)) {}

  const MotorConfig& config() const { return config_; }
  // The retained values; empty (or nullopt) until there is something to say.
  const std::optional<int>& position() const { return position_; }
  const std::string& state() const { return state_; }                // "" until the first reply
  const std::string& availability() const { return availability_; }  // "online", "offline", ""
  // The view the attributes are made of (link::ViewJson's fields); nullopt until the first
  // reply. Its address is the motor's as configured, every channel its commands go to.
  const std::optional<link::MotorView>& attributes() const { return attributes_; }

  // A command went to the motor (its direction is remembered until it stands).
  void Commanded(const link::MotorCommand& command, int64_t nowMs);
  // After a reply or a miss of the motor's polled channel.
  MotorChanges Update(const link::MotorState& state, int64_t nowMs);

 private:
  std::string StateWord(const link::MotorView& view) const;

  MotorConfig config_;
  std::optional<int> position_;
  std::string state_;
  std::string availability_;
  std::optional<link::MotorView> attributes_;
  int64_t attributesMs_ = 0;
  int towards_ = 0;  // where the last command sends it: -1 to 0 %, +1 to 100 %, 0 unknown
  int64_t commandedMs_ = -1;
  int trend_ = 0;  // the direction of the last position change
};

}  // namespace ravlo::bridge
