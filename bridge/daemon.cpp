/*
 * Runs the bridge as one loop that sits between the motors' line and the faces that give commands
 * and show states: broker, web page, control socket and shared port. Commands reach the link
 * through Queue or QueueAddress; the page's are first handed over through the inbox, because they
 * come from outside the loop. States come back from the link through OnUpdate, which passes them
 * to the faces. Run sets up the local faces first, then sleeps in one poll() between turns. Reload
 * changes the config between two turns, so the loop never sees half of it.
 */
#include "bridge/daemon.h"

#include <poll.h>

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <tuple>

#include "bridge/control/face.h"
#include "bridge/control/shared_port.h"
#include "bridge/mqtt/face.h"
#include "bridge/notify.h"
#include "bridge/run.h"
#include "bridge/web/server.h"
#include "link/clock.h"
#include "net/host_port.h"
#include "serial/network_port.h"

namespace ravlo::bridge {
namespace {

using link::NowMs;

constexpr auto kPageAnswerWait = std::chrono::seconds(2);  // a page's command waits this long
constexpr int64_t kSharedInterestMs = 5000;  // a motor the shared port asked about stays polled
constexpr int64_t kSharedFreshMs = 450;  // a motor the shared port asks about is polled so often

// The group of the device a port stands for; -1 (the daemon's own) for a network port or an
// unknown device.
gid_t DeviceGroup(const std::string& device) {
  struct stat st {};
  // stat() follows symbolic links, so a port named by a link gives the group of the device node
  // and not that of the link.
  if (device.empty() || IsNetworkPort(device) || ::stat(device.c_str(), &st) != 0) return gid_t(-1);
  return st.st_gid;
}

link::LineKeeper::Options KeeperOptions(const std::string& port) {
  link::LineKeeper::Options o;
  o.reopen = true;
  o.openInBackground = true;  // a network port's connect must not hold the loop
  // A network port's far end that is back is noticed by trying: every second.
  if (IsNetworkPort(port)) o.mostWaitMs = link::kReopenFirstMs;
  return o;
}

// What the broker face is made from, motors apart.
bool SameBroker(const BridgeConfig& a, const BridgeConfig& b) {
  // Reload keeps the running client when this returns true, so a broker setting missing from the
  // comparison would go on with its old value after a reload. Motors are compared there
  // separately.
  return a.mqtt == b.mqtt && a.host == b.host && a.port == b.port && a.tls == b.tls &&
         a.caFile == b.caFile && a.clientId == b.clientId && a.username == b.username &&
         a.password == b.password && a.baseTopic == b.baseTopic && a.bridgeId == b.bridgeId &&
         a.discoveryPrefix == b.discoveryPrefix;
}

}  // namespace

// The keeper is built from config_, not from the parameter, which has been moved from by then;
// config_ must therefore stay declared ahead of keeper_.
Daemon::Daemon(BridgeConfig config, const Log& log, int stopFd)
    : config_(std::move(config)),
      log_(log),
      stopFd_(stopFd),
      keeper_(config_.serialPort, KeeperOptions(config_.serialPort)) {
  // Each configured motor is watched from the start. ReleaseIfUnwanted ends a watch, and it leaves
  // alone the addresses that are still in motors_.
  for (const MotorConfig& m : config_.motors) {
    motors_.emplace_back(m);
    keeper_.link().Watch(m.Polled());
  }
  keeper_.link().onUpdate = [this](link::MotorAddress polled, const link::MotorState& s) {
    OnUpdate(polled, s);
  };
  // The level is chosen by how the line ends, so these endings must match the keeper's wording
  // letter for letter; a line that matches neither is logged as a warning.
  keeper_.onLog = [this](const std::string& line) {
    // "...: open again" is news; a failure that is tried again a warning; giving up an error.
    if (line.ends_with(": open again"))
      log_.Info(line);
    else if (line.ends_with("not trying again"))
      log_.Error(line);
    else
      log_.Warning(line);
  };
  keeper_.onOpenChanged = [this](bool open) { OpenChanged(open); };

  // The page is only made here; Run starts it, so that a failure to start can become an exit code.
  // Every motor gets an entry without a state first, so the page has something to show before the
  // line has been read.
  if (config_.http) {
    web_ = std::make_unique<web::WebServer>(
        *config_.http, config_.motors,
        [this](const web::WebCommand& c) { return SubmitFromPage(c.motor, c.command); },
        [this](const std::string& line) { log_.Info(line); });
    for (size_t i = 0; i < motors_.size(); ++i) UpdatePage(i, nullptr);
  }
  if (config_.mqtt) MakeMqttFace();
}

// Leaves Start() to the caller: Run starts the client after the local faces are up, and Reload
// first tells a new one whether the port is open.
void Daemon::MakeMqttFace() {
  mqtt_ = std::make_unique<mqtt::MqttFace>(config_, motors_, inbox_, log_);
  mqtt_->onCommand = [this](size_t motor, const link::MotorCommand& c, const std::string& from) {
    return Queue(motor, c, from);
  };
}

// Defined here, where the faces' headers are included, since deleting the owned faces needs their
// complete types.
Daemon::~Daemon() = default;

// Returns kBridgeSetupError when a local face or the page cannot start, kBridgePortError when the
// keeper gives up the port, and kBridgeStopped after a stop. The local faces come first because
// they take the lock: a second daemon with the same ID ends before it has a page or a broker
// client.
int Daemon::Run() {
  if (std::string why; !SetUpLocalFaces(&why)) {
    log_.Error(why);
    return kBridgeSetupError;
  }
  std::string served;
  if (web_) {
    std::string error;
    if (!web_->Start(error)) {
      log_.Error(Cat("page: ", error));
      return kBridgeSetupError;
    }
    served = Cat(", page http://", JoinHostPort(config_.http->host, web_->port()), "/");
  }
  const std::string broker = mqtt_ ? Cat(", broker ", mqtt_->Url()) : "";
  const std::string shared = shared_ ? Cat(", shared port ", shared_->name()) : "";
  log_.Info(Cat("bridge ", config_.bridgeId, broker, served, ", port ", config_.serialPort, shared,
                ", ", std::to_string(motors_.size()), " motor(s), socket ", control_->path()));
  if (mqtt_) mqtt_->Start();
  int code = kBridgeStopped;
  bool ready = false;
  // What the last poll() said: the inbox has something, and the line (polledLine) nothing.
  bool inboxReady = true;
  int polledLine = -1;
  bool lineQuiet = false;
  for (;;) {
    const int64_t now = NowMs();
    // Events are handled before the keeper is serviced, so a command taken from the inbox is
    // already in the link's queue when the line gets its turn.
    if (inboxReady)
      for (Event& e : inbox_.Take()) Handle(e);
    // "Quiet" holds only for the descriptor that was polled. If the port has been opened anew
    // under another number since then, the finding is void and the keeper is told nothing. A line
    // left out of the poll set never counts as quiet.
    keeper_.Service(now, lineQuiet && polledLine == keeper_.PollFd());
    if (keeper_.GaveUp()) {
      code = kBridgePortError;
      break;
    }
    // Ready once the port has been tried (open, or a fault that waiting may mend).
    if (!ready && (keeper_.IsOpen() || !keeper_.Failure().empty())) {
      ready = true;
      status_ = StatusText();
      notifier_.Ready(status_);
    }
    // The status line follows every change of the port, the broker and the page.
    if (ready) {
      if (std::string now_status = StatusText(); now_status != status_) {
        status_ = std::move(now_status);
        notifier_.Status(status_);
      }
    }
    notifier_.Service(now);
    // While a reply is wanted at once the line is in the poll set and wakes the loop as it
    // comes; a reply nobody waits for is taken at the next tick. Between ticks the loop sleeps.
    polledLine = keeper_.link().AwaitsPromptReply() ? keeper_.PollFd() : -1;
    // The earliest of these times ends the sleep, 10 s at the latest. With now at 50000, the
    // keeper due at 50200 and the others later, poll() gets about 200 ms; a time already past
    // becomes 0, since a negative time-out would mean waiting without end.
    int64_t wake = std::min({now + 10000, keeper_.NextWakeMs(now, polledLine >= 0),
                             notifier_.NextWakeMs(), control_->NextWakeMs()});
    // Interest from the shared port has no wake time of its own; a turn at least every second lets
    // ExpireSharedInterest drop it about a second late at worst.
    if (!sharedAsked_.empty()) wake = std::min(wake, now + 1000);
    std::vector<pollfd>& fds = pollFds_;
    // The order matters below: 0 is the stop descriptor, 1 the inbox, and 2 the line, but only
    // while polledLine is not -1. Without the line, index 2 belongs to another face, so it must
    // not be read as the line's.
    fds.assign({{stopFd_, POLLIN, 0}, {inbox_.fd(), POLLIN, 0}});
    if (polledLine >= 0) fds.push_back({polledLine, POLLIN, 0});
    if (shared_) fds.push_back({shared_->fd(), POLLIN, 0});
    control_->AddPollFds(fds);
    // poll: the count of ready descriptors, 0 on time-out, -1 with errno (EINTR: a signal).
    const int readyCount =
        ::poll(fds.data(), nfds_t(fds.size()), int(std::max<int64_t>(0, wake - NowMs())));
    // After a failed poll() nothing is known, so the inbox is looked at anyway and the line is not
    // called quiet. The other entries keep the zero revents they were assigned.
    inboxReady = readyCount < 0 || fds[1].revents != 0;
    lineQuiet = readyCount >= 0 && polledLine >= 0 && fds[2].revents == 0;
    if (fds[0].revents & (POLLIN | POLLHUP)) {
      bool stop = false;
      bool reload = false;
      char bytes[16];
      // Empties the descriptor, so it must be non-blocking: on a blocking one the read after the
      // last byte would hold the whole loop.
      for (;;) {
        // read: the byte count, 0 at the end (the writer gone: a stop), -1 with errno (EAGAIN:
        // nothing more waiting).
        const ssize_t got = ::read(stopFd_, bytes, sizeof bytes);
        if (got < 0 && errno == EINTR) continue;
        if (got == 0) stop = true;
        if (got <= 0) break;
        // Any byte other than kReloadByte means stop. Several reload bytes read together make one
        // reload, and a stop among them wins, since it is tested first.
        for (ssize_t i = 0; i < got; ++i) (bytes[i] == kReloadByte ? reload : stop) = true;
      }
      if (stop) break;
      if (reload) Reload();
    }
    if (shared_) shared_->Service(NowMs());
    control_->Service(fds);
    // Comes after the shared port's turn, so a query that was just read has renewed its motor's
    // time before old interest is dropped.
    ExpireSharedInterest(NowMs());
    FollowForPage();
  }
  notifier_.Stopping();
  log_.Info("stopping");
  // Commands handed over after this are refused at once by the closed inbox.
  for (Event& e : inbox_.Close())
    if (auto* page = std::get_if<PageCommand>(&e))
      if (page->handover->Claim()) page->handover->Answer("the daemon is stopping");
  // The inbox is closed and its page commands are answered before this, so a page request waiting
  // in SubmitFromPage does not sit out its full wait while the server stops.
  if (web_) web_->Stop();
  if (mqtt_) mqtt_->Stop();
  shared_.reset();
  control_.reset();
  return code;
}

// Takes the lock, checks that no other daemon holds the port, opens the control socket and the
// shared port, and publishes the record last, so that whoever finds the record finds a socket
// already listening. On false, why says what failed and Run ends.
bool Daemon::SetUpLocalFaces(std::string* why) {
  const std::string folder = client::DaemonRuntimeDirectory();
  // Must come before the search below: with the lock held, a record with this folder and ID cannot
  // be that of another running daemon and may be skipped as stale.
  if (!lock_.Take(folder, config_.bridgeId, why)) return false;
  for (const client::DaemonRecord& other : client::RunningDaemons()) {
    if (other.folder == folder && other.bridgeId == config_.bridgeId) continue;  // our own, stale
    if (client::Holds(other, config_.serialPort)) {
      *why = Cat(config_.serialPort, " is held by ravlo bridge ", other.bridgeId, " (pid ",
                 std::to_string(other.pid), ", socket ", other.socket, ")");
      return false;
    }
  }
  control::ControlFace::Hooks hooks;
  hooks.command = [this](const control::Target& t, const link::MotorCommand& c,
                         const std::string& from) { return QueueTarget(t, c, from); };
  hooks.interest = [this](link::MotorAddress m, bool asked) { Interest(m, asked); };
  hooks.state = [this](link::MotorAddress m) { return keeper_.link().State(m); };
  hooks.portOpen = [this] { return keeper_.IsOpen(); };
  hooks.pairing = [this](const std::optional<client::MatterPairing>& pairing) {
    // Only a change is logged; a repeated report still reaches the page.
    if (pairing_ != pairing)
      log_.Info(!pairing          ? "socket: the Matter bridge has gone"
                : pairing->paired ? Cat("socket: the Matter bridge is paired with ",
                                        std::to_string(pairing->fabrics), " home app(s)")
                                  : "socket: a Matter bridge waits to be paired");
    // Kept here as well as in the page, because a page that Reload starts later is given it by
    // StartPage.
    pairing_ = pairing;
    if (web_) web_->SetPairing(pairing_);
  };
  hooks.log = [this](const std::string& line) { log_.Warning(line); };
  hooks.logVerbose = [this](const std::string& line) { log_.Detail(line); };
  control_ =
      std::make_unique<control::ControlFace>(config_.motors, config_.group, std::move(hooks));
  record_.bridgeId = config_.bridgeId;
  record_.port = config_.serialPort;
  record_.pid = long(::getpid());
  record_.socket = Cat(folder, "/", config_.bridgeId, ".sock");
  record_.sharedPort = config_.sharedPort;
  const client::PortIdentity device = client::IdentifyPort(config_.serialPort);
  record_.device = device.device;
  record_.rdev = device.rdev;
  if (!control_->Listen(record_.socket, AccessGroup(device.device), why)) return false;
  if (!config_.sharedPort.empty()) {
    control::SharedPort::Hooks shared;
    shared.command = [this](link::MotorAddress m, uint8_t code, uint8_t parameter) {
      // The frame is turned back into a command and not passed on as bytes, so it takes the same
      // way as the others: logged, noted on each motor it reaches, and refused while the port is
      // closed.
      const std::optional<link::MotorCommand> c = link::CommandOfFrame(code, parameter);
      const std::string from = Cat("the shared port ", config_.sharedPort);
      if (!c) {
        log_.Warning(Cat(from, ": a frame with command ", std::to_string(code), " and parameter ",
                         std::to_string(parameter), " is not a command; dropped"));
        return;
      }
      // An Answer with a value is the reason for a refusal; an empty one means the command was
      // accepted.
      if (const Answer refused = QueueAddress(m, *c, from))
        log_.Warning(Cat(from, ": ", link::AddressText(m), " ", c->Text(), " dropped: ", *refused));
    };
    shared.query = [this](link::MotorAddress m) { return SharedQuery(m); };
    shared.log = [this](const std::string& line) { log_.Warning(line); };
    shared_ = std::make_unique<control::SharedPort>(config_.sharedPort, std::move(shared));
    if (!shared_->Open(why, AccessGroup(device.device))) return false;
  }
  PublishRecord();
  return true;
}

// A record that cannot be written costs a warning only; the daemon goes on.
void Daemon::PublishRecord() {
  std::string why;
  if (!lock_.Publish(record_, &why)) log_.Warning(why);
}

// The broker events use mqtt_ unchecked. That holds because they come from its client, and Reload
// discards those still waiting once it has removed the client.
void Daemon::Handle(Event& event) {
  if (std::holds_alternative<BrokerConnected>(event)) {
    mqtt_->Connected();
  } else if (auto* lost = std::get_if<BrokerLost>(&event)) {
    mqtt_->Lost(lost->reason);
  } else if (auto* message = std::get_if<BrokerMessage>(&event)) {
    mqtt_->Message(message->message);
  } else if (auto* page = std::get_if<PageCommand>(&event)) {
    // A caller that stopped waiting has been told "busy": its command is dropped, not sent late.
    if (page->handover->Claim())
      page->handover->Answer(Queue(page->motor, page->command, "the page"));
  }
}

// Waits for the loop to answer, so it must not be called from the loop itself, which would then
// wait for its own answer. The handover is shared by the waiting caller and the event, so it
// outlives whichever lets go of it first.
Answer Daemon::SubmitFromPage(size_t motor, const link::MotorCommand& command) {
  auto handover = std::make_shared<Handover>();
  if (!inbox_.Push(PageCommand{motor, command, handover})) return "the daemon is stopping";
  return handover->Wait(kPageAnswerWait, "the daemon is busy");
}

// For one configured motor by index, or for the group, which goes out to address 0 with mask 0.
// Returns the reason for a refusal. A command given while the port is closed is refused and not
// kept, so that no motor moves unexpectedly when the port comes back.
Answer Daemon::Queue(size_t index, const link::MotorCommand& command, const std::string& from) {
  if (index == kGroupMotor) return QueueAddress({0, 0}, command, from);
  if (!keeper_.IsOpen()) return std::string("the transmitter's port is not open");
  MotorStatus& m = motors_[index];
  log_.Info(Cat(m.config().name, ": ", command.Text(), " from ", from));
  m.Commanded(command, NowMs());
  // The motor's inversion goes into the frame itself here, while the status above is told the
  // command as it was given.
  const auto [code, parameter] = command.Frame(m.config().invert);
  keeper_.link().Queue(m.config().Commanded(), code, parameter);
  return std::nullopt;
}

Answer Daemon::QueueAddress(link::MotorAddress address, const link::MotorCommand& command,
                            const std::string& from) {
  if (!keeper_.IsOpen()) return std::string("the transmitter's port is not open");
  log_.Info(Cat(link::AddressText(address), ": ", command.Text(), " from ", from));
  // Up runs a motor to its 0 % end, the closed one of an inverted motor: each configured motor
  // the frame reaches hears the command as its own frame would say it.
  for (MotorStatus& m : motors_) {
    const link::MotorAddress own = m.config().Commanded();
    // ID 0 reaches every motor; otherwise the ID must match and the masks must share a bit. A
    // frame for ID 5 with mask 0x0003 reaches the motor with ID 5 and mask 0x0002, but not the one
    // with mask 0x0004.
    if (address.id != 0 && (address.id != own.id || !(address.mask & own.mask))) continue;
    m.Commanded(command.Mounted(m.config().invert), NowMs());
  }
  // One frame may reach motors mounted either way, so it is sent without inversion; only the
  // status of each motor above takes its mounting into account.
  const auto [code, parameter] = command.Frame();
  keeper_.link().Queue(address, code, parameter);
  return std::nullopt;
}

Answer Daemon::QueueTarget(const control::Target& target, const link::MotorCommand& command,
                           const std::string& from) {
  // A configured motor goes by its index and so has its inversion applied; a bare address gets the
  // command as the line understands it.
  if (target.configured) return Queue(*target.configured, command, from);
  return QueueAddress(target.address, command, from);
}

// Counts the askers of each address, so every ask needs one release. After two asks the first
// release leaves a count of 1 and the watch in place; the second erases the entry and may end the
// watch. A release for an address nobody asked about is ignored.
void Daemon::Interest(link::MotorAddress motor, bool asked) {
  link::TransmitterLink& link = keeper_.link();
  if (asked) {
    ++interest_[motor];
    link.Watch(motor);
    link.Follow(motor, true);
    link.Prioritize(motor);
    return;
  }
  const auto at = interest_.find(motor);
  if (at == interest_.end()) return;
  link.Follow(motor, false);
  if (--at->second > 0) return;
  interest_.erase(at);
  ReleaseIfUnwanted(motor);
}

// A watch has three possible reasons: interest from the control socket, a recent query on the
// shared port, and a configured motor. Callers must remove their own reason first, or the motor
// stays watched.
void Daemon::ReleaseIfUnwanted(link::MotorAddress motor) {
  if (interest_.count(motor) || sharedAsked_.count(motor)) return;
  for (const MotorStatus& m : motors_)
    if (m.config().Polled() == motor) return;
  keeper_.link().Unwatch(motor);
}

// Notes the interest even when there is nothing to answer, so a client's first query starts the
// polling that later ones are answered from. Of several channels the lowest bit is taken: mask
// 0x000C gives 0x0004.
std::optional<DecodedReply> Daemon::SharedQuery(link::MotorAddress asked) {
  // Without an ID or a channel the query names no single motor whose state could be given.
  if (asked.id == 0 || asked.mask == 0) return std::nullopt;
  // A receiver answers for one channel: the lowest of the query's.
  const link::MotorAddress motor{asked.id, uint16_t(asked.mask & -asked.mask)};
  const int64_t now = NowMs();
  link::TransmitterLink& link = keeper_.link();
  // Must come before State(), whose result is used below without a test for null.
  link.Watch(motor);
  // True only for a new entry, so Follow is switched on once per spell of interest and
  // ExpireSharedInterest switches it off once; later queries just renew the time.
  if (sharedAsked_.insert_or_assign(motor, now).second) link.Follow(motor, true);
  const link::MotorState* s = link.State(motor);
  // A negative time means never queried. With the last query at 1000, one arriving at 1450 changes
  // nothing, and one at 1451 moves the motor forward.
  if (s->lastQueryMs < 0 || now - s->lastQueryMs > kSharedFreshMs) link.Prioritize(motor);
  if (!keeper_.IsOpen() || !link::ViewOf(motor, *s).replying) return std::nullopt;
  return s->last;
}

void Daemon::ExpireSharedInterest(int64_t nowMs) {
  for (auto at = sharedAsked_.begin(); at != sharedAsked_.end();) {
    // Interest last renewed at 1000 is kept at 5999 and dropped at 6000.
    if (nowMs - at->second < kSharedInterestMs) {
      ++at;
      continue;
    }
    // Copied because erase() destroys the entry, and the entry has to be gone before
    // ReleaseIfUnwanted looks for it.
    const link::MotorAddress motor = at->first;
    at = sharedAsked_.erase(at);
    keeper_.link().Follow(motor, false);
    ReleaseIfUnwanted(motor);
  }
}

// Acts only when the answer changes, so each motor gets one Follow for the start of the page's
// interest and one for its end. No page counts as not following.
void Daemon::FollowForPage() {
  const bool follows = web_ && web_->Followed();
  if (follows == pageFollows_) return;
  pageFollows_ = follows;
  for (const MotorStatus& m : motors_) keeper_.link().Follow(m.config().Polled(), follows);
}

// Called by the keeper when the port opens or closes. On opening, the record and the access groups
// are brought up to date before the faces hear of it; on closing, the unsent commands are logged
// first and the page's motors lose their states.
void Daemon::OpenChanged(bool open) {
  if (open) log_.Info(keeper_.Label() + ": open");
  if (open && control_) {
    // The name may lead to another device than at the start (an adapter plugged in anew).
    const client::PortIdentity device = client::IdentifyPort(config_.serialPort);
    // Both are compared, since a device plugged in anew can come back under the same path with
    // another number.
    if (device.device != record_.device || device.rdev != record_.rdev) {
      record_.device = device.device;
      record_.rdev = device.rdev;
      PublishRecord();
    }
    // Set at every opening, even with the device unchanged: it may have been absent at the start,
    // when its group could not be read.
    const gid_t group = AccessGroup(device.device);
    control_->SetGroup(group);
    std::string why;
    if (shared_ && !shared_->SetGroup(group, &why)) log_.Warning(why);
  }
  if (!open) LogUnsent();
  if (control_) control_->AdapterChanged(open);
  if (mqtt_) mqtt_->AdapterChanged(open);
  if (!web_) return;
  web_->SetAdapter(open);
  if (!open)
    for (size_t i = 0; i < motors_.size(); ++i) UpdatePage(i, nullptr);
}

// Commands accepted a moment before the line went: each is named, as a command refused
// while the port is closed is.
void Daemon::LogUnsent() {
  for (const link::UnsentCommand& u : keeper_.link().TakeUnsent()) {
    std::optional<link::MotorCommand> c = link::CommandOfFrame(u.command, u.parameter);
    std::string what = link::AddressText(u.motor);
    for (const MotorStatus& m : motors_) {
      // The full address must match, so a command for several motors at once keeps its address as
      // its name.
      if (m.config().Commanded() != u.motor) continue;
      what = m.config().name;
      // The frame carried the command as sent on the line; Mounted() turns it back into what it
      // means for this motor, so the log names the command that was given.
      if (c) c = c->Mounted(m.config().invert);
      break;
    }
    log_.Warning(Cat(what, ": ", c ? c->Text() : "a command",
                     u.sentOnce ? " went out once only: the port closed before its second copy"
                                : " dropped: the port closed before it was sent"));
  }
}

// Goes through all motors without stopping at the first match, because two configured motors may
// be polled at the same address. The broker hears of changes only, the page of every update.
void Daemon::OnUpdate(link::MotorAddress polled, const link::MotorState& state) {
  const int64_t now = NowMs();
  if (control_) control_->MotorUpdated(polled, state);
  for (size_t i = 0; i < motors_.size(); ++i) {
    if (motors_[i].config().Polled() != polled) continue;
    const MotorChanges changes = motors_[i].Update(state, now);
    if (mqtt_ && changes.Any()) mqtt_->MotorChanged(i, changes);
    if (!web_) continue;
    const link::MotorView view = link::ViewOf(polled, state);
    UpdatePage(i, &view);
  }
}

// A null view stands for a motor with no current state, as while the port is closed.
void Daemon::UpdatePage(size_t motor, const link::MotorView* view) {
  if (!web_) return;
  const MotorStatus& m = motors_[motor];
  web_->SetMotor(motor, web::MotorJson(m.config(), view, m.state()));
}

}  // namespace ravlo::bridge

