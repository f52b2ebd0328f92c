// ravlo-sim: the transmitter simulator as a program. Publishes its pseudo-terminal in the
// port table, prints "port COMn /dev/pts/N" as its first line, and runs in real time until
// Ctrl-C, SIGTERM or "quit" on stdin. With --listen it serves the line on a TCP port instead,
// prints "port tcp://HOST:PORT" and publishes that URL.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "protocol/version.h"
#include "serial/port_table.h"
#include "sim/console.h"
#include "sim/network_line.h"
#include "sim/options.h"
#include "sim/port_publication.h"
#include "sim/simulator.h"

namespace {

volatile std::sig_atomic_t gStopSignal = 0;

extern "C" void OnStopSignal(int signal) {
  gStopSignal = signal;
}

void InstallSignals() {
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: poll() returns at once with EINTR
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGHUP, &action, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
}

constexpr int kRedrawMs = 200;  // the live view a few times a second

class RealTime {
 public:
  int64_t ms() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_).count();
  }

 private:
  using Clock = std::chrono::steady_clock;
  Clock::time_point start_ = Clock::now();
};

std::string Stamp(int64_t ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%9.3f", double(ms) / 1000.0);
  return text;
}

// Single keys on a terminal: no line editing and no echo while the simulator runs.
class KeyMode {
 public:
  KeyMode() {
    if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &saved_) != 0) return;
    termios keys = saved_;
    keys.c_lflag &= tcflag_t(~(ICANON | ECHO));
    keys.c_cc[VMIN] = 1;
    keys.c_cc[VTIME] = 0;
    active_ = tcsetattr(STDIN_FILENO, TCSANOW, &keys) == 0;
  }
  ~KeyMode() {
    if (active_) tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
  }
  bool active() const { return active_; }

 private:
  termios saved_{};
  bool active_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  using namespace ravlo::sim;
  const Options options = ParseOptions(std::vector<std::string>(argv + 1, argv + argc));
  if (options.help) {
    std::fputs(HelpText().c_str(), stdout);
    return 0;
  }
  if (options.version) {
    std::fputs("ravlo-sim " RAVLO_VERSION "\n", stdout);
    return 0;
  }
  if (!options.error.empty()) {
    std::fprintf(stderr, "ravlo-sim: %s\n", options.error.c_str());
    if (options.showUsage) std::fputs("Try 'ravlo-sim --help'.\n", stderr);
    return 2;
  }
  InstallSignals();

  RealTime clock;
  std::unique_ptr<Simulator> simulator;
  try {
    simulator = std::make_unique<Simulator>(options.config, clock.ms());
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "ravlo-sim: cannot open a pseudo-terminal: %s\n", e.what());
    return 1;
  }
  std::unique_ptr<NetworkLine> network;
  if (!options.listen.empty()) {
    try {
      network = std::make_unique<NetworkLine>(*ParseListenAddress(options.listen));
    } catch (const std::system_error& e) {
      std::fprintf(stderr, "ravlo-sim: cannot listen on %s: %s\n", options.listen.c_str(),
                   e.what());
      return 1;
    }
  }
  // What the port table entry points at: the pseudo-terminal, or the URL of the TCP port.
  std::string publishedDevice = network ? network->url() : simulator->slavePath();
  PortPublication publication;
  if (!publication.publish(publishedDevice, options.config.portName)) {
    std::fprintf(stderr, "ravlo-sim: cannot publish %s in the port table %s%s\n",
                 publishedDevice.c_str(), ravlo::PortTableDirectory().c_str(),
                 options.config.portName.empty() ? "" : " (is that name taken?)");
    return 1;
  }
  if (network)
    std::printf("port %s\n", network->url().c_str());
  else
    std::printf("port %s %s\n", publication.name().c_str(), simulator->slavePath().c_str());
  std::fflush(stdout);

  const bool live = options.view == ViewMode::Auto && isatty(STDOUT_FILENO);
  const bool plain =
      options.view == ViewMode::Plain || (options.view == ViewMode::Auto && !isatty(STDOUT_FILENO));
  // The log: every line, also each line of a reply of several, after a time stamp.
  auto say = [&](const std::string& text) {
    if (!plain) return;
    const std::string stamp = Stamp(clock.ms());
    for (size_t at = 0; at < text.size();) {
      const size_t end = std::min(text.find('\n', at), text.size());
      std::printf("%s  %s\n", stamp.c_str(), text.substr(at, end - at).c_str());
      at = end + 1;
    }
    std::fflush(stdout);
  };
  // The live view's status line: the reply to the latest command or the latest change.
  std::string status;
  simulator->onEvent = say;
  if (network) {
    network->onEvent = [&](const std::string& line) {
      status = line;
      say(line);
    };
    say("published as " + publication.name());
  }
  simulator->onChange = [&](const std::string& line) { status = line; };
  simulator->onReplug = [&](const std::string&, const std::string& newPath) {
    if (network) return;  // the URL stays; the TCP port serves the new pty
    if (!publication.move(newPath)) {
      say("could not move the port table entry to " + newPath);
      status = "could not move the port table entry to " + newPath;
      return;
    }
    publishedDevice = newPath;
    // The same machine-readable line as at the start; the live view redraws its own.
    if (!live) {
      std::printf("port %s %s\n", publication.name().c_str(), newPath.c_str());
      std::fflush(stdout);
    }
  };

  KeyMode keyMode;
  bool stdinOpen = true;
  std::string pendingLine;
  int selected = 0;
  bool quit = false;
  // The live view starts at the port line, already on the screen, so that the view's top
  // line follows a replug.
  int drawnLines = 1;
  std::string lastView;
  int64_t lastDraw = -kRedrawMs;

  while (!quit && !gStopSignal) {
    int timeout = 1000;
    if (auto due = simulator->nextDueMs())
      timeout = int(std::clamp<int64_t>(*due - clock.ms(), 0, 1000));
    if (live) timeout = std::min(timeout, kRedrawMs);
    std::vector<pollfd> fds;
    int stdinIndex = -1;
    if (simulator->plugged()) fds.push_back({simulator->masterFd(), POLLIN, 0});
    if (stdinOpen) {
      stdinIndex = int(fds.size());
      fds.push_back({STDIN_FILENO, POLLIN, 0});
    }
    if (network) network->addPollFds(fds);
    // poll: ready count, 0 on timeout, -1 with errno (EINTR when a stop signal came).
    const int ready = ::poll(fds.data(), nfds_t(fds.size()), timeout);
    simulator->pump(clock.ms());
    if (network) {
      network->service(simulator->slavePath());
      simulator->pump(clock.ms());  // frames just passed on are answered at once
    }

    if (ready > 0 && stdinIndex >= 0 && (fds[stdinIndex].revents & (POLLIN | POLLHUP))) {
      char buffer[256];
      // read: the byte count, 0 at end of file, -1 with errno.
      const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
      if (got <= 0) stdinOpen = false;
      for (ssize_t i = 0; i < got && !quit; ++i) {
        std::string command;
        if (keyMode.active()) {
          command = KeyCommand(buffer[i], selected);
        } else if (buffer[i] == '\n') {
          command.swap(pendingLine);
        } else if (pendingLine.size() < 256) {
          pendingLine += buffer[i];
        }
        if (command.empty()) continue;
        const CommandResult result = RunCommand(*simulator, command, selected);
        quit = result.quit;
        if (!result.reply.empty()) {
          status = result.reply;
          say(result.reply);
        }
      }
      std::fflush(stdout);
    }

    if (live && clock.ms() - lastDraw >= kRedrawMs) {
      lastDraw = clock.ms();
      std::string view = "port " + publication.name() + " " + publishedDevice + "\n" +
                         "keys: d c s l n m faults, 0 clear, u unplug, r replug, 1-9 p, " +
                         "h help, q quit\n" + RenderView(*simulator, selected) + "> " + status;
      if (view.back() != '\n') view += '\n';
      if (view == lastView) continue;  // nothing changed: no redraw
      lastView = view;
      std::string out;
      if (drawnLines > 0) out = "\x1b[" + std::to_string(drawnLines) + "F";  // back to the top
      out += "\x1b[J" + view;
      drawnLines = int(std::count(view.begin(), view.end(), '\n'));
      std::fputs(out.c_str(), stdout);
      std::fflush(stdout);
    }
  }

  publication.withdraw();
  if (gStopSignal && plain) say("stopped by signal " + std::to_string(int(gStopSignal)));
  return 0;
}
