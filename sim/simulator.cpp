/*
 * Plays the motors' end of a serial line on a pseudo-terminal, in simulated time that moves only
 * in pump(). Bytes read from the master side collect in input_, are cut into frames, and each
 * frame either changes motor targets and pairings or queues a reply in output_, which is written
 * once its due time is reached. Both pump() and receive() run this path of read, decode and flush,
 * but receive() leaves now_ and the motors where they are. The fault switches act on the reply
 * side only, between building a reply and queueing it. Log text goes out through event(), and
 * through change() when it is also news for a status line.
 */
#include "sim/simulator.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "codec/status_reply.h"

namespace ravlo::sim {

namespace {

constexpr size_t kHeardKept = 32;
// Measured from the latest copy, not the first, so a steady run of copies stays one entry however
// long it lasts.
constexpr int64_t kRepeatWindowMs = 300;  // a copy within two ticks counts as the same send
// Upper bound on undecoded bytes; readInput drops the oldest beyond it and counts them as skipped.
constexpr size_t kInputLimit = 4096;

struct FaultEntry {
  Fault fault;
  const char* name;
};
// Both name lookups walk this one table, so a new fault needs a row here, or it prints as "?" and
// cannot be found by name.
constexpr FaultEntry kFaultNames[] = {
    {Fault::DropReplies, "drop-replies"},
    {Fault::CorruptCheck, "corrupt-check"},
    {Fault::SplitReply, "split-reply"},
    {Fault::DelayReply, "delay-reply"},
    {Fault::Noise, "noise"},
    {Fault::NoiseMixed, "noise-mixed"},
};

// Bit 0 stands for channel 1, so a mask of 0x0005 gives "1,3" and 0x8000 gives "16".
std::string ChannelList(uint16_t mask) {
  std::string text;
  for (int ch = 1; ch <= 16; ++ch) {
    if (!(mask & (1u << (ch - 1)))) continue;
    if (!text.empty()) text += ',';
    text += std::to_string(ch);
  }
  return text.empty() ? "none" : text;
}

std::string Hex(uint8_t value) {
  static const char digits[] = "0123456789ABCDEF";
  return std::string("0x") + digits[value >> 4] + digits[value & 15];
}

// Rounds to the nearest whole percent for log text only: 99.6 reads "100 %" while the motor may
// still be running.
std::string Percent(double position) {
  return std::to_string(int(std::lround(position))) + " %";
}

// Reads errno when called, so it must come straight after the failed call, before any other call
// can overwrite it.
std::system_error SystemError(const char* call) {
  return std::system_error(errno, std::generic_category(), call);
}

// Milliseconds that n bytes take on the line at 2400 bit/s, 10 bits a byte.
int64_t LineMs(size_t n) {
  // Multiplies before dividing, so only the final result is cut to whole milliseconds: 7 bytes
  // give 70000 / 2400 = 29, and 11 bytes give 45.
  return int64_t(n) * 10 * 1000 / 2400;
}

}  // namespace

const char* FaultName(Fault fault) {
  for (const auto& e : kFaultNames)
    if (e.fault == fault) return e.name;
  return "?";
}

std::optional<Fault> FaultByName(std::string_view name) {
  for (const auto& e : kFaultNames)
    if (name == e.name) return e.fault;
  return std::nullopt;
}

bool Motor::pairedWith(uint8_t receiverId, int channel) const {
  return std::find(pairings.begin(), pairings.end(), Pairing{receiverId, channel}) !=
         pairings.end();
}

uint8_t Motor::statusBits() const {
  uint8_t bits = 0;
  // Without end limits only this bit is missing; the reply still carries a position number.
  if (endLimitsSet) bits |= kStatusPositionValid;
  for (int n = 1; n <= 4; ++n)
    if (limitPoints[size_t(n - 1)]) bits |= LimitPointBit(n);
  if (moving()) bits |= kStatusMotion;
  return bits;
}

uint8_t Motor::reportedPosition() const {
  // Rounds before clamping, so 42.5 is reported as 43. The long bounds match lround's return type,
  // which std::clamp needs to deduce one type.
  return uint8_t(std::clamp(std::lround(position), 0L, 100L));
}

// Only the first pairing names a motor in the log, so its label changes when that pairing is
// deleted.
std::string Motor::label() const {
  if (pairings.empty()) return "unpaired";
  return std::to_string(pairings.front().receiverId) + ":" +
         std::to_string(pairings.front().channel);
}

std::string Motor::pairingList() const {
  if (pairings.empty()) return "unpaired";
  std::string text;
  for (const Pairing& p : pairings) {
    if (!text.empty()) text += ' ';
    text += std::to_string(p.receiverId);
    text += ':';
    text += std::to_string(p.channel);
  }
  return text;
}

// Words describe what was sent, not what was done: a go-to of 200 is still written "go to 200 %",
// although handleFrame ignores it.
std::string DescribeFrame(const DecodedFrame& frame) {
  std::string text =
      frame.receiverId == 0 ? std::string("group") : "receiver " + std::to_string(frame.receiverId);
  text += ", channels " + ChannelList(frame.mask) + ": ";
  const uint8_t p = frame.parameter;
  switch (frame.command) {
    case kCmdMotion:
      switch (p) {
        case kParamUp:
          return text + "Up";
        case kParamStop:
          return text + "Stop";
        case kParamDown:
          return text + "Down";
        case kParamLearn:
          return text + "Learn";
        case kParamDelete:
          return text + "Delete";
        case 1:
        case 2:
        case 3:
        case 4:
          return text + "limit point " + std::to_string(p);
        default:
          // An unlisted motion parameter leaves both switches and ends in the "unknown command"
          // text, with command and parameter in hex.
          break;
      }
      break;
    case kCmdGoToPosition:
      return text + "go to " + std::to_string(p) + " %";
    case kCmdStatusQuery:
      return text + "status query";
    default:
      break;
  }
  return text + "unknown command " + Hex(frame.command) + " " + Hex(p);
}

// A travel time of zero or less falls back to 20 seconds, because moveMotors divides by it. The
// callbacks are not set yet at this point, so faults and the terminal start without log lines.
Simulator::Simulator(SimConfig config, int64_t startMs)
    : motors_(std::move(config.motors)),
      travelSeconds_(config.travelSeconds > 0 ? config.travelSeconds : 20),
      replyDelayMs_(std::max(0, config.replyDelayMs)),
      splitGapMs_(std::max(0, config.splitGapMs)),
      lineSpeed_(config.lineSpeed),
      random_(config.seed),
      group_(config.group),
      now_(startMs) {
  for (Fault f : config.faults) faults_[size_t(f)] = true;
  openTerminal();
}

Simulator::~Simulator() {
  closeTerminal();
}

void Simulator::openTerminal() {
  TransmitterPty::Failure failure;
  if (!pty_.Open(&failure))
    throw std::system_error(failure.error, std::generic_category(), failure.call);
  // Left to the terminals' group it is made with unless a group was given.
  if (group_ != gid_t(-1) && pty_.SetGroup(group_) == TransmitterPty::GroupChange::Failed) {
    // The error is built before Close(), which could change errno. Closing here leaves no
    // half-set-up terminal behind when replug() catches the exception.
    auto error = SystemError("fchown");
    pty_.Close();
    throw error;
  }
  // Kept separately because the pty's own device name is empty while unplugged, and replug() must
  // still tell its listener the old path.
  lastSlavePath_ = pty_.device();
}

void Simulator::closeTerminal() {
  pty_.Close();
  // Half a frame or a held-back reply belongs to the old line and must not turn up on the next
  // one.
  input_.clear();
  output_.clear();
}

void Simulator::unplug() {
  if (!plugged()) return;
  closeTerminal();
  change("line closed (unplugged)");
}

bool Simulator::replug() {
  if (plugged()) return false;
  // A copy, since openTerminal overwrites lastSlavePath_ on success.
  const std::string oldPath = lastSlavePath_;
  try {
    openTerminal();
  } catch (const std::system_error& e) {
    change(std::string("replug failed: ") + e.what());
    return false;
  }
  change("line plugged in again: " + pty_.device());
  if (onReplug) onReplug(oldPath, pty_.device());
  return true;
}

void Simulator::event(const std::string& line) {
  if (onEvent) onEvent(line);
}

void Simulator::change(const std::string& line) {
  event(line);
  if (onChange) onChange(line);
}

void Simulator::setFault(Fault fault, bool on) {
  // Setting a switch to the state it already has gives no news line.
  if (faults_[size_t(fault)] == on) return;
  faults_[size_t(fault)] = on;
  change(std::string("fault ") + FaultName(fault) + (on ? " on" : " off"));
}

bool Simulator::storeLimitPoint(size_t motorIndex, int n) {
  if (motorIndex >= motors_.size() || n < 1 || n > 4) return false;
  Motor& m = motors_[motorIndex];
  // Stores the rounded percent, so a motor at 33.4 gets 33 and a later run to this point stops at
  // 33, not at 33.4.
  m.limitPoints[size_t(n - 1)] = m.reportedPosition();
  change("motor " + m.label() + ": limit point " + std::to_string(n) + " stored at " +
         Percent(m.position));
  return true;
}

void Simulator::pump(int64_t nowMs) {
  // A time that is not later moves nothing, but input and due replies are still handled below.
  // moveMotors must run before now_ is updated, as it takes the elapsed time from the old value.
  // It also comes before decoding, so new commands and status replies start from positions at
  // nowMs.
  if (nowMs > now_) {
    moveMotors(nowMs);
    now_ = nowMs;
  }
  if (pty_.ClearStaleMark(nowMs))
    event("line freed: the program that held it ended without closing it");
  readInput();
  decodeInput();
  flushDue();
}

bool Simulator::receive(int timeoutMs) {
  if (!plugged()) return false;
  pollfd pfd{pty_.master(), POLLIN, 0};
  // poll: the number of ready descriptors, 0 on timeout, -1 with errno.
  if (::poll(&pfd, 1, std::max(0, timeoutMs)) <= 0 || !(pfd.revents & POLLIN)) return false;
  // The size alone does not show that bytes came in: with a full buffer, readInput drops as many
  // as it adds. The skipped and heard counters cover that case in the result.
  const size_t before = input_.size();
  const uint64_t skippedBefore = bytesSkipped_, heardBefore = framesHeard_;
  readInput();
  const bool got = input_.size() != before;
  decodeInput();
  flushDue();
  return got || skippedBefore != bytesSkipped_ || heardBefore != framesHeard_;
}

bool Simulator::receiveFrames(uint64_t count, int timeoutMs) {
  using Clock = std::chrono::steady_clock;
  // The goal is fixed before the first decode, so frames already waiting in input_ count towards
  // it. The deadline runs on the real clock while simulated time stands still, so replies held
  // back beyond now_ are not written during the wait.
  const uint64_t goal = framesHeard_ + count;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  decodeInput();
  while (framesHeard_ < goal) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0 || !plugged()) return false;
    receive(int(left));
  }
  return true;
}

