#include "cli/session.h"

#include <algorithm>
#include <atomic>
#include <csignal>

#include "cli/output.h"
#include "link/clock.h"

namespace ravlo::cli {
namespace {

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
      Fail(label + ": the daemon has gone; looking at the port again in 1 s");
    }
    for (const int64_t end = link::NowMs() + 1000; link::NowMs() < end && !StopRequested();)
      link::SleepUntilMs(std::min(end, link::NowMs() + 100));
    if (StopRequested()) return kDone;
  }
}

}  // namespace ravlo::cli
