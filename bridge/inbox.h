#pragma once
// What the other threads hand to the daemon's loop: libmosquitto's network thread (connected,
// lost, a message) and the page's server threads (a checked command). The loop sleeps in
// poll() on fd() and takes everything at once.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "bridge/mqtt/client.h"
#include "link/motor_command.h"

namespace ravlo::bridge {

// nullopt: the command is queued; else why not.
using Answer = std::optional<std::string>;

// A request handed from a waiting thread to the loop, answered once. A caller that stops
// waiting takes it back, and the loop then drops it: a command is carried out exactly when its
// caller is told it was queued.
class Handover {
 public:
  // The loop's side: true when the caller still waits (the loop must Answer() it now), false
  // when the caller gave up (drop the request; nobody hears of it).
  bool Claim();
  void Answer(const bridge::Answer& answer);
  // The caller's side: the answer, or `timedOut` when the loop did not claim it in time.
  bridge::Answer Wait(std::chrono::milliseconds limit, const std::string& timedOut);

 private:
  enum class Stage { Waiting, Claimed, Answered, Withdrawn };
  std::mutex mutex_;
  std::condition_variable changed_;
  Stage stage_ = Stage::Waiting;
  bridge::Answer answer_;
};

struct BrokerConnected {};
struct BrokerLost {
  std::string reason;
};
struct BrokerMessage {
  mqtt::MqttMessage message;
};
struct PageCommand {
  size_t motor = 0;  // index in the config
  link::MotorCommand command;
  std::shared_ptr<Handover> handover;
};
using Event = std::variant<BrokerConnected, BrokerLost, BrokerMessage, PageCommand>;

class Inbox {
 public:
  Inbox();  // throws std::runtime_error when the wake-up pipe cannot be made
  ~Inbox();
  Inbox(const Inbox&) = delete;
  Inbox& operator=(const Inbox&) = delete;

  // false once the inbox is closed: the event was not taken.
  bool Push(Event event);
  std::vector<Event> Take();
  // Takes no more events; returns those still waiting.
  std::vector<Event> Close();
  int fd() const { return read_; }

 private:
  int read_ = -1, write_ = -1;
  std::mutex mutex_;
  bool closed_ = false;
  std::vector<Event> events_;
};

}  // namespace ravlo::bridge