size_t Simulator::panelInputWaiting() const {
  return pty_.Unread();
}

bool Simulator::waitForPanelInput(size_t count, int timeoutMs) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  // The queue is checked before the clock, so bytes already there succeed even with a timeout of
  // 0.
  while (panelInputWaiting() < count) {
    if (Clock::now() >= deadline) return false;
    // The pty hands bytes over on a kernel worker, within microseconds as a rule: look again
    // soon (a millisecond's sleep a step made a long test wait minutes).
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  return true;
}

std::optional<int64_t> Simulator::nextDueMs() const {
  std::optional<int64_t> due;
  // queueReply keeps due times in rising order, so the front chunk is the earliest.
  if (!output_.empty()) due = output_.front().dueMs;
  for (const Motor& m : motors_) {
    if (!m.moving()) continue;
    // A moving motor wants a step about every 50 ms so the view and the replies stay fresh.
    const int64_t step = now_ + 50;
    if (!due || step < *due) due = step;
  }
  return due;
}

void Simulator::moveMotors(int64_t nowMs) {
  // With 20 seconds end to end this is 100 / 20000 = 0.005 percent per millisecond, so a 50 ms
  // step moves a motor 0.25 percent.
  const double percentPerMs = 100.0 / (travelSeconds_ * 1000.0);
  const double travel = double(nowMs - now_) * percentPerMs;
  for (Motor& m : motors_) {
    if (!m.moving()) continue;
    const double goal = *m.target;
    // The last step lands exactly on the goal instead of passing it, and clearing the target is
    // what makes moving() false.
    if (std::fabs(goal - m.position) <= travel) {
      m.position = goal;
      m.target.reset();
      event("motor " + m.label() + " stopped at " + Percent(m.position));
    } else {
      m.position += goal > m.position ? travel : -travel;
    }
  }
}

