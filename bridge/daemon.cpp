#include "bridge/daemon.h"

#include <poll.h>

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "bridge/control/face.h"
#include "bridge/control/shared_port.h"
#include "bridge/mqtt/face.h"
#include "bridge/notify.h"
#include "bridge/run.h"
#include "bridge/web/server.h"
#include "link/clock.h"
#include "serial/host_port.h"

namespace ravlo::bridge {
namespace {

// The command an inverted motor hears in a frame: the frame's open runs it to its 0 % end,
// which is its closed one.
link::MotorCommand AsHeard(link::MotorCommand c, bool invert) {
  if (invert && c.action == link::Action::Open)
    c.action = link::Action::Close;
  else if (invert && c.action == link::Action::Close)
    c.action = link::Action::Open;
  return c;
}

using link::NowMs;

constexpr int64_t kReplyWatchMs = 5;    // while a reply is awaited, look at the line this often
constexpr int64_t kAwaitWindowMs = 20;  // the link asks for a wake this soon while it awaits one
constexpr auto kPageAnswerWait = std::chrono::seconds(2);  // a page's command waits this long
constexpr int64_t kSharedInterestMs = 5000;  // a motor the shared port asked about stays polled
constexpr int64_t kSharedFreshMs = 450;  // a motor the shared port asks about is polled so often

// The group of the device a port stands for; -1 (the daemon's own) for a network port or an
// unknown device.
gid_t DeviceGroup(const std::string& device) {
  struct stat st {};
  if (device.empty() || device.rfind("tcp://", 0) == 0 || ::stat(device.c_str(), &st) != 0)
    return gid_t(-1);
  return st.st_gid;
}

link::LineKeeper::Options KeeperOptions() {
  link::LineKeeper::Options o;
  o.reopen = true;
  o.openInBackground = true;  // a network port's connect must not hold the loop
  return o;
}

}  // namespace

Daemon::Daemon(BridgeConfig config, const Log& log, int stopFd)
    : config_(std::move(config)),
      log_(log),
      stopFd_(stopFd),
      keeper_(config_.serialPort, KeeperOptions()) {
  for (const MotorConfig& m : config_.motors) {
    motors_.emplace_back(m);
    keeper_.link().Watch(m.Polled());
  }
  keeper_.link().onUpdate = [this](link::MotorAddress polled, const link::MotorState& s) {
    OnUpdate(polled, s);
  };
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

  if (config_.http) {
    web_ = std::make_unique<web::WebServer>(
        *config_.http, config_.motors,
        [this](const web::WebCommand& c) { return SubmitFromPage(c.motor, c.command); },
        [this](const std::string& line) { log_.Info(line); });
    for (size_t i = 0; i < motors_.size(); ++i) UpdatePage(i, nullptr);
  }
  if (config_.mqtt) {
    mqtt_ = std::make_unique<mqtt::MqttFace>(config_, motors_, inbox_, log_);
    mqtt_->onCommand = [this](size_t motor, const link::MotorCommand& c, const std::string& from) {
      return Queue(motor, c, from);
    };
  }
}

Daemon::~Daemon() = default;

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
  ServiceNotifier notifier;
  bool ready = false;
  for (;;) {
    const int64_t now = NowMs();
    for (Event& e : inbox_.Take()) Handle(e);
    keeper_.Service(now);
    if (keeper_.GaveUp()) {
      code = kBridgePortError;
      break;
    }
    // Ready once the port has been tried (open, or a fault that waiting may mend).
    if (!ready && (keeper_.IsOpen() || !keeper_.Failure().empty())) {
      ready = true;
      notifier.Ready(keeper_.IsOpen() ? Cat(keeper_.Label(), ": open")
                                      : Cat(keeper_.Failure(), "; trying again"));
    }
    notifier.Service(now);
    int64_t wake = std::min({now + 10000, keeper_.NextWakeMs(now), notifier.NextWakeMs()});
    if (keeper_.IsOpen() && wake - now <= kAwaitWindowMs)
      wake = std::min(wake, now + kReplyWatchMs);
    if (!sharedAsked_.empty()) wake = std::min(wake, now + 1000);
    std::vector<pollfd>& fds = pollFds_;
    fds.assign({{stopFd_, POLLIN, 0}, {inbox_.fd(), POLLIN, 0}});
    if (shared_) fds.push_back({shared_->fd(), POLLIN, 0});
    control_->AddPollFds(fds);
    // poll: the count of ready descriptors, 0 on time-out, -1 with errno (EINTR: a signal).
    ::poll(fds.data(), nfds_t(fds.size()), int(std::max<int64_t>(0, wake - NowMs())));
    if (fds[0].revents & POLLIN) break;
    if (shared_) shared_->Service(NowMs());
    control_->Service();
    ExpireSharedInterest(NowMs());
    FollowForPage();
  }
  notifier.Stopping();
  log_.Info("stopping");
  // Commands handed over after this are refused at once by the closed inbox.
  for (Event& e : inbox_.Close())
    if (auto* page = std::get_if<PageCommand>(&e))
      if (page->handover->Claim()) page->handover->Answer("the daemon is stopping");
  if (web_) web_->Stop();
  if (mqtt_) mqtt_->Stop();
  shared_.reset();
  control_.reset();
  return code;
}

