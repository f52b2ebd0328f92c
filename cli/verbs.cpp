/*
 * Carries out the parsed verbs and turns each outcome into an exit code. RunStatus, RunCommand and
 * RunMonitor check their arguments before OnPort touches the port, then hand it a lambda that
 * works on whichever Session it opens. Inside, Watch or Command comes first, and Run then drives
 * the session, passing states back and asking whether to end. With reconnect, OnPort may call the
 * lambda again after losing a daemon, so what is set up outside it lasts across sessions. RunPorts
 * needs no session: it matches the port list against the daemon records.
 */
#include "cli/verbs.h"

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>

#ifndef _WIN32
#include "serial/port_table.h"
#endif
#include "cli/motor_text.h"
#include "cli/output.h"
#include "cli/session.h"
#include "cli/stdin_commands.h"
#include "client/daemon.h"
#include "link/clock.h"
#include "link/line_setup.h"
#include "link/motor_command.h"
#include "link/motor_view.h"

namespace ravlo::cli {
namespace {

using link::Describe;
using link::kMissesForNoReply;
using link::MotorAddress;
using link::MotorCommand;
using link::MotorView;
using link::NowMs;
using Json = nlohmann::ordered_json;

constexpr int64_t kSendLimitMs = 5000;  // a command is on the line within a few ticks

// Each channel is a motor of its own; all of them must report the position.
std::vector<MotorAddress> ChannelMotors(MotorAddress m) {
  std::vector<MotorAddress> motors;
  // Channel numbers start at 1 and mask bits at 0: channels 1 and 3 give masks 1 and 4, each with
  // the same id.
  for (int c : link::Channels(m.mask)) motors.push_back({m.id, uint16_t(1u << (c - 1))});
  return motors;
}

// Whether the motor has got where it was sent: it replies (kMissesForNoReply) and its latest
// reply puts it within 1 % of the target.
bool Arrived(const MotorView& v, int target) {
  // The position is optional even for a motor that replies, so it is tested before it is read.
  // Target 40 accepts 39 to 41.
  return v.replying && v.position && *v.position >= target - 1 && *v.position <= target + 1;
}

void ReportNotArrived(const MotorView& v, int target, double timeoutSeconds) {
  std::string last = "no reply";
  if (v.replying)
    last = v.position ? "last position " + Percent(*v.position) : "position not valid";
  Fail(Describe(v.address) + ": not at " + Percent(target) + " after " +
       CLI::detail::to_string(timeoutSeconds) + " s; " + last);
}

}  // namespace

MotorAddress Target::Address() const {
  const uint8_t receiver = ParseId(id);
  if (channels.empty()) {
    // Only the group, id 0, may go without channels; its address is then {0, 0}.
    if (receiver != 0) throw UsageError{"--channel is required (1 to 16, or a list such as 1,2)"};
    return {0, 0};
  }
  return {receiver, ParseChannels(channels)};
}

int RunPorts(bool json) {
  const auto ports = link::ListPorts();
  const std::vector<client::DaemonRecord> held = client::RunningDaemons();
  // "held by ravlo bridge hall (/run/ravlo/hall.sock)", "shared by ravlo bridge hall", or "".
  const auto note = [&](const auto& p, Json* daemon) -> std::string {
    // The first matching record wins, and within a record holding the port takes precedence over
    // sharing it.
    for (const client::DaemonRecord& h : held) {
      const bool holds = client::IsHeld(h, p.name, p.device);
      if (!holds && p.name != h.sharedPort) continue;
      if (daemon)
        *daemon = {
            {"bridge_id", h.bridgeId}, {"socket", h.socket}, {"role", holds ? "held" : "shared"}};
      return (holds ? "held by ravlo bridge " : "shared by ravlo bridge ") + h.bridgeId +
             (holds ? " (" + h.socket + ")" : "");
    }
    return "";
  };
  // Handled before the empty check, so without ports the output is still a JSON array, [].
  if (json) {
    Json list = Json::array();
    for (const auto& p : ports) {
      Json entry = {{"name", p.name}, {"device", p.device}};
      Json daemon;
      // A match always yields non-empty text, so the text doubles as the sign that daemon was
      // filled in.
      if (!note(p, &daemon).empty()) entry["daemon"] = daemon;
      list.push_back(entry);
    }
    std::printf("%s\n", list.dump().c_str());
    return kDone;
  }
  if (ports.empty()) {
    // Nothing on standard output (a script reads no lines), and a word on the terminal.
#ifdef _WIN32
    std::fprintf(stderr, "ravlo: no ports: the system reports no COM ports\n");
#else
    std::string folders;
    for (const std::string& dir : ravlo::PortTableDirectories())
      folders += (folders.empty() ? "" : ", ") + dir;
    std::fprintf(stderr,
                 "ravlo: no ports: no serial hardware, and no entries in the port table (%s)\n",
                 folders.c_str());
#endif
    return kDone;
  }
  for (const auto& p : ports) {
    const std::string by = note(p, nullptr);
    if (by.empty())
      std::printf("%-7s %s\n", p.name.c_str(), p.device.c_str());
    else
      std::printf("%-7s %-14s %s\n", p.name.c_str(), p.device.c_str(), by.c_str());
  }
  return kDone;
}

int RunStatus(const Target& t, bool json, bool watch, double forSeconds, bool reconnect) {
  const MotorAddress m = t.Address();
  if (m.id == 0) throw UsageError{"--id group: the group gives no status; name one receiver"};
  if (link::Channels(m.mask).size() != 1)
    throw UsageError{"--channel " + t.channels + ": status needs exactly one channel"};
  std::optional<int64_t> deadline;
  // Fixed before OnPort, so a reconnect does not extend the time: 2.5 gives 2500 ms from here.
  // Zero or less means no deadline.
  if (watch && forSeconds > 0) deadline = NowMs() + int64_t(forSeconds * 1000);
  return OnPort(t.port, t.direct, watch && reconnect, [&](Session& session) {
    // Made anew for each session, so after a reconnect the state is printed again even if
    // unchanged.
    Printer printer(json);
    if (!watch) {
      const std::optional<MotorView> v = session.Status(m);
      // No view means a stop signal came before the motor's first answer; that is not an error.
      if (!v) return kDone;
      if (!v->replying) {
        Fail(Describe(m) + ": no reply to " + std::to_string(kMissesForNoReply) +
             " status queries");
        return kNoReply;
      }
      printer.Print(*v, false);
      return kDone;
    }
    session.Watch({m});
    session.Run([&](const MotorView& v) { printer.Print(v, true); }, [] { return false; },
                deadline);
    return kDone;
  });
}

int RunCommand(const std::string& verb, const Target& t, const std::string& argument, bool wait,
               double timeoutSeconds, bool json) {
  const MotorAddress m = t.Address();
  const MotorCommand command = CommandOf(verb, argument);
  if (wait && m.id == 0) throw UsageError{"--wait needs one receiver; the group gives no status"};
  // Without reconnect the lambda runs at most once, so a lost daemon cannot make the command go
  // out twice.
  return OnPort(t.port, t.direct, false, [&](Session& session) {
    const std::vector<MotorAddress> motors = ChannelMotors(m);
    if (wait) session.Watch(motors);
    // One command carries the whole mask, while the watching above is per channel, since each
    // channel reports its own position.
    session.Command(m, command);
    if (!wait) {
      // Queued commands leave the line only while Run services it. Through the daemon CommandsSent
      // holds at once, so Run returns on its first pass.
      if (!session.Run([](const MotorView&) {}, [&] { return session.CommandsSent(); },
                       NowMs() + kSendLimitMs)) {
        Fail(session.Label() + ": the command could not be sent");
        return kPortError;
      }
      return kDone;
    }
    // The states as they come; a motor that has not answered yet has none.
    std::map<MotorAddress, MotorView> latest;
    const auto arrived = [&](MotorAddress motor) {
      const auto at = latest.find(motor);
      return at != latest.end() && Arrived(at->second, command.value);
    };
    const bool done = session.Run(
        [&](const MotorView& v) { latest.insert_or_assign(v.address, v); },
        [&] {
          // CommandsSent comes first so that a motor already near the target cannot end the wait
          // before the command has left the line.
          return session.CommandsSent() && std::all_of(motors.begin(), motors.end(), arrived);
        },
        NowMs() + int64_t(timeoutSeconds * 1000));
    Printer printer(json);
    for (const MotorAddress& motor : motors) {
      MotorView v;  // no reply yet
      v.address = motor;
      if (const auto at = latest.find(motor); at != latest.end()) v = at->second;
      // Judged per motor: with channel 1 there and channel 2 late, the first is printed, the
      // second goes to standard error, and the exit code is kNoReply.
      if (arrived(motor))
        printer.Print(v, false);
      else
        ReportNotArrived(v, command.value, timeoutSeconds);
    }
    return done ? kDone : kNoReply;
  });
}

int RunMonitor(const std::string& port, const std::vector<std::string>& motorTexts, bool json,
               double forSeconds, bool readStdin, bool reconnect, bool direct) {
  std::vector<MotorAddress> motors;
  for (const std::string& text : motorTexts) {
    const MotorAddress m = ParseMotor(text);
    if (m.id == 0 || link::Channels(m.mask).size() != 1)
      throw UsageError{"--motor " + text + ": a watched motor is one receiver and one channel"};
    motors.push_back(m);
  }
  // Outlives the sessions: lines read while the port is being looked for again wait here for the
  // next one. Created after the motors are checked, so a usage error starts no reader thread.
  std::optional<StdinCommands> commands;
  if (readStdin) commands.emplace();
  std::optional<int64_t> deadline;
  if (forSeconds > 0) deadline = NowMs() + int64_t(forSeconds * 1000);
  // Shared by all sessions, so a reconnect does not repeat a line that has not changed.
  Printer printer(json);
  return OnPort(port, direct, reconnect, [&](Session& session) {
    session.Watch(motors);
    session.Run([&](const MotorView& v) { printer.Print(v, true); },
                [&] {
                  // Run asks this on each pass, which makes it the place to send waiting commands
                  // from the session's own thread. The line session asks only while its port is
                  // open, so until then commands stay in the map. Returning false leaves the end
                  // to the deadline or a stop signal.
                  if (commands)
                    commands->Drain([&](MotorAddress motor, const MotorCommand& c) {
                      session.Queue(motor, c);
                    });
                  return false;
                },
                deadline);
    return kDone;
  });
}

}  // namespace ravlo::cli