void Simulator::readInput() {
  if (!plugged()) return;
  uint8_t buffer[512];
  for (;;) {
    // read: the byte count, 0 at end of file, -1 with errno (EAGAIN: nothing waiting).
    const ssize_t got = ::read(pty_.master(), buffer, sizeof buffer);
    if (got <= 0) break;
    input_.insert(input_.end(), buffer, buffer + got);
    if (input_.size() > kInputLimit) {
      // Never hold more than a few frames' worth of garbage: keep the newest bytes.
      const size_t excess = input_.size() - kInputLimit;
      // This may cut a frame in two; decodeInput then skips its remaining bytes until the next
      // header that checks out.
      input_.erase(input_.begin(), input_.begin() + std::ptrdiff_t(excess));
      bytesSkipped_ += excess;
    }
  }
}

// Consumes input_ from the front and leaves only an unfinished frame. With 2 stray bytes, a valid
// 7-byte frame and 3 bytes of the next, pos goes to 2, then 9, and the erase at the end keeps the
// last 3 for the next call.
void Simulator::decodeInput() {
  size_t pos = 0;
  while (pos < input_.size()) {
    if (input_[pos] != kFrameHeader) {
      ++pos;
      ++bytesSkipped_;
      continue;
    }
    if (input_.size() - pos < size_t(kFrameSize)) break;  // wait for the rest of the frame
    if (auto frame = DecodeFrame(&input_[pos])) {
      HeardFrame heard;
      heard.firstAtMs = heard.atMs = now_;
      std::copy_n(&input_[pos], kFrameSize, heard.bytes.begin());
      heard.words = DescribeFrame(*frame);
      pos += kFrameSize;
      ++framesHeard_;
      // Only the newest entry is compared, so the same frame sent again after a different one
      // starts a new entry.
      const bool repeat = !heard_.empty() && heard_.back().bytes == heard.bytes &&
                          now_ - heard_.back().atMs <= kRepeatWindowMs;
      if (repeat) {
        heard_.back().atMs = now_;
        ++heard_.back().copies;
        // Repeated status queries are counted but not logged, which keeps regular polling from
        // filling the log.
        if (frame->command != kCmdStatusQuery) event(heard.words + " (again)");
      } else {
        // Logged before the entry is moved into heard_, since the move takes the words with it.
        event(heard.words);
        heard_.push_back(std::move(heard));
        if (heard_.size() > kHeardKept) heard_.pop_front();
      }
      // Repeats are acted on too: a status query sent twice is answered twice.
      handleFrame(*frame);
    } else {
      // A header with a bad check: skip it and look for the next header from the byte after.
      ++pos;
      ++bytesSkipped_;
    }
  }
  input_.erase(input_.begin(), input_.begin() + std::ptrdiff_t(pos));
}