bool Daemon::SetUpLocalFaces(std::string* why) {
  const std::string folder = control::DaemonRuntimeDirectory();
  if (!lock_.Take(folder, config_.bridgeId, why)) return false;
  for (const control::DaemonRecord& other : control::RunningDaemons()) {
    if (other.folder == folder && other.bridgeId == config_.bridgeId) continue;  // our own, stale
    if (control::Holds(other, config_.serialPort)) {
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
  hooks.log = [this](const std::string& line) { log_.Warning(line); };
  hooks.logVerbose = [this](const std::string& line) { log_.Detail(line); };
  control_ = std::make_unique<control::ControlFace>(config_.motors, std::move(hooks));
  record_.bridgeId = config_.bridgeId;
  record_.port = config_.serialPort;
  record_.pid = long(::getpid());
  record_.socket = Cat(folder, "/", config_.bridgeId, ".sock");
  record_.sharedPort = config_.sharedPort;
  const control::PortIdentity device = control::IdentifyPort(config_.serialPort);
  record_.device = device.device;
  record_.rdev = device.rdev;
  if (!control_->Listen(record_.socket, DeviceGroup(device.device), why)) return false;
  if (!config_.sharedPort.empty()) {
    control::SharedPort::Hooks shared;
    shared.command = [this](link::MotorAddress m, uint8_t code, uint8_t parameter) {
      const std::optional<link::MotorCommand> c = link::CommandOfFrame(code, parameter);
      const std::string from = Cat("the shared port ", config_.sharedPort);
      if (!c) {
        log_.Warning(Cat(from, ": a frame with command ", std::to_string(code), " and parameter ",
                         std::to_string(parameter), " is not a command; dropped"));
        return;
      }
      if (const Answer refused = QueueAddress(m, *c, from))
        log_.Warning(Cat(from, ": ", link::AddressText(m), " ", c->Text(), " dropped: ", *refused));
    };
    shared.query = [this](link::MotorAddress m) { return SharedQuery(m); };
    shared.log = [this](const std::string& line) { log_.Warning(line); };
    shared_ = std::make_unique<control::SharedPort>(config_.sharedPort, std::move(shared));
    if (!shared_->Open(why, DeviceGroup(device.device))) return false;
  }
  PublishRecord();
  return true;
}

void Daemon::PublishRecord() {
  std::string why;
  if (!lock_.Publish(record_, &why)) log_.Warning(why);
}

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

Answer Daemon::SubmitFromPage(size_t motor, const link::MotorCommand& command) {
  auto handover = std::make_shared<Handover>();
  if (!inbox_.Push(PageCommand{motor, command, handover})) return "the daemon is stopping";
  return handover->Wait(kPageAnswerWait, "the daemon is busy");
}

Answer Daemon::Queue(size_t index, const link::MotorCommand& command, const std::string& from) {
  if (index == kGroupMotor) return QueueAddress({0, 0}, command, from);
  if (!keeper_.IsOpen()) return std::string("the transmitter's port is not open");
  MotorStatus& m = motors_[index];
  log_.Info(Cat(m.config().name, ": ", command.Text(), " from ", from));
  m.Commanded(command, NowMs());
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
    if (address.id != 0 && (address.id != own.id || !(address.mask & own.mask))) continue;
    m.Commanded(AsHeard(command, m.config().invert), NowMs());
  }
  const auto [code, parameter] = command.Frame();
  keeper_.link().Queue(address, code, parameter);
  return std::nullopt;
}

Answer Daemon::QueueTarget(const control::Target& target, const link::MotorCommand& command,
                           const std::string& from) {
  if (target.configured) return Queue(*target.configured, command, from);
  return QueueAddress(target.address, command, from);
}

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

void Daemon::ReleaseIfUnwanted(link::MotorAddress motor) {
  if (interest_.count(motor) || sharedAsked_.count(motor)) return;
  for (const MotorStatus& m : motors_)
    if (m.config().Polled() == motor) return;
  keeper_.link().Unwatch(motor);
}

std::optional<DecodedReply> Daemon::SharedQuery(link::MotorAddress asked) {
  if (asked.id == 0 || asked.mask == 0) return std::nullopt;
  // A receiver answers for one channel: the lowest of the query's.
  const link::MotorAddress motor{asked.id, uint16_t(asked.mask & -asked.mask)};
  const int64_t now = NowMs();
  link::TransmitterLink& link = keeper_.link();
  link.Watch(motor);
  if (sharedAsked_.insert_or_assign(motor, now).second) link.Follow(motor, true);
  const link::MotorState* s = link.State(motor);
  if (s->lastQueryMs < 0 || now - s->lastQueryMs > kSharedFreshMs) link.Prioritize(motor);
  if (!keeper_.IsOpen() || !link::ViewOf(motor, *s).replying) return std::nullopt;
  return s->last;
}

void Daemon::ExpireSharedInterest(int64_t nowMs) {
  for (auto at = sharedAsked_.begin(); at != sharedAsked_.end();) {
    if (nowMs - at->second < kSharedInterestMs) {
      ++at;
      continue;
    }
    const link::MotorAddress motor = at->first;
    at = sharedAsked_.erase(at);
    keeper_.link().Follow(motor, false);
    ReleaseIfUnwanted(motor);
  }
}

void Daemon::FollowForPage() {
  const bool follows = web_ && web_->Followed();
  if (follows == pageFollows_) return;
  pageFollows_ = follows;
  for (const MotorStatus& m : motors_) keeper_.link().Follow(m.config().Polled(), follows);
}

void Daemon::OpenChanged(bool open) {
  if (open) log_.Info(keeper_.Label() + ": open");
  if (open && control_) {
    // The name may lead to another device than at the start (an adapter plugged in anew).
    const control::PortIdentity device = control::IdentifyPort(config_.serialPort);
    if (device.device != record_.device || device.rdev != record_.rdev) {
      record_.device = device.device;
      record_.rdev = device.rdev;
      PublishRecord();
    }
    control_->SetGroup(DeviceGroup(device.device));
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
      if (m.config().Commanded() != u.motor) continue;
      what = m.config().name;
      if (c) c = AsHeard(*c, m.config().invert);
      break;
    }
    log_.Warning(Cat(what, ": ", c ? c->Text() : "a command",
                     u.sentOnce ? " went out once only: the port closed before its second copy"
                                : " dropped: the port closed before it was sent"));
  }
}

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

void Daemon::UpdatePage(size_t motor, const link::MotorView* view) {
  if (!web_) return;
  const MotorStatus& m = motors_[motor];
  web_->SetMotor(motor, web::MotorJson(m.config(), view, m.state()));
}

}  // namespace ravlo::bridge
