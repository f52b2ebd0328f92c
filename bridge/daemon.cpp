#include "bridge/daemon.h"

#include <poll.h>

#include <algorithm>
#include <chrono>

#include "bridge/mqtt/face.h"
#include "bridge/run.h"
#include "bridge/web/server.h"
#include "link/clock.h"
#include "serial/host_port.h"

namespace ravlo::bridge {
namespace {

using link::NowMs;

constexpr int64_t kReplyWatchMs = 5;    // while a reply is awaited, look at the line this often
constexpr int64_t kAwaitWindowMs = 20;  // the link asks for a wake this soon while it awaits one
constexpr auto kPageAnswerWait = std::chrono::seconds(2);  // a page's command waits this long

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
  keeper_.onLog = [this](const std::string& line) { log_.Info(line); };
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
  std::string served;
  if (web_) {
    std::string error;
    if (!web_->Start(error)) {
      log_.Info(Cat("page: ", error));
      return kBridgeSetupError;
    }
    served = Cat(", page http://", JoinHostPort(config_.http->host, web_->port()), "/");
  }
  const std::string broker = mqtt_ ? Cat(", broker ", mqtt_->Url()) : "";
  log_.Info(Cat("bridge ", config_.bridgeId, broker, served, ", port ", config_.serialPort, ", ",
                std::to_string(motors_.size()), " motor(s)"));
  if (mqtt_) mqtt_->Start();
  int code = kBridgeStopped;
  for (;;) {
    const int64_t now = NowMs();
    for (Event& e : inbox_.Take()) Handle(e);
    keeper_.Service(now);
    if (keeper_.GaveUp()) {
      code = kBridgePortError;
      break;
    }
    int64_t wake = std::min(now + 10000, keeper_.NextWakeMs(now));
    if (keeper_.IsOpen() && wake - now <= kAwaitWindowMs)
      wake = std::min(wake, now + kReplyWatchMs);
    pollfd fds[2] = {{stopFd_, POLLIN, 0}, {inbox_.fd(), POLLIN, 0}};
    // poll: the count of ready descriptors, 0 on time-out, -1 with errno (EINTR: a signal).
    ::poll(fds, 2, int(std::max<int64_t>(0, wake - NowMs())));
    if (fds[0].revents & POLLIN) break;
  }
  log_.Info("stopping");
  // Commands handed over after this are refused at once by the closed inbox.
  for (Event& e : inbox_.Close())
    if (auto* page = std::get_if<PageCommand>(&e))
      if (page->handover->Claim()) page->handover->Answer("the daemon is stopping");
  if (web_) web_->Stop();
  if (mqtt_) mqtt_->Stop();
  return code;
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
  if (!keeper_.IsOpen()) return std::string("the transmitter's port is not open");
  MotorStatus& m = motors_[index];
  log_.Info(Cat(m.config().name, ": ", command.Text(), " from ", from));
  m.Commanded(command, NowMs());
  const auto [code, parameter] = command.Frame(m.config().invert);
  keeper_.link().Queue(m.config().Commanded(), code, parameter);
  return std::nullopt;
}

void Daemon::OpenChanged(bool open) {
  if (open) log_.Info(keeper_.Label() + ": open");
  if (mqtt_) mqtt_->AdapterChanged(open);
  if (!web_) return;
  web_->SetAdapter(open);
  if (!open)
    for (size_t i = 0; i < motors_.size(); ++i) UpdatePage(i, nullptr);
}

void Daemon::OnUpdate(link::MotorAddress polled, const link::MotorState& state) {
  const int64_t now = NowMs();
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