namespace ravlo::bridge {

// A network port has no device node to take a group from, so the config names one; a local port is
// opened to those who may use the device itself.
gid_t Daemon::AccessGroup(const std::string& device) const {
  return IsNetworkPort(config_.serialPort) ? config_.accessGid : DeviceGroup(device);
}

// Run builds this text every turn and sends it when it differs from the last, so it must hold
// nothing that changes by itself, such as a time, or every turn would send a status.
std::string Daemon::StatusText() const {
  std::string text = keeper_.IsOpen()            ? Cat(keeper_.Label(), ": open")
                     : keeper_.Failure().empty() ? Cat(config_.serialPort, ": opening")
                                                 : Cat(keeper_.Failure(), "; trying again");
  if (mqtt_) {
    text += Cat("; broker ", mqtt_->Url(), ": ");
    text += mqtt_->connected()            ? "connected"
            : mqtt_->lostReason().empty() ? "connecting"
                                          : Cat(mqtt_->lostReason(), ", retrying");
  }
  if (web_)
    text += Cat("; page: http://", JoinHostPort(config_.http->host, web_->port()), "/");
  else if (!pageProblem_.empty())
    text += Cat("; page: ", pageProblem_);
  return text;
}

// The counterpart of the constructor's page set-up for a daemon already running: port, pairing and
// motor states are filled in before Start(), so the first visitor sees them. On failure web_ is
// empty again and the daemon goes on without a page.
bool Daemon::StartPage(std::string* why) {
  web_ = std::make_unique<web::WebServer>(
      *config_.http, config_.motors,
      [this](const web::WebCommand& c) { return SubmitFromPage(c.motor, c.command); },
      [this](const std::string& line) { log_.Info(line); });
  web_->SetAdapter(keeper_.IsOpen());
  web_->SetPairing(pairing_);
  for (size_t i = 0; i < motors_.size(); ++i) {
    const link::MotorAddress polled = motors_[i].config().Polled();
    const link::MotorState* state = keeper_.link().State(polled);
    // The link may still hold a state from before the port closed; it is not shown as current.
    if (!keeper_.IsOpen() || !state) {
      UpdatePage(i, nullptr);
      continue;
    }
    const link::MotorView view = link::ViewOf(polled, *state);
    UpdatePage(i, &view);
  }
  std::string error;
  if (web_->Start(error)) return true;
  web_.reset();
  *why = error;
  return false;
}

// Everything that can refuse the new config is tried before anything running is touched. Each
// return sends Ready again, to end the reloading state announced here.
void Daemon::Reload() {
  notifier_.Reloading();
  log_.Info(Cat("reloading ", config_.file));
  auto refuse = [this](const std::string& why) {
    log_.Error(Cat("reload refused; going on with the config as it was: ", why));
    status_ = StatusText();
    notifier_.Ready(status_);
  };
  BridgeConfig next;
  try {
    next = LoadBridgeConfig(config_.file);
  } catch (const ConfigError& e) {
    refuse(e.text);
    return;
  }
  // These three are fixed at start-up: the keeper is built on the port, the lock, socket and
  // record carry the ID, and the shared port is published under its name.
  for (const auto& [key, before, after] : {std::tuple<const char*, std::string, std::string>{
                                               "port", config_.serialPort, next.serialPort},
                                           {"bridge_id", config_.bridgeId, next.bridgeId},
                                           {"shared_port", config_.sharedPort, next.sharedPort}}) {
    if (before != after) {
      refuse(Cat(key, " changed from \"", before, "\" to \"", after,
                 "\", which takes a restart (systemctl restart)"));
      return;
    }
  }
  // The page and the broker client are both made from the motor list, so a change in it renews
  // both.
  const bool motorsChanged = next.motors != config_.motors || next.group != config_.group;
  const bool brokerChanged = motorsChanged || !SameBroker(config_, next);
  const bool pageChanged = motorsChanged || next.http != config_.http;
  if (brokerChanged && next.mqtt) {
    // The broker's client for the new config can be made (its TLS files read) before anything
    // of the running one is touched.
    try {
      // The probe gets an empty motor list and an inbox of its own, so nothing of it reaches the
      // running daemon, and it is gone at the end of the block.
      const std::vector<MotorStatus> none;
      Inbox scratch;
      mqtt::MqttFace probe(next, none, scratch, log_);
    } catch (const std::runtime_error& e) {
      refuse(Cat("broker: ", e.what()));
      return;
    }
  }

  // Waiting events are handled under the old config, because a page command names its motor by an
  // index into the old list.
  for (Event& e : inbox_.Take()) Handle(e);
  if (brokerChanged && mqtt_) {
    // Motors taken out leave no entity behind in Home Assistant, nor stale states.
    for (const MotorConfig& old : config_.motors)
      if (std::none_of(next.motors.begin(), next.motors.end(),
                       [&](const MotorConfig& m) { return m.name == old.name; }))
        mqtt_->Forget(old);
    // Comes after Forget(), which needs the client still running.
    mqtt_->Stop();
    mqtt_.reset();
    // What the old client handed over is its own business; a page's command is answered.
    for (Event& e : inbox_.Take())
      if (std::holds_alternative<PageCommand>(e)) Handle(e);
  }
  if (pageChanged && web_) {
    web_->Stop();
    web_.reset();
  }
  // Undone while motors_ still holds the old addresses; FollowForPage switches it on again in the
  // next turn if a page is followed.
  if (pageFollows_) {
    for (const MotorStatus& m : motors_) keeper_.link().Follow(m.config().Polled(), false);
    pageFollows_ = false;
  }

  // The old addresses are released only after the new motors are watched, so a motor in both
  // configs keeps its watch and its known state.
  std::vector<link::MotorAddress> before;
  for (const MotorStatus& m : motors_) before.push_back(m.config().Polled());
  config_ = std::move(next);
  motors_.clear();
  const int64_t now = NowMs();
  for (const MotorConfig& m : config_.motors) {
    motors_.emplace_back(m);
    keeper_.link().Watch(m.Polled());
    // A state the link already has is taken over at once, so a motor that stays does not look
    // unknown until its next reply.
    if (const link::MotorState* state = keeper_.link().State(m.Polled()); state && keeper_.IsOpen())
      motors_.back().Update(*state, now);
  }
  for (const link::MotorAddress polled : before) ReleaseIfUnwanted(polled);
  control_->SetMotors(config_.motors, config_.group);
  const gid_t group = AccessGroup(record_.device);
  control_->SetGroup(group);
  if (std::string why; shared_ && !shared_->SetGroup(group, &why)) log_.Warning(why);

  pageProblem_.clear();
  if (pageChanged && config_.http) {
    // A page that fails to start does not undo the reload; the reason is logged and shown in the
    // status text.
    if (std::string why; !StartPage(&why)) {
      pageProblem_ = why;
      log_.Error(Cat("page: ", why));
    }
  }
  if (brokerChanged && config_.mqtt) {
    MakeMqttFace();
    // Told before Start(), so the new client knows the state of the port when it first connects.
    mqtt_->AdapterChanged(keeper_.IsOpen());
    mqtt_->Start();
  }
  log_.Info(Cat("reloaded ", config_.file, ": ", std::to_string(motors_.size()), " motor(s)",
                brokerChanged && config_.mqtt ? ", the broker's client made anew" : "",
                pageChanged && web_ ? ", the page started anew" : ""));
  status_ = StatusText();
  notifier_.Ready(status_);
}

}  // namespace ravlo::bridge
