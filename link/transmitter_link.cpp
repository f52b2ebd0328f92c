#include "link/transmitter_link.h"

#include "link/motor_view.h"

#include <algorithm>

namespace ravlo::link {
namespace {

constexpr int kAwaitWakeMs = 20;  // while a reply is awaited, look at the line this often
constexpr size_t kReadChunk = 256;

}  // namespace

TransmitterLink::TransmitterLink(SerialPlatform& line) : line_(&line) {
  WakeForWholeReplies();
}

// An owner that polls the line wakes once a whole reply is there, not for each of its bytes.
// Where the line cannot wait for more it wakes sooner; nothing else changes.
void TransmitterLink::WakeForWholeReplies() {
  (void)line_->setReadThreshold(uint32_t(kReplyMinWaiting));
}

void TransmitterLink::Reattach(SerialPlatform& line) {
  line_ = &line;
  WakeForWholeReplies();
  failure_.reset();
  pending_.clear();
  inFlight_.reset();
  nextTick_.reset();
  queryOf_ = -1;
  quietUntilTick_ = -1;
  replyBytes_.clear();
  for (Watched& w : watched_) w.state.expectMoving = false;
}

std::vector<UnsentCommand> TransmitterLink::TakeUnsent() {
  std::vector<UnsentCommand> unsent;
  if (inFlight_)
    unsent.push_back({inFlight_->motor, inFlight_->command, inFlight_->parameter, true});
  for (const Command& c : pending_) unsent.push_back({c.motor, c.command, c.parameter, false});
  inFlight_.reset();
  pending_.clear();
  return unsent;
}

void TransmitterLink::Watch(MotorAddress motor) {
  for (const Watched& w : watched_)
    if (w.motor == motor) return;
  watched_.push_back({motor, {}});
}

void TransmitterLink::Unwatch(MotorAddress motor) {
  const auto at = std::find_if(watched_.begin(), watched_.end(),
                               [&](const Watched& w) { return w.motor == motor; });
  if (at == watched_.end()) return;
  const int index = int(at - watched_.begin());
  if (queryOf_ == index) {
    // Its reply may still come: one quiet tick, as after a give-up.
    queryOf_ = -1;
    replyBytes_.clear();
    quietUntilTick_ = tickIndex_ + 1;
  } else if (queryOf_ > index) {
    --queryOf_;
  }
  watched_.erase(at);
  std::erase(urgent_, motor);
  std::erase(recheck_, motor);
  if (roundRobin_ > size_t(index)) --roundRobin_;
  if (movingTurn_ > size_t(index)) --movingTurn_;
}

void TransmitterLink::Follow(MotorAddress motor, bool on) {
  for (Watched& w : watched_)
    if (w.motor == motor) w.followers = std::max(0, w.followers + (on ? 1 : -1));
}

void TransmitterLink::Prioritize(MotorAddress motor) {
  if (!State(motor) || std::find(urgent_.begin(), urgent_.end(), motor) != urgent_.end()) return;
  urgent_.push_back(motor);
}

void TransmitterLink::Queue(MotorAddress motor, uint8_t command, uint8_t parameter) {
  for (Command& c : pending_) {
    if (c.motor == motor) {
      // Not sent yet: the newer command takes its place (and its turn).
      c.command = command;
      c.parameter = parameter;
      ++counters_.replaced;
      return;
    }
  }
  pending_.push_back({motor, command, parameter});
}

const MotorState* TransmitterLink::State(MotorAddress motor) const {
  for (const Watched& w : watched_)
    if (w.motor == motor) return &w.state;
  return nullptr;
}

void TransmitterLink::Service(int64_t nowMs, bool lineQuiet) {
  if (!line_ || failure_) return;
  const bool tickDue = !nextTick_ || nowMs >= *nextTick_;
  // Before a tick the line is always read: what came since is late, not the next query's.
  if (!lineQuiet || tickDue) ReadLine(tickDue);
  if (failure_) return;
  if (!nextTick_) {
    nextTick_ = nowMs;
    grid_.Start(nowMs);
  }
  if (nowMs < *nextTick_) return;
  Tick(nowMs);
  ++tickIndex_;
  // A late tick is made up a little at a time: frames never go out closer than the tick
  // allows, and after a stall (a suspended process) the ticks go on from now, not in a burst.
  *nextTick_ = grid_.Next(clock ? clock() : nowMs, kTickMs, kTickSlackMs);
}

int64_t TransmitterLink::NextWakeMs(int64_t nowMs, bool linePolled) const {
  if (!nextTick_) return nowMs;
  int64_t wake = *nextTick_;
  if (queryOf_ >= 0 && queryPrompt_ && !linePolled) wake = std::min(wake, nowMs + kAwaitWakeMs);
  return std::max(wake, nowMs);
}

bool TransmitterLink::Check(const PlatformResult& result) {
  if (result) return true;
  failure_ = result;
  return false;
}

void TransmitterLink::ReadLine(bool tickDue) {
  uint32_t errors = 0;
  uint32_t waiting = 0;
  if (!Check(line_->clearError(errors, waiting))) return;
  // A reply still coming stays in the driver's queue until it is whole, so that an owner's
  // poll() wakes for the rest of it (setReadThreshold), unless its query gives up now.
  const bool givingUp = tickDue && tickIndex_ - queryTick_ >= kReplyTicks;
  if (queryOf_ >= 0 && replyBytes_.size() + waiting < size_t(kReplyMinWaiting) && !givingUp) return;
  uint8_t buffer[kReadChunk];
  while (waiting > 0) {
    uint32_t got = 0;
    if (!Check(line_->read(buffer, std::min<uint32_t>(waiting, kReadChunk), got))) return;
    if (got == 0) return;
    waiting -= std::min(waiting, got);
    if (queryOf_ < 0) {
      // Nobody asked: the tail of a reply that came after its query gave up.
      counters_.lateBytes += got;
      continue;
    }
    // Only the first bytes can be a reply; keep no more than that much.
    const size_t room =
        size_t(kReplyMinWaiting) - std::min(replyBytes_.size(), size_t(kReplyMinWaiting));
    replyBytes_.insert(replyBytes_.end(), buffer, buffer + std::min<size_t>(got, room));
    if (replyBytes_.size() < size_t(kReplyMinWaiting)) continue;
    // As in the panel: once 11 bytes have come, the first 10 are the reply and the rest is
    // dropped; a bad one is lost whole and the query waits on until it gives up.
    const std::optional<DecodedReply> reply = DecodeReply(replyBytes_.data());
    replyBytes_.clear();
    if (!reply) continue;
    Watched& w = watched_[size_t(queryOf_)];
    queryOf_ = -1;
    w.state.replied = true;
    w.state.last = *reply;
    w.state.misses = 0;
    w.state.expectMoving = false;
    std::erase(recheck_, w.motor);
    ++w.state.replies;
    ++counters_.replies;
    if (onUpdate) onUpdate(w.motor, w.state);
  }
}

void TransmitterLink::GiveUp() {
  Watched& w = watched_[size_t(queryOf_)];
  queryOf_ = -1;
  replyBytes_.clear();
  // A reply still on its way would be taken for the next query's: one quiet tick first.
  quietUntilTick_ = tickIndex_ + 1;
  ++w.state.misses;
  ++w.state.totalMisses;
  ++counters_.misses;
  // A motor that has just stopped answering is asked again soon (before a waiting command,
  // and at the round's next turn), so that whether it has gone silent is known within a few
  // ticks, not after rounds of all the motors.
  if (w.state.misses < kMissesForNoReply &&
      std::find(recheck_.begin(), recheck_.end(), w.motor) == recheck_.end())
    recheck_.push_back(w.motor);
  if (onUpdate) onUpdate(w.motor, w.state);
}

void TransmitterLink::Tick(int64_t nowMs) {
  if (queryOf_ >= 0 && tickIndex_ - queryTick_ >= kReplyTicks) GiveUp();

  if (inFlight_) {
    // The second copy, on the tick after the first.
    const Command c = *inFlight_;
    inFlight_.reset();
    if (Write(MakeFrame(c.motor.id, c.motor.mask, c.command, c.parameter)))
      ++counters_.commandFrames;
    return;
  }
  const bool mayQuery = queryOf_ < 0 && tickIndex_ >= quietUntilTick_;
  // Whether a motor that missed is silent is worth the one tick its next query takes from
  // the commands: asked at once, it is known within 8 ticks of its first unanswered query.
  if (mayQuery && !pending_.empty()) {
    if (const int i = TakeFirst(recheck_); i >= 0) {
      SendQuery(nowMs, i, false);
      return;
    }
  }
  if (!pending_.empty()) {
    const Command c = pending_.front();
    pending_.erase(pending_.begin());
    if (!Write(MakeFrame(c.motor.id, c.motor.mask, c.command, c.parameter))) return;
    ++counters_.commandFrames;
    inFlight_ = c;
    MarkCommanded(c.motor);
    return;
  }
  if (mayQuery) {
    bool prompt = false;
    const int next = NextToQuery(&prompt);
    SendQuery(nowMs, next, prompt);
  }
}

void TransmitterLink::SendQuery(int64_t nowMs, int next, bool prompt) {
  if (next < 0) return;
  Watched& w = watched_[size_t(next)];
  if (!Write(MakeFrame(w.motor.id, w.motor.mask, kCmdStatusQuery, 0x00))) return;
  queryOf_ = next;
  queryPrompt_ = prompt;
  queryTick_ = tickIndex_;
  replyBytes_.clear();
  ++w.state.queries;
  w.state.lastQueryMs = nowMs;
  w.queriedTick = tickIndex_;
  ++counters_.queries;
}

int TransmitterLink::NextToQuery(bool* prompt) {
  const size_t n = watched_.size();
  if (n == 0) return -1;
  *prompt = true;
  if (const int i = TakeFirst(urgent_); i >= 0) return i;
  // Every other query goes to the next busy motor, if there is one.
  movingFirst_ = !movingFirst_;
  if (movingFirst_)
    if (const int i = NextBusy(); i >= 0) return i;
  // Of the others, every other one goes to a followed motor that is due; so a standing motor
  // nobody follows waits at most four times the number of motors, and with nothing busy or
  // followed no more than the number of motors.
  followedFirst_ = !followedFirst_;
  if (followedFirst_)
    if (const int i = NextFollowed(); i >= 0) return i;
  // A motor that missed lately takes the round's turn until it answers or counts as silent.
  // The round's replies are taken at the next tick: nobody waits for them.
  *prompt = false;
  if (const int i = TakeFirst(recheck_); i >= 0) return i;
  const size_t i = roundRobin_ % n;
  roundRobin_ = i + 1;
  // A motor that is busy or followed after all is still asked at its turn, and waited for.
  *prompt = Busy(watched_[i]) || watched_[i].followers > 0;
  return int(i);
}

bool TransmitterLink::Busy(const Watched& w) const {
  return w.state.moving() || tickIndex_ - w.commandedTick < kRecentCommandTicks;
}

int TransmitterLink::NextBusy() {
  const size_t n = watched_.size();
  for (size_t k = 0; k < n; ++k) {
    const size_t i = (movingTurn_ + k) % n;
    if (Busy(watched_[i])) {
      movingTurn_ = i + 1;
      return int(i);
    }
  }
  return -1;
}

int TransmitterLink::NextFollowed() const {
  int best = -1;
  for (size_t i = 0; i < watched_.size(); ++i) {
    const Watched& w = watched_[i];
    if (w.followers == 0 || tickIndex_ - w.queriedTick < kFollowedTicks) continue;
    if (best < 0 || w.queriedTick < watched_[size_t(best)].queriedTick) best = int(i);
  }
  return best;
}

int TransmitterLink::TakeFirst(std::vector<MotorAddress>& list) {
  while (!list.empty()) {
    const MotorAddress first = list.front();
    list.erase(list.begin());
    for (size_t i = 0; i < watched_.size(); ++i)
      if (watched_[i].motor == first) return int(i);
  }
  return -1;
}

void TransmitterLink::MarkCommanded(MotorAddress target) {
  for (Watched& w : watched_) {
    // The group reaches every receiver whatever the mask.
    const bool reached =
        target.id == 0 || (target.id == w.motor.id && (target.mask & w.motor.mask));
    if (!reached) continue;
    w.state.expectMoving = true;
    w.commandedTick = tickIndex_;
    // The motors of one receiver (16 at most) are asked first once the command is out.
    if (target.id != 0 && std::find(urgent_.begin(), urgent_.end(), w.motor) == urgent_.end())
      urgent_.push_back(w.motor);
  }
}

bool TransmitterLink::Write(const TCommandFrame& frame) {
  return Check(line_->write(frame.data(), kFrameSize));
}

std::vector<int> Channels(uint16_t mask) {
  std::vector<int> channels;
  for (int c = 1; c <= 16; ++c)
    if (mask & (1u << (c - 1))) channels.push_back(c);
  return channels;
}

std::string ChannelList(uint16_t mask) {
  std::string text;
  for (int c : Channels(mask)) {
    if (!text.empty()) text += ',';
    text += std::to_string(c);
  }
  return text;
}

std::string Describe(MotorAddress motor) {
  std::string text = motor.id == 0 ? "the group" : "receiver " + std::to_string(motor.id);
  const std::vector<int> channels = Channels(motor.mask);
  if (channels.empty()) return text;
  text += channels.size() == 1 ? ", channel " : ", channels ";
  return text + ChannelList(motor.mask);
}

}  // namespace ravlo::link
