#pragma once
// The headless transmitter link: owns an open line for any number of motors. On a 150 ms
// tick it sends each queued command on two consecutive ticks and, between commands, one
// status query per tick for the motors it watches. Which motor is asked, at the line's limit:
//  1. one a client asked about just now (Prioritize), or one a command just went to;
//  2. every other query: the next busy motor, moving or commanded in the last 3 s;
//  3. of the rest, every other query: the followed motor (one a client shows: a monitor, the
//     shared port, an open page) longest unasked, once a second has passed since its last;
//  4. a motor that left its last query unanswered, until it answers or counts as silent;
//  5. all watched motors in turn, so that with nothing busy or followed each is asked once in
//     as many ticks as there are motors.
// A motor that leaves a query unanswered is also asked again before a waiting command (never
// between a command's two copies).
// The replies to 1 to 3 are taken as they come; those to 4 and 5, which nobody waits for, at the
// next tick, so that an idle line costs its owner one wake a tick.
// One query is outstanding at a time; a reply belongs to it. The owner supplies time: it
// calls Service() with the current time in milliseconds, so tests step it by hand and
// programs drive it from a sleep-until loop (NextWakeMs()).
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "codec/command_frame.h"
#include "codec/status_reply.h"
#include "serial/serial_platform.h"
#include "timing/timer.h"

namespace ravlo::link {

constexpr int kTickMs = 150;
constexpr int kReplyTicks = 2;  // ticks a query waits for its reply before it counts as a miss
constexpr int kRecentCommandTicks = 20;  // a motor commanded this lately counts as busy
constexpr int kFollowedTicks = 7;        // a followed motor is due again this long after a query

// A motor as the transmitter addresses it: receiver ID (0 = group) and channel mask.
struct MotorAddress {
  uint8_t id = 0;
  uint16_t mask = 0;
  auto operator<=>(const MotorAddress&) const = default;
  bool operator==(const MotorAddress&) const = default;
};

struct MotorState {
  bool replied = false;  // a valid reply has come since watching began
  DecodedReply last;     // the latest valid reply
  uint32_t misses = 0;   // queries in a row without a valid reply
  uint64_t queries = 0;
  uint64_t replies = 0;
  uint64_t totalMisses = 0;
  int64_t lastQueryMs = -1;
  bool expectMoving = false;  // a command went to it and no reply has said otherwise yet
  bool moving() const { return expectMoving || (replied && last.moving); }
};

struct LinkCounters {
  uint64_t commandFrames = 0;  // every copy
  uint64_t queries = 0;
  uint64_t replies = 0;
  uint64_t misses = 0;
  uint64_t lateBytes = 0;  // bytes that came with no query waiting for them
  uint64_t replaced = 0;   // queued commands replaced by a newer one before being sent
};

// A command the line took away before both its copies went out.
struct UnsentCommand {
  MotorAddress motor;
  uint8_t command = 0;
  uint8_t parameter = 0;
  bool sentOnce = false;  // its first copy went out, the second did not
};

class TransmitterLink {
 public:
  // The line must be open and set up; the link never closes it.
  explicit TransmitterLink(SerialPlatform& line);
  // A link with no line yet: motors can be watched and it waits for Reattach(); until then
  // Service() does nothing.
  TransmitterLink() : line_(nullptr) {}

  // Polls the motor from now on. A mask of one channel: only then does a receiver answer
  // for a single motor.
  void Watch(MotorAddress motor);
  // Stops polling the motor and forgets its state (a query in flight for it is dropped).
  void Unwatch(MotorAddress motor);
  // The motor's next status query goes out before any other's (once a query in flight is done);
  // a watched motor only.
  void Prioritize(MotorAddress motor);
  // A client shows the motor (a monitor, the shared port, an open page): it is asked after
  // about once a second, ahead of the round of all motors. Counted: each Follow(m, true) is
  // undone by one Follow(m, false). A watched motor only; Unwatch() forgets it.
  void Follow(MotorAddress motor, bool on);
  // Queues a command for the motor; a command for the same motor not yet sent is replaced.
  void Queue(MotorAddress motor, uint8_t command, uint8_t parameter);

