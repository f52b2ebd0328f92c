#include "cli/session.h"

#include <algorithm>
#include <atomic>
#include <csignal>

#include "cli/output.h"
#include "link/clock.h"
#include "link/retry_policy.h"

namespace ravlo::cli {
namespace {

// A daemon that went away is waited for as every service is: the first wait, then the port is
// looked at again (a daemon back, another one, or the line free).
constexpr int64_t kDaemonGoneWaitMs = link::kServiceRetry.FirstMs();

std::atomic<int> gStopSignal{0};
extern "C" void OnStopSignal(int signal) {
  gStopSignal = signal;
}

// The daemon that holds the port, unless direct; a socket the user may not use ends the
// program with exit code 2.
std::unique_ptr<client::Connection> Route(const std::string& port, bool direct) {
  if (direct) return nullptr;
  client::DaemonRoute route = client::FindDaemon(port);
  if (!route.refusal.empty()) {
    Fail(route.refusal);
    throw ExitRequest{kPortError};
  }
  return std::move(route.connection);
}

}  // namespace

void CatchStopSignals() {
  std::signal(SIGINT, OnStopSignal);
  std::signal(SIGTERM, OnStopSignal);
}

bool StopRequested() {
  return gStopSignal != 0;
}

int OnPort(const std::string& port, bool direct, bool reconnect,
           const std::function<int(Session&)>& verb) {
  for (;;) {
    std::unique_ptr<client::Connection> connection = Route(port, direct);
    if (!connection) return verb(*OpenLineSession(port, reconnect));
    const std::string label = connection->Label();
    try {
      return verb(*DaemonSession(std::move(connection)));
    } catch (const DaemonGone&) {
      if (!reconnect) {
        Fail(label + ": the daemon has gone");
        return kPortError;
      }
      Fail(label + ": the daemon has gone; looking at the port again in " +
           std::to_string(kDaemonGoneWaitMs / 1000) + " s");
    }
    for (const int64_t end = link::NowMs() + kDaemonGoneWaitMs;
         link::NowMs() < end && !StopRequested();)
      link::SleepUntilMs(std::min(end, link::NowMs() + 100));
    if (StopRequested()) return kDone;
  }
}

}  // namespace ravlo::cli