std::vector<size_t> Simulator::addressedMotors(const DecodedFrame& frame) const {
  std::vector<size_t> out;
  for (size_t i = 0; i < motors_.size(); ++i) {
    const Motor& m = motors_[i];
    bool hit = false;
    if (frame.receiverId == 0) {
      hit = !m.pairings.empty();  // the group reaches every paired motor
    } else {
      // Stops at the first channel that matches, so a motor paired on several channels of the mask
      // is listed once.
      for (int ch = 1; ch <= 16 && !hit; ++ch)
        hit = (frame.mask & (1u << (ch - 1))) && m.pairedWith(frame.receiverId, ch);
    }
    if (hit) out.push_back(i);
  }
  return out;
}

void Simulator::handleFrame(const DecodedFrame& frame) {
  const uint8_t p = frame.parameter;
  // A motor already at the goal gets no target, so it does not report motion or log a stop.
  // Otherwise the new goal replaces the old one, which is how a running motor turns round.
  auto runTo = [](Motor& m, double goal) {
    if (std::fabs(goal - m.position) < 1e-9)
      m.target.reset();
    else
      m.target = goal;
  };

  if (frame.command == kCmdStatusQuery) {
    answerQuery(frame);
    return;
  }
  if (frame.command == kCmdGoToPosition) {
    if (p > 100) return;  // not a position: ignored
    // Motors without end limits ignore positions, though Up and Down below still move them.
    for (size_t i : addressedMotors(frame))
      if (motors_[i].endLimitsSet) runTo(motors_[i], p);
    return;
  }
  if (frame.command != kCmdMotion) return;

  if (p == kParamLearn || p == kParamDelete) {
    const bool learn = p == kParamLearn;
    if (learn && frame.receiverId == 0) {
      change("learn ignored: the group address cannot be learnt");
      return;
    }
    // Delete for the group clears every pairing; otherwise both need at least one channel.
    if (frame.receiverId != 0 && frame.mask == 0) return;
    // Learn and Delete reach motors by their programming mode, not by their pairings, so an
    // unpaired motor can learn and several in that mode take the same frame together.
    for (size_t i = 0; i < motors_.size(); ++i) {
      Motor& m = motors_[i];
      if (!m.programming) continue;
      for (int ch = 1; ch <= 16; ++ch) {
        if (!(frame.mask & (1u << (ch - 1)))) continue;
        const Pairing pairing{frame.receiverId, ch};
        auto it = std::find(m.pairings.begin(), m.pairings.end(), pairing);
        // Channels already paired are not added twice, so the pairing list holds no duplicates
        // from learning.
        if (learn && it == m.pairings.end()) m.pairings.push_back(pairing);
        if (!learn && it != m.pairings.end()) m.pairings.erase(it);
      }
      if (!learn && frame.receiverId == 0) m.pairings.clear();
      // One frame ends the mode even if it changed no pairing, so a repeated copy finds the motor
      // out of it and does nothing.
      m.programming = false;
      change("motor #" + std::to_string(i + 1) + (learn ? " learnt" : " deleted") + ", now " +
             m.pairingList() + "; out of programming mode");
    }
    return;
  }

  for (size_t i : addressedMotors(frame)) {
    Motor& m = motors_[i];
    switch (p) {
      case kParamUp:
        runTo(m, 0);
        break;
      case kParamDown:
        runTo(m, 100);
        break;
      case kParamStop:
        m.target.reset();
        break;
      case 1:
      case 2:
      case 3:
      case 4:
        // A limit point that was never stored leaves the motor as it is, including a run in
        // progress.
        if (m.endLimitsSet && m.limitPoints[size_t(p - 1)]) runTo(m, *m.limitPoints[size_t(p - 1)]);
        break;
      default:
        break;
    }
  }
}

