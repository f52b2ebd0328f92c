#pragma once
#include <sys/types.h>
// A stand-in for the radio transmitter and the motor receivers behind it. It owns a
// pseudo-terminal whose slave side is the "serial port" the panel opens, decodes the
// 7-byte command frames written to it, moves simulated motors and answers status queries.
// Time only moves when the owner calls pump() or advance(), so tests step it by hand and
// the program drives it from a real-time loop.
#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "codec/command_frame.h"
#include "serial/transmitter_pty.h"

namespace ravlo::sim {

// Faults that can be switched on and off while the simulator runs.
enum class Fault {
  DropReplies,   // status queries get no answer at all
  CorruptCheck,  // replies go out with their check byte inverted
  SplitReply,    // the first 10 bytes of a reply go out at once, the 11th after the split gap
  DelayReply,    // every reply goes out only after the reply delay
  Noise,         // each reply is replaced by 11 random bytes (never starting with 0xD8)
  NoiseMixed,    // every second reply is replaced by random bytes; valid ones in between
};
constexpr int kFaultCount = 6;
constexpr std::array<Fault, kFaultCount> kAllFaults = {Fault::DropReplies, Fault::CorruptCheck,
                                                       Fault::SplitReply,  Fault::DelayReply,
                                                       Fault::Noise,       Fault::NoiseMixed};

// "drop-replies", "corrupt-check", "split-reply", "delay-reply", "noise", "noise-mixed".
const char* FaultName(Fault fault);
std::optional<Fault> FaultByName(std::string_view name);

constexpr int kReplyLength = 11;  // the 10 bytes the panel examines and one trailing byte
constexpr uint8_t kReplyTrailer = 0x00;

struct Pairing {
  uint8_t receiverId = 0;  // 1..99
  int channel = 0;         // 1..16
  bool operator==(const Pairing&) const = default;
};

struct Motor {
  std::vector<Pairing> pairings;
  double position = 0;           // percent: 0 is the Up (open) end, 100 the Down (closed) end
  std::optional<double> target;  // where the motor is running to; empty while it stands
  bool endLimitsSet = true;      // without end limits the position is not reported valid
  std::array<std::optional<uint8_t>, 4> limitPoints;  // middle limit points 1..4
  bool programming = false;  // in programming mode: the next Learn or Delete applies
  bool silent = false;       // its receiver answers no status query (out of power or range)

  bool moving() const { return target.has_value(); }
  bool pairedWith(uint8_t receiverId, int channel) const;
  // The reply's status bits: position valid, the stored limit points, motion.
  uint8_t statusBits() const;
  uint8_t reportedPosition() const;
  // "5:1" for the first pairing, "unpaired" without one.
  std::string label() const;
  // Every pairing ("7:1 7:2"), "unpaired" without one.
  std::string pairingList() const;
};

struct SimConfig {
  std::vector<Motor> motors;
  double travelSeconds = 20;  // end to end
  std::string portName;       // the COM name to publish under; empty for the first free one
  // The pty's group, read and write for it (as a serial adapter's dialout); -1: the terminals'
  // group it is made with, writable by its owner alone.
  gid_t group = gid_t(-1);
  std::vector<Fault> faults;  // switched on from the start
  int replyDelayMs = 500;
  int splitGapMs = 120;  // longer than one poll of the panel, shorter than one tick
  uint32_t seed = 1;     // for the noise
  // Replies as a transmitter's line brings them at 2400 bit/s (10 bits a byte): starting once
  // the query would have come in, a byte at a time.
  bool lineSpeed = false;
};

// One frame heard on the line, decoded into words.
struct HeardFrame {
  int64_t firstAtMs = 0;  // the first copy
  int64_t atMs = 0;       // the latest copy
  std::array<uint8_t, kFrameSize> bytes{};
  std::string words;  // "receiver 5, channels 1: Up"
  int copies = 1;     // the same frame heard again right after counts here
};

// "receiver 5, channels 1,2: Up", "group, channels none: Stop".
std::string DescribeFrame(const DecodedFrame& frame);

class Simulator {
 public:
  // Opens a pseudo-terminal in raw mode; throws std::system_error when it cannot.
  explicit Simulator(SimConfig config, int64_t startMs = 0);
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // The slave device the panel opens ("/dev/pts/7"); empty while unplugged.
  const std::string& slavePath() const { return pty_.device(); }
  // The master side, for the owner's poll(); -1 while unplugged.
  int masterFd() const { return pty_.master(); }

