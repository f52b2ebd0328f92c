// The session on the line itself: the transmitter link on the port, opened here.
#include <algorithm>

#include "cli/output.h"
#include "cli/session.h"
#include "link/clock.h"
#include "link/line_keeper.h"

namespace ravlo::cli {
namespace {

using link::MotorAddress;
using link::NowMs;

// The line, open and set up, with the link on it. With reconnect (the verbs that run until
// stopped), the line keeper opens a port that fails mid-session again, with its growing wait;
// the motors stay watched.
class LineSession : public Session {
 public:
  LineSession(const std::string& port, bool reconnect)
      : reconnect_(reconnect), keeper_(port, {.reopen = reconnect}) {
    keeper_.onLog = [](const std::string& line) { Fail(line); };
    if (!keeper_.OpenNow(NowMs())) {
      Fail(keeper_.Failure());
      throw ExitRequest{kPortError};
    }
  }

  std::string Label() const override { return keeper_.Label(); }

  std::optional<link::MotorView> Status(MotorAddress motor) override {
    link().Watch(motor);
    if (!RunUntil([&] { return link::Answered(*link().State(motor)); }, std::nullopt))
      return std::nullopt;
    return link::ViewOf(motor, *link().State(motor));
  }
  void Watch(const std::vector<MotorAddress>& motors) override {
    for (const MotorAddress& m : motors) link().Watch(m);
  }
  void Command(MotorAddress motor, const link::MotorCommand& command) override {
    const auto [code, parameter] = command.Frame();
    link().Queue(motor, code, parameter);
  }
  void Queue(MotorAddress motor, const link::MotorCommand& command) override {
    Command(motor, command);
  }
  bool CommandsSent() override { return link().CommandsDone(); }

  bool Run(const std::function<void(const link::MotorView&)>& onState,
           const std::function<bool()>& done, std::optional<int64_t> deadlineMs) override {
    link().onUpdate = [&](MotorAddress motor, const link::MotorState& s) {
      if (link::Answered(s)) onState(link::ViewOf(motor, s));
    };
    const bool finished = RunUntil(done, deadlineMs);
    link().onUpdate = nullptr;
    return finished;
  }

 private:
  link::TransmitterLink& link() { return keeper_.link(); }

  // Runs the link until done() holds (true), deadlineMs passes or a stop signal comes
  // (false). Exits the program when the line fails for good.
  bool RunUntil(const std::function<bool()>& done, std::optional<int64_t> deadlineMs) {
    for (;;) {
      const int64_t now = NowMs();
      keeper_.Service(now);
      if (keeper_.GaveUp()) {
        // With reconnect the keeper has said why it stopped trying; without, it is said here.
        if (!reconnect_) Fail(keeper_.Failure());
        throw ExitRequest{kPortError};
      }
      if (keeper_.IsOpen() && done()) return true;
      if (StopRequested() || (deadlineMs && now >= *deadlineMs)) return false;
      int64_t wake = keeper_.NextWakeMs(now);
      if (deadlineMs) wake = std::min(wake, *deadlineMs);
      wake = std::min(wake, now + 200);  // a stop signal is noticed soon
      if (wake > now) link::SleepUntilMs(wake);
    }
  }

  bool reconnect_;
  link::LineKeeper keeper_;
};

}  // namespace

std::unique_ptr<Session> OpenLineSession(const std::string& port, bool reconnect) {
  return std::make_unique<LineSession>(port, reconnect);
}

}  // namespace ravlo::cli