void Simulator::answerQuery(const DecodedFrame& frame) {
  if (frame.receiverId == 0) return;  // the group has no one status to report
  // One reply per query: the first motor on the lowest paired channel of the mask.
  const Motor* motor = nullptr;
  for (int ch = 1; ch <= 16 && !motor; ++ch) {
    if (!(frame.mask & (1u << (ch - 1)))) continue;
    for (const Motor& m : motors_)
      if (m.pairedWith(frame.receiverId, ch)) {
        motor = &m;
        break;
      }
  }
  // The motor found first decides: if it is silent, no other motor on the mask answers in its
  // place.
  if (!motor || motor->silent) return;
  if (fault(Fault::DropReplies)) return;

  // The mask goes back low byte first: channel 10 is 0x0200 and is sent as 0x00, 0x02.
  auto reply =
      MakeReply(motor->reportedPosition(), motor->statusBits(),
                {frame.receiverId, uint8_t(frame.mask & 0xFF), uint8_t(frame.mask >> 8), 0, 0, 0});
  std::vector<uint8_t> bytes(reply.begin(), reply.end());
  bytes.push_back(kReplyTrailer);

  if (fault(Fault::Noise)) {
    bytes = noise();
  } else if (fault(Fault::NoiseMixed)) {
    // The flag starts false, so the first reply is noise, the second valid, and so on. It turns
    // only for replies that get this far, not for dropped ones or while full noise is on.
    if (!skipNextReplyNoise_) bytes = noise();
    skipNextReplyNoise_ = !skipNextReplyNoise_;
  }
  // Index 9 is the tenth byte, just before the trailer. This comes after the noise step, so with
  // both faults on it inverts a random byte.
  if (fault(Fault::CorruptCheck)) bytes[9] = uint8_t(~bytes[9]);
  queueReply(std::move(bytes), now_ + (fault(Fault::DelayReply) ? replyDelayMs_ : 0));
}

