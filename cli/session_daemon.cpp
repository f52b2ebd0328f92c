// The session through the daemon that holds the port (its control socket): the same requests
// the link would carry out, asked of the daemon's link instead.
#include <algorithm>
#include <deque>

#include "cli/output.h"
#include "cli/session.h"
#include "client/wire.h"
#include "link/clock.h"

namespace ravlo::cli {
namespace {

using client::Reply;
using link::MotorAddress;
using link::NowMs;

class SocketSession : public Session {
 public:
  explicit SocketSession(std::unique_ptr<client::Connection> connection)
      : connection_(std::move(connection)) {}

  std::string Label() const override { return connection_->Label(); }

  std::optional<link::MotorView> Status(MotorAddress motor) override {
    const Reply answer = Ask(client::StatusRequest(motor));
    if (answer.kind != Reply::Kind::Status) {
      Fail(Label() + ": an answer without a state");
      throw ExitRequest{kPortError};
    }
    return answer.view;
  }
  void Watch(const std::vector<MotorAddress>& motors) override {
    Ask(client::StreamRequest(motors));
  }
  void Command(MotorAddress motor, const link::MotorCommand& command) override {
    Ask(client::CommandRequest(motor, command));
  }
  void Queue(MotorAddress motor, const link::MotorCommand& command) override {
    Tell(client::CommandRequest(motor, command));
  }
  // The daemon's answer says it has the command.
  bool CommandsSent() override { return true; }

  bool Run(const std::function<void(const link::MotorView&)>& onState,
           const std::function<bool()>& done, std::optional<int64_t> deadlineMs) override {
    for (;;) {
      while (!early_.empty()) {
        const Reply reply = std::move(early_.front());
        early_.pop_front();
        Take(reply, onState);
      }
      if (done()) return true;
      if (StopRequested() || (deadlineMs && NowMs() >= *deadlineMs)) return false;
      int wait = 100;
      if (deadlineMs) wait = int(std::clamp<int64_t>(*deadlineMs - NowMs(), 0, 100));
      if (const std::optional<Reply> reply = Next(wait)) Take(*reply, onState);
    }
  }

 private:
  static constexpr int64_t kAnswerLimitMs = 10000;

  // Sends the request and returns its answer; a refusal ends the program as the line would
  // end it (the port not open: exit 2), and so does a stop signal while it is awaited (exit 0).
  Reply Ask(const client::Request& request) {
    Tell(request);
    for (const int64_t end = NowMs() + kAnswerLimitMs; NowMs() < end;) {
      std::optional<Reply> reply = Next(200);
      if (!reply) {
        if (StopRequested()) throw ExitRequest{kDone};
        continue;
      }
      if (reply->kind == Reply::Kind::State || reply->kind == Reply::Kind::Adapter) {
        early_.push_back(std::move(*reply));
        continue;
      }
      if (reply->kind == Reply::Kind::Error) {
        Fail(Label() + ": " + reply->error.text);
        throw ExitRequest{reply->error.field == "port" ? kPortError : kUsage};
      }
      return *reply;
    }
    Fail(Label() + ": no answer in " + std::to_string(kAnswerLimitMs / 1000) + " s");
    throw ExitRequest{kPortError};
  }
  void Tell(const client::Request& request) {
    if (!connection_->Send(request)) throw DaemonGone{};
  }
  std::optional<Reply> Next(int timeoutMs) {
    bool closed = false;
    std::optional<Reply> reply = connection_->Next(timeoutMs, closed);
    if (closed) throw DaemonGone{};
    return reply;
  }
  void Take(const Reply& reply, const std::function<void(const link::MotorView&)>& onState) {
    if (reply.kind == Reply::Kind::State) {
      onState(reply.view);
    } else if (reply.kind == Reply::Kind::Adapter) {
      Fail(Label() + (reply.online
                          ? ": the transmitter's port is open again"
                          : ": the transmitter's port has closed; the daemon opens it again"));
    } else if (reply.kind == Reply::Kind::Error) {
      Fail(Label() + ": " + reply.error.text);
    }
  }

  std::unique_ptr<client::Connection> connection_;
  std::deque<Reply> early_;  // states that came before an answer
};

}  // namespace

std::unique_ptr<Session> DaemonSession(std::unique_ptr<client::Connection> connection) {
  return std::make_unique<SocketSession>(std::move(connection));
}

}  // namespace ravlo::cli