  // Moves simulated time to nowMs (never backwards): motors travel, frames waiting on the
  // line are handled, replies that have fallen due are written.
  void pump(int64_t nowMs);
  void advance(int64_t ms) { pump(now_ + ms); }
  int64_t now() const { return now_; }
  // Waits up to timeoutMs for bytes from the panel, then handles whatever arrived at the
  // current simulated time. True when bytes were read.
  bool receive(int timeoutMs);
  // Reads until `count` more frames have been heard or timeoutMs has passed. True on success.
  bool receiveFrames(uint64_t count, int timeoutMs);
  // The next simulated moment something is due: a held-back reply or a moving motor.
  std::optional<int64_t> nextDueMs() const;

  void setFault(Fault fault, bool on);
  bool fault(Fault fault) const { return faults_[size_t(fault)]; }
  void setReplyDelayMs(int ms) { replyDelayMs_ = ms < 0 ? 0 : ms; }
  int replyDelayMs() const { return replyDelayMs_; }
  void setSplitGapMs(int ms) { splitGapMs_ = ms < 0 ? 0 : ms; }
  int splitGapMs() const { return splitGapMs_; }

  // An unplugged adapter: closes the pseudo-terminal; held-back replies are lost.
  void unplug();
  // Plugs a new pseudo-terminal in; onReplug learns the old and the new slave path so the
  // port table entry can follow. False when it is already plugged or the open fails.
  bool replug();
  bool plugged() const { return pty_.IsOpen(); }
  std::function<void(const std::string& oldPath, const std::string& newPath)> onReplug;

  std::vector<Motor>& motors() { return motors_; }
  const std::vector<Motor>& motors() const { return motors_; }
  double travelSeconds() const { return travelSeconds_; }
  // Stores the motor's current position as middle limit point n (1..4).
  bool storeLimitPoint(size_t motorIndex, int n);

  // The latest frames heard, oldest first (a few dozen at most).
  const std::deque<HeardFrame>& heard() const { return heard_; }
  uint64_t framesHeard() const { return framesHeard_; }
  uint64_t bytesSkipped() const { return bytesSkipped_; }
  uint64_t repliesSent() const { return repliesSent_; }
  uint64_t bytesWritten() const { return bytesWritten_; }
  // Bytes on the line that the panel has not read yet (its receive queue).
  size_t panelInputWaiting() const;
  // Waits (bounded) until the panel's receive queue holds at least count bytes.
  bool waitForPanelInput(size_t count, int timeoutMs);
  // Called with a line of text for every event worth a log line.
  std::function<void(const std::string& line)> onEvent;
  // Called as well for the events that change what the user set up or switched (pairings
  // and programming mode, faults, limit points, the line), not for frames heard or motors
  // coming to a stop: the news a status line shows.
  std::function<void(const std::string& line)> onChange;

 private:
  struct Chunk {
    int64_t dueMs;
    std::vector<uint8_t> bytes;
  };

  void openTerminal();
  void closeTerminal();
  void moveMotors(int64_t nowMs);
  void readInput();
  void decodeInput();
  void handleFrame(const DecodedFrame& frame);
  void answerQuery(const DecodedFrame& frame);
  void queueReply(std::vector<uint8_t> bytes, int64_t dueMs);
  void flushDue();
  std::vector<size_t> addressedMotors(const DecodedFrame& frame) const;
  void event(const std::string& line);
  void change(const std::string& line);  // an event that is also news for onChange
  std::vector<uint8_t> noise();

  std::vector<Motor> motors_;
  double travelSeconds_;
  std::array<bool, kFaultCount> faults_{};
  int replyDelayMs_;
  int splitGapMs_;
  bool lineSpeed_;
  std::mt19937 random_;
  gid_t group_;
  bool skipNextReplyNoise_ = false;  // for the mixed noise: alternates noise and valid replies

  TransmitterPty pty_;
  std::string lastSlavePath_;

  int64_t now_ = 0;
  std::vector<uint8_t> input_;
  std::deque<Chunk> output_;
  std::deque<HeardFrame> heard_;
  uint64_t framesHeard_ = 0;
  uint64_t bytesSkipped_ = 0;
  uint64_t repliesSent_ = 0;
  uint64_t bytesWritten_ = 0;
};

}  // namespace ravlo::sim