std::vector<uint8_t> Simulator::noise() {
  std::uniform_int_distribution<int> byte(0, 255);
  std::vector<uint8_t> bytes(kReplyLength);
  for (auto& b : bytes) b = uint8_t(byte(random_));
  // Flipping the lowest bit is enough to make the first byte differ from the header.
  if (bytes[0] == kReplyHeader) bytes[0] ^= 0x01;  // never mistaken for a reply's start
  return bytes;
}

void Simulator::queueReply(std::vector<uint8_t> bytes, int64_t dueMs) {
  // Replies leave in order: none overtakes one that is held back.
  if (!output_.empty()) dueMs = std::max(dueMs, output_.back().dueMs);
  // Line speed takes precedence over the split fault, as the bytes already leave one by one. For a
  // reply due at 0, the query takes 29 ms, the first byte leaves at 33 and the eleventh at 74.
  if (lineSpeed_) {
    // The query has only now come in whole; each byte of the reply leaves when the last has.
    dueMs += LineMs(kFrameSize);
    // Each time is worked out from the start of the reply, so rounding does not add up: 11 bytes
    // take 45 ms, not 11 times 4.
    for (size_t i = 0; i < bytes.size(); ++i)
      output_.push_back({dueMs + LineMs(i + 1), {bytes[i]}});
  } else if (fault(Fault::SplitReply) && bytes.size() > 10) {
    std::vector<uint8_t> tail(bytes.begin() + 10, bytes.end());
    bytes.resize(10);
    output_.push_back({dueMs, std::move(bytes)});
    output_.push_back({dueMs + splitGapMs_, std::move(tail)});
  } else {
    output_.push_back({dueMs, std::move(bytes)});
  }
  // Counts whole replies when queued, not chunks when written, so it can run ahead of
  // bytesWritten_.
  ++repliesSent_;
}

void Simulator::flushDue() {
  while (!output_.empty() && output_.front().dueMs <= now_) {
    const auto& bytes = output_.front().bytes;
    if (plugged()) {
      // write: the byte count, or -1 with errno (EAGAIN: nobody reads and the line is full).
      const ssize_t put = ::write(pty_.master(), bytes.data(), bytes.size());
      if (put > 0) bytesWritten_ += uint64_t(put);
      // Bytes that did not fit are not tried again, as the chunk is removed below either way; only
      // those accepted are counted.
      if (put != ssize_t(bytes.size())) change("line full: reply bytes lost");
    }
    output_.pop_front();
  }
}

}  // namespace ravlo::sim
