#include "bridge/run.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "bridge/config.h"
#include "bridge/daemon.h"
#include "bridge/log.h"

namespace ravlo::bridge {
namespace {

int gSignalWrite = -1;
// SIGHUP reads the config again; SIGTERM and SIGINT stop.
extern "C" void OnBridgeSignal(int signal) {
  const int saved = errno;
  const char byte = signal == SIGHUP ? Daemon::kReloadByte : 1;
  // write: the count, or -1; nothing to do about a full pipe, it is readable already.
  (void)!::write(gSignalWrite, &byte, 1);
  errno = saved;
}

}  // namespace

int RunBridge(const std::string& configFile, bool verbose) {
  const Log log(verbose);
  BridgeConfig config;
  try {
    config = LoadBridgeConfig(configFile);
  } catch (const ConfigError& e) {
    // The journal takes a leading <3> as the line's priority: an error.
    std::fprintf(stderr, "%sravlo: %s\n",
                 StderrIsJournal(std::getenv("JOURNAL_STREAM")) ? "<3>" : "", e.text.c_str());
    return kBridgeBadConfig;
  }

  int fds[2];
  // pipe2: 0, or -1 with errno.
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    log.Error("cannot create a pipe");
    return kBridgeSetupError;
  }
  gSignalWrite = fds[1];
  struct sigaction action {};
  action.sa_handler = OnBridgeSignal;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGHUP, &action, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  try {
    Daemon daemon(std::move(config), log, fds[0]);
    return daemon.Run();
  } catch (const std::runtime_error& e) {
    log.Error(e.what());
    return kBridgeSetupError;
  }
}

}  // namespace ravlo::bridge
