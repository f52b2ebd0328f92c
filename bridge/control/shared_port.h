#pragma once
// A port for the panel through the daemon: a pseudo-terminal published in the port table under
// a name of its own (shared_port: COM6), on which the daemon plays the transmitter for one
// client at a time. The client's command frames become commands in the daemon's queue (the
// client sends each twice, on two ticks: the second copy is dropped, since the daemon's own
// tick sends every command twice); its status queries are answered at once with a status
// reply made from the daemon's latest state of that motor, and not at all while the motor does
// not answer, so the client's own watchdog sees what it would see on the real line. Frames are
// found in the byte stream as the transmitter finds them: a byte that cannot start a good
// frame is skipped. A client that stops reading has its replies dropped whole (logged once).
//
// Driven by the daemon's loop: poll fd() for POLLIN, then Service().
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "codec/status_reply.h"
#include "link/transmitter_link.h"
#include "serial/transmitter_pty.h"

namespace ravlo::bridge::control {

// A copy of a command frame that arrives within this time of the same frame is its second copy.
constexpr int64_t kSecondCopyWindowMs = 400;

class SharedPort {
 public:
  struct Hooks {
    // A command frame from the client, the first copy only: the frame's receiver ID and mask,
    // command byte and parameter, as they came (learn and delete included).
    std::function<void(link::MotorAddress motor, uint8_t command, uint8_t parameter)> command;
    // A status query for motor (the frame's ID and mask): the latest valid reply of that motor
    // while it answers, nullopt when there is none to give (no reply is then sent). The daemon
    // takes the query as interest in the motor and polls it with priority.
    std::function<std::optional<DecodedReply>(link::MotorAddress motor)> query;
    // One line for the log.
    std::function<void(const std::string& line)> log;
  };

  SharedPort(std::string name, Hooks hooks);
  ~SharedPort();  // withdraws the port table entry and closes the pseudo-terminal
  SharedPort(const SharedPort&) = delete;
  SharedPort& operator=(const SharedPort&) = delete;

  // Opens the pseudo-terminal and publishes it under the name; false with why ("COM6 is taken
  // by /dev/ttyUSB1"). group: the pty's group, read and write for it (-1: the daemon's own).
  bool Open(std::string* why, gid_t group = gid_t(-1));
  // Gives the port to group (read and write for it), as the users of the transmitter change
  // (its device known only later, or another access group); false with why.
  bool SetGroup(gid_t group, std::string* why);
  // The pseudo-terminal's master side, for poll(); -1 before Open().
  int fd() const { return pty_.master(); }
  // Reads what the client wrote and answers its queries.
  void Service(int64_t nowMs);

  const std::string& name() const { return name_; }
  const std::string& device() const { return pty_.device(); }  // "/dev/pts/9"

 private:
  void HandleFrame(const uint8_t* frame, int64_t nowMs);

  std::string name_;
  Hooks hooks_;
  TransmitterPty pty_;
  bool published_ = false;
  std::vector<uint8_t> input_;
  struct LastCommand {
    uint8_t bytes[7];
    int64_t atMs;
  };
  std::optional<LastCommand> lastCommand_;  // the first copy whose second may still come
  bool writeFailed_ = false;                // a failed reply has been logged
};

// The reply a transmitter gives for motor (its receiver ID and mask) with the state of reply:
// 11 bytes, the last a trailing zero.
std::vector<uint8_t> StatusReplyBytes(link::MotorAddress motor, const DecodedReply& reply);

}  // namespace ravlo::bridge::control