  // Takes what the line has brought, then runs the tick when it has fallen due. The first
  // call ticks at once. lineQuiet: the owner has just seen (poll) that the line has brought
  // nothing, so with no reply awaited it is not asked.
  void Service(int64_t nowMs, bool lineQuiet = false);
  // When Service() next has work: the next tick, sooner while a prompt reply is awaited, unless
  // the owner also wakes when the line's descriptor is readable (linePolled).
  int64_t NextWakeMs(int64_t nowMs, bool linePolled = false) const;
  // A query is out whose reply is wanted as soon as it comes: the motor is busy, followed or
  // asked about. The reply to a query of the round of standing motors is taken at the next
  // tick, so that an idle line costs its owner one wake a tick.
  bool AwaitsPromptReply() const { return queryOf_ >= 0 && queryPrompt_; }

  // Nothing queued and no command half-sent.
  bool CommandsDone() const { return pending_.empty() && !inFlight_; }
  size_t PendingCount() const { return pending_.size(); }
  const MotorState* State(MotorAddress motor) const;
  const LinkCounters& Counters() const { return counters_; }
  // The failure that ended the line (device gone, write error), if any; the link then
  // sends nothing more.
  const std::optional<PlatformResult>& Failure() const { return failure_; }
  // Goes on over a line opened anew after a failure: the watched motors and their states
  // stay; commands not yet sent and the query in flight are dropped (they were meant for a
  // moment that has passed), and the first call to Service() ticks at once.
  void Reattach(SerialPlatform& line);
  // The commands queued or half-sent, oldest first, taken out of the link: after a failure,
  // so that the owner can say which never reached the line whole.
  std::vector<UnsentCommand> TakeUnsent();

  // The programs' clock (NowMs), read again once a tick has written its frame: a tick held
  // up between its start and its write then moves the grid on by what it lost, so frames on
  // the line never come closer than the tick allows. Empty (tests): the time Service() got.
  std::function<int64_t()> clock;

  // Called after each valid reply and each miss of a watched motor.
  std::function<void(MotorAddress, const MotorState&)> onUpdate;

 private:
  struct Command {
    MotorAddress motor;
    uint8_t command = 0;
    uint8_t parameter = 0;
  };
  struct Watched {
    MotorAddress motor;
    MotorState state;
    int followers = 0;
    int64_t queriedTick = kNever;    // the tick of its latest query
    int64_t commandedTick = kNever;  // the tick a command to it last went out on
  };
  static constexpr int64_t kNever = INT64_MIN / 2;

  // tickDue: a tick runs right after.
  void ReadLine(bool tickDue);
  void WakeForWholeReplies();
  void Tick(int64_t nowMs);
  void GiveUp();
  // index into watched_ (-1: none); prompt: its reply is waited for (AwaitsPromptReply).
  void SendQuery(int64_t nowMs, int index, bool prompt);
  bool Write(const TCommandFrame& frame);
  bool Check(const PlatformResult& result);
  int NextToQuery(bool* prompt);
  bool Busy(const Watched& w) const;
  int NextBusy();
  int NextFollowed() const;  // the followed motor longest unasked, once it is due; -1 for none
  int TakeFirst(std::vector<MotorAddress>& list);  // the first still watched, -1 for none
  void MarkCommanded(MotorAddress target);

  SerialPlatform* line_;  // null until a line is attached
  std::vector<Watched> watched_;
  std::vector<Command> pending_;     // at most one per motor, oldest first
  std::optional<Command> inFlight_;  // sent once, goes again on the next tick
  std::optional<int64_t> nextTick_;
  TickGrid grid_;
  int64_t tickIndex_ = 0;

  int queryOf_ = -1;             // index into watched_ of the outstanding query, -1 for none
  bool queryPrompt_ = false;     // its reply is taken as it comes, not at the next tick
  int64_t queryTick_ = 0;        // the tick it went out on
  int64_t quietUntilTick_ = -1;  // after a give-up: bytes before this tick are late
  std::vector<uint8_t> replyBytes_;

  std::vector<MotorAddress> urgent_;   // Prioritize() and commanded motors, oldest first
  std::vector<MotorAddress> recheck_;  // missed a reply lately: asked again at the round's turn
  size_t roundRobin_ = 0;
  size_t movingTurn_ = 0;
  bool movingFirst_ = false;
  bool followedFirst_ = false;

  LinkCounters counters_;
  std::optional<PlatformResult> failure_;
};

// "receiver 5, channel 1", "receiver 5, channels 1,2", "the group".
std::string Describe(MotorAddress motor);
// The channel numbers (1..16) of a mask, ascending.
std::vector<int> Channels(uint16_t mask);
// The same as text: "1", "9,10".
std::string ChannelList(uint16_t mask);

}  // namespace ravlo::link
