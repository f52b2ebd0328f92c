// ravlo: drives and watches the motors from a shell, speaking the panel's line protocol
// through the headless transmitter link. Exit codes: 0 done, 1 usage, 2 port error,
// 3 no reply (or the motor did not get where it was sent in time).
#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/extra_verbs.h"
#ifndef _WIN32
#include "serial/port_table.h"
#endif
#include "cli/motor_text.h"
#include "cli/stdin_lines.h"
#include "link/clock.h"
#include "link/line_keeper.h"
#include "link/line_setup.h"
#include "link/motor_command.h"
#include "link/motor_view.h"
#include "link/motor_view_json.h"
#include "link/transmitter_link.h"
#include "protocol/version.h"

namespace {

using ravlo::link::Describe;
using ravlo::link::MotorAddress;
using ravlo::link::MotorCommand;
using ravlo::link::MotorState;
using ravlo::link::MotorView;
using ravlo::link::NowMs;
using ravlo::link::SleepUntilMs;
using ravlo::link::TransmitterLink;
using Json = nlohmann::ordered_json;

// Joined by the preprocessor's neighbour, the compiler's literal concatenation, so RAVLO_VERSION
// must be a string literal.
constexpr const char* kVersion = "ravlo " RAVLO_VERSION;
constexpr int kDone = 0;
constexpr int kUsage = 1;
constexpr int kPortError = 2;
constexpr int kNoReply = 3;
using ravlo::link::kMissesForNoReply;
constexpr int64_t kSendLimitMs = 5000;  // a command is on the line within a few ticks

constexpr const char* kExitCodes =
    "Exit codes: 0 done, 1 usage error, 2 port error (missing, busy, not a terminal, gone),\n"
    "3 no reply from the motor (or it did not reach the position in time).";

constexpr const char* kDirectHelp =
    "open the port here even when a ravlo bridge holds it (which then fails: busy); without it, "
    "a port a daemon holds is reached through its control socket";

// Zero until a stop signal comes, then its number; nothing sets it back. The waiting loops poll
// it, so each must sleep in short slices to end soon after the signal.
std::atomic<int> gStopSignal{0};
// Does nothing but store to the atomic: printing, locking or allocating is not allowed in a signal
// handler.
extern "C" void OnStopSignal(int signal) {
  gStopSignal = signal;
}

using ravlo::cli::CommandOf;
using ravlo::cli::ParseChannels;
using ravlo::cli::ParseId;
using ravlo::cli::ParseMotor;
using ravlo::cli::UsageError;

// Thrown once the failure has been printed: ends the program with the code.
struct ExitRequest {
  // Becomes the exit code in main. Because it is thrown, the stack unwinds and open lines and
  // sockets are closed by their destructors on the way.
  int code;
};

// Goes to standard error, so that standard output carries only results a script can read.
void Fail(const std::string& text) {
  std::fprintf(stderr, "ravlo: %s\n", text.c_str());
}

std::string Percent(int p) {
  return std::to_string(p) + " %";
}

// Builds for instance "...: 40 %, limit points 1 3, moving" from position 40, limit points {1, 3}
// and moving set. A motor that does not reply gets "no reply" alone, since its other fields say
// nothing current.
std::string StateText(const MotorView& v) {
  std::string text = Describe(v.address) + ": ";
  if (!v.replying) return text + "no reply";
  text += v.position ? Percent(*v.position) : "position not valid";
  text += ", limit points ";
  std::string points;
  for (int n : v.limitPoints) points += (points.empty() ? "" : " ") + std::to_string(n);
  text += points.empty() ? "none" : points;
  text += v.moving ? ", moving" : ", standing";
  return text;
}

// The line, open and set up, with the link on it; exits the program on a port error, at once
// when the first open fails. With reconnect (the verbs that run until stopped), the line keeper
// opens a port that fails mid-session again, with its growing wait; the motors stay watched.
class Session {
 public:
  explicit Session(const std::string& port, bool reconnect = false)
      : reconnect_(reconnect), keeper_(port, {.reopen = reconnect}) {
    // Set before OpenNow so that anything the keeper logs during the first open is printed as
    // well.
    keeper_.onLog = [](const std::string& line) { Fail(line); };
    // The first open must succeed even with reconnect on: a wrong port name ends the program at
    // once instead of being tried for ever.
    if (!keeper_.OpenNow(NowMs())) {
      Fail(keeper_.Failure());
      throw ExitRequest{kPortError};
    }
  }
  TransmitterLink& link() { return keeper_.link(); }

  // Runs the link until done() holds (true), deadlineMs passes or a stop signal comes
  // (false). Exits the program when the line fails for good.
  template <typename Done>
  bool RunUntil(Done done, std::optional<int64_t> deadlineMs) {
    for (;;) {
      const int64_t now = NowMs();
      // Service does the link's work for this moment, so it comes before the tests below, which
      // then see the newest state.
      keeper_.Service(now);
      if (keeper_.GaveUp()) {
        // With reconnect the keeper has said why it stopped trying; without, it is said here.
        if (!reconnect_) Fail(keeper_.Failure());
        throw ExitRequest{kPortError};
      }
      // done() is asked only while the port is open, so a callback that queues commands leaves
      // them waiting during an outage. It comes before the deadline test, so a condition met in
      // the last round still counts as success.
      if (keeper_.IsOpen() && done()) return true;
      if (gStopSignal || (deadlineMs && now >= *deadlineMs)) return false;
      // Sleeps until the earliest of the keeper's next work, the deadline and 200 ms from now. At
      // now = 1000 with the next work at 1450 and a deadline of 1150, it wakes at 1150; without a
      // deadline, at 1200.
      int64_t wake = keeper_.NextWakeMs(now);
      if (deadlineMs) wake = std::min(wake, *deadlineMs);
      wake = std::min(wake, now + 200);  // a stop signal is noticed soon
      if (wake > now) SleepUntilMs(wake);
    }
  }

  void SendAll() {
    // A queued command leaves only while the link is being run, so a verb that does not wait must
    // still come through here before the session is destroyed. A stop signal during the wait ends
    // in the same failure as the time limit.
    if (!RunUntil([&] { return link().CommandsDone(); }, NowMs() + kSendLimitMs)) {
      Fail(keeper_.Label() + ": the command could not be sent");
      throw ExitRequest{kPortError};
    }
  }

 private:
  bool reconnect_;
  ravlo::link::LineKeeper keeper_;
};

// Thrown when the daemon closes the connection under a verb.
struct DaemonGone {};

// A verb's way to the motors through the daemon that holds its port (its control socket): the
// same requests the link would carry out, asked of the daemon's link instead.
class DaemonSession {
 public:
  // Takes over the connection, which closes with the session. Callers that want the label after a
  // failure must copy it before the move.
  explicit DaemonSession(std::unique_ptr<ravlo::cli::DaemonLine> line) : line_(std::move(line)) {}
  const std::string& Label() const { return line_->Label(); }

  // Sends the request and returns its answer; a refusal ends the program as the direct path
  // would end it (the port not open: exit 2).
  Json Ask(const Json& request) {
    Tell(request);
    // Waits in steps of 200 ms, up to 10 s in all. A step without a usable line is the moment at
    // which a stop signal is noticed, and it then ends the program with code 0.
    for (const int64_t end = NowMs() + kAnswerLimitMs; NowMs() < end;) {
      std::optional<Json> line = NextLine(200);
      if (!line) {
        if (gStopSignal) throw ExitRequest{kDone};
        continue;
      }
      // A daemon that is streaming may send states and adapter news between the request and its
      // answer. They are kept in order for Follow; taken as the answer they would mislead the
      // caller, and thrown away they would lose a change.
      if (line->contains("state") || line->contains("adapter")) {
        early_.push_back(std::move(*line));
        continue;
      }
      if (line->contains("error")) {
        Fail(Label() + ": " + line->value("error", std::string()));
        // The field name decides the exit code: "port" gives 2, as a failed open would, and
        // anything else 1, as a bad argument would.
        throw ExitRequest{line->value("field", std::string()) == "port" ? kPortError : kUsage};
      }
      return *line;
    }
    Fail(Label() + ": no answer in " + std::to_string(kAnswerLimitMs / 1000) + " s");
    throw ExitRequest{kPortError};
  }
  // Sends without waiting for an answer. What the daemon replies is read later by Follow, which
  // prints an error and goes on, whereas Ask ends the program on one.
  void Tell(const Json& request) {
    if (!line_->Send(request.dump())) throw DaemonGone{};
  }

  // Hands every state the daemon sends to onState until done() holds (true), deadlineMs passes
  // or a stop signal comes (false).
  template <typename OnState, typename Done>
  bool Follow(OnState onState, Done done, std::optional<int64_t> deadlineMs) {
    for (;;) {
      // States set aside by Ask come first, so they are handled in the order of arrival and done()
      // can already hold before anything new is read.
      while (!early_.empty()) {
        Json line = std::move(early_.front());
        early_.erase(early_.begin());
        Take(line, onState);
      }
      if (done()) return true;
      if (gStopSignal || (deadlineMs && NowMs() >= *deadlineMs)) return false;
      // At most 100 ms pass without a call of done(), which the monitor verb also uses to send its
      // waiting commands. With 40 ms left to the deadline the wait is 40; once it has passed, 0.
      int wait = 100;
      if (deadlineMs) wait = int(std::clamp<int64_t>(*deadlineMs - NowMs(), 0, 100));
      if (std::optional<Json> line = NextLine(wait)) Take(*line, onState);
    }
  }

 private:
  static constexpr int64_t kAnswerLimitMs = 10000;

  std::optional<Json> NextLine(int timeoutMs) {
    bool closed = false;
    std::optional<std::string> text = line_->Next(timeoutMs, closed);
    // A closed connection becomes an exception here, so the callers of NextLine need to tell only
    // a line from no line.
    if (closed) throw DaemonGone{};
    if (!text) return std::nullopt;
    // The last argument turns parse exceptions off, and bad text gives a discarded value. Such
    // text, and JSON that is not an object, counts as no line, because the key lookups with
    // value() would throw on it.
    Json line = Json::parse(*text, nullptr, false);
    if (line.is_discarded() || !line.is_object()) return std::nullopt;
    return line;
  }
  template <typename OnState>
  void Take(const Json& line, OnState& onState) {
    // Handles one line that is not awaited as an answer. Lines with none of the three keys, such
    // as the replies to Tell, are passed over silently.
    if (line.contains("state")) {
      if (const std::optional<MotorView> v = ravlo::link::ViewFromJson(line["state"])) onState(*v);
    } else if (line.contains("adapter")) {
      Fail(Label() + (line.value("adapter", std::string()) == "online"
                          ? ": the transmitter's port is open again"
                          : ": the transmitter's port has closed; the daemon opens it again"));
    } else if (line.contains("error")) {
      Fail(Label() + ": " + line.value("error", std::string()));
    }
  }

  std::unique_ptr<ravlo::cli::DaemonLine> line_;
  std::vector<Json> early_;  // states that came before an answer
};

// The daemon that holds the port, unless --direct; a socket the user may not use ends the
// program with exit code 2.
std::unique_ptr<ravlo::cli::DaemonLine> Route(const std::string& port, bool direct) {
  // Null means that the caller opens the port itself: with --direct without asking, otherwise when
  // no daemon holds it. A refusal must not be treated like null, because the port is in use then.
  if (direct) return nullptr;
  ravlo::cli::DaemonRoute route = ravlo::cli::FindDaemon(port);
  if (!route.refusal.empty()) {
    Fail(route.refusal);
    throw ExitRequest{kPortError};
  }
  return std::move(route.line);
}

Json CommandRequest(MotorAddress m, const MotorCommand& command) {
  Json request;
  request["action"] = ravlo::link::ActionWord(command.action);
  request["motor"] = ravlo::link::AddressText(m);
  // value is sent only for the two actions that take a number; for the others the key is left out.
  if (command.action == ravlo::link::Action::Position ||
      command.action == ravlo::link::Action::Limit)
    request["value"] = command.value;
  return request;
}

Json StreamRequest(const std::vector<MotorAddress>& motors) {
  // Made an array from the start: a default Json is null and would be sent as null, not [], if the
  // list were empty.
  Json list = Json::array();
  for (const MotorAddress& m : motors) list.push_back(ravlo::link::AddressText(m));
  return {{"action", "stream"}, {"motors", list}};
}

struct Target {
  std::string port;
  bool direct = false;
  std::string id;
  std::string channels;
  MotorAddress Address() const {
    const uint8_t receiver = ParseId(id);
    // Without channels only the group, receiver 0, is complete and gives {0, 0}. For a single
    // receiver the usage error names the missing option. Since the texts are parsed here and not
    // by the option parser, a verb should call this before it touches the port.
    if (channels.empty()) {
      if (receiver != 0) throw UsageError{"--channel is required (1 to 16, or a list such as 1,2)"};
      return {0, 0};
    }
    return {receiver, ParseChannels(channels)};
  }
};

// Binds the options to t by reference, so t must live until parsing is over. Verbs that pass
// channelRequired as false leave the check for a missing channel to Target::Address.
void AddTarget(CLI::App* verb, Target& t, bool channelRequired) {
  verb->add_option("--port,-p", t.port, "COM name from 'ravlo ports' or a device path")->required();
  verb->add_option("--id,-i", t.id, "receiver ID 1 to 99, or group")->required();
  auto* channel = verb->add_option("--channel,-c", t.channels, "channel 1 to 16, or a list: 1,2,9");
  if (channelRequired) channel->required();
  verb->add_flag("--direct", t.direct, kDirectHelp);
  verb->footer(kExitCodes);
}

// Prints states as they change; one line or one JSON object each.
class Printer {
 public:
  explicit Printer(bool json) : json_(json) {}
  void Print(const MotorView& v, bool onlyChanged) {
    const std::string line = json_ ? ravlo::link::ViewJson(v).dump() : StateText(v);
    // Compares the finished text and not the fields, so a change that the chosen format does not
    // show prints nothing. The text is remembered even when onlyChanged is false.
    auto& last = last_[v.address];
    if (onlyChanged && line == last) return;
    last = line;
    std::printf("%s\n", line.c_str());
    // Into a pipe, standard output is buffered in blocks; without the flush a reader would see a
    // state long after it was printed.
    std::fflush(stdout);
  }
  void Print(MotorAddress m, const MotorState& s, bool onlyChanged) {
    Print(ravlo::link::ViewOf(m, s), onlyChanged);
  }

 private:
  bool json_;
  std::map<MotorAddress, std::string> last_;
};

// Commands read from standard input, one a line: "5:1 up", "12:9 goto 40". Per motor only
// the newest waits for the loop, so a flood of lines cannot make the program grow.
class StdinCommands {
 public:
  // The reader's callback runs on a thread of its own and may come at once. reader_ is the last
  // member, so the mutex and the map exist before it starts.
  StdinCommands() : reader_([this](const std::string& line) { Take(line); }) {}
  void DrainInto(TransmitterLink& link) {
    Drain([&](MotorAddress motor, const MotorCommand& c) {
      const auto [code, parameter] = c.Frame();
      link.Queue(motor, code, parameter);
    });
  }
  template <typename Send>
  void Drain(Send send) {
    // The lock is held while sending, so a line read meanwhile waits its turn. If send throws, as
    // it does when the daemon has gone, clear() is not reached and the commands stay for the next
    // connection.
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [motor, c] : waiting_) send(motor, c);
    waiting_.clear();
  }

 private:
  void Take(const std::string& line) {
    ++number_;
    try {
      if (const std::optional<ravlo::cli::StdinCommand> c = ravlo::cli::ParseStdinLine(line)) {
        std::lock_guard<std::mutex> lock(mutex_);
        // Overwrites the entry for the same address: "5:1 up" followed by "5:1 stop" before the
        // next drain leaves only the stop. The key is the address as written, so "5:1,2" and "5:1"
        // are separate entries.
        waiting_[c->motor] = c->command;
      }
    } catch (const UsageError& e) {
      // A bad line is reported with its number and skipped; the exception must not leave the
      // reader's thread, which would end the program.
      Fail("standard input line " + std::to_string(number_) + ": " + e.text);
    }
  }

  std::mutex mutex_;
  std::map<MotorAddress, MotorCommand> waiting_;
  int number_ = 0;                 // the reader's thread only
  ravlo::cli::StdinLines reader_;  // last: its thread ends before the rest goes
};

int RunPorts(bool json) {
  const auto ports = ravlo::link::ListPorts();
  const std::vector<ravlo::cli::HeldPort> held = ravlo::cli::HeldPorts();
  // "held by ravlo bridge hall (/run/ravlo/hall.sock)", "shared by ravlo bridge hall", or "".
  const auto note = [&](const auto& p, Json* daemon) -> std::string {
    // The first daemon that matches decides. A port counts as shared only when it is not the held
    // one and its name equals the daemon's sharedPort, so held wins where both apply.
    for (const ravlo::cli::HeldPort& h : held) {
      const bool holds = ravlo::cli::IsHeld(h, p.name, p.device);
      if (!holds && p.name != h.sharedPort) continue;
      if (daemon)
        *daemon = {
            {"bridge_id", h.bridgeId}, {"socket", h.socket}, {"role", holds ? "held" : "shared"}};
      return (holds ? "held by ravlo bridge " : "shared by ravlo bridge ") + h.bridgeId +
             (holds ? " (" + h.socket + ")" : "");
    }
    return "";
  };
  // Comes before the test for an empty list, so that a JSON reader gets [] and not empty output.
  if (json) {
    Json list = Json::array();
    for (const auto& p : ports) {
      Json entry = {{"name", p.name}, {"device", p.device}};
      Json daemon;
      // note fills daemon only when it returns a text, so the key is left out for a port without a
      // daemon instead of appearing as null.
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

int StatusThroughDaemon(DaemonSession& daemon, MotorAddress m, bool json, bool watch,
                        std::optional<int64_t> deadline) {
  // Created anew for each connection, so after a lost daemon the first state is printed again even
  // if it is unchanged.
  Printer printer(json);
  if (!watch) {
    const Json answer = daemon.Ask({{"action", "status"}, {"motor", ravlo::link::AddressText(m)}});
    // value() gives null when the key is absent, which leaves the decision to ViewFromJson instead
    // of throwing.
    const std::optional<MotorView> v = ravlo::link::ViewFromJson(answer.value("status", Json()));
    if (!v) {
      Fail(daemon.Label() + ": an answer without a state");
      return kPortError;
    }
    if (!v->replying) {
      Fail(Describe(m) + ": no reply to " + std::to_string(kMissesForNoReply) + " status queries");
      return kNoReply;
    }
    printer.Print(*v, false);
    return kDone;
  }
  daemon.Ask(StreamRequest({m}));
  // The condition never holds, so this ends by the deadline or a stop signal, and both count as
  // done. A lost daemon leaves as an exception for RunLasting.
  daemon.Follow([&](const MotorView& v) { printer.Print(v, true); }, [] { return false; },
                deadline);
  return kDone;
}

// Runs a verb that goes on until stopped through the daemon that holds the port, or on the
// line itself when none does; when the daemon goes away under it, the port is looked at again
// after a second (another daemon, or the line, now free), unless reconnect is off.
template <typename ThroughDaemon, typename Direct>
int RunLasting(const std::string& port, bool direct, bool reconnect, ThroughDaemon throughDaemon,
               Direct onTheLine) {
  for (;;) {
    // Asked again in every round, because the port may have passed to another daemon or become
    // free. Once onTheLine runs, its result is final, and reopening is then the session's own
    // business.
    std::unique_ptr<ravlo::cli::DaemonLine> line = Route(port, direct);
    if (!line) return onTheLine();
    // Copied now: the move below empties line, and the handler still needs the name.
    const std::string label = line->Label();
    try {
      DaemonSession daemon(std::move(line));
      return throughDaemon(daemon);
    } catch (const DaemonGone&) {
      if (!reconnect) {
        Fail(label + ": the daemon has gone");
        return kPortError;
      }
      Fail(label + ": the daemon has gone; looking at the port again in 1 s");
    }
    // Waits one second in slices of 100 ms, so that a stop signal cuts the wait short.
    for (const int64_t end = NowMs() + 1000; NowMs() < end && !gStopSignal;)
      SleepUntilMs(std::min(end, NowMs() + 100));
    if (gStopSignal) return kDone;
  }
}

int RunStatus(const Target& t, bool json, bool watch, double forSeconds, bool reconnect) {
  // The address is checked completely before a port or daemon is looked for, so a usage error has
  // no effect on the line.
  const MotorAddress m = t.Address();
  if (m.id == 0) throw UsageError{"--id group: the group gives no status; name one receiver"};
  if (ravlo::link::Channels(m.mask).size() != 1)
    throw UsageError{"--channel " + t.channels + ": status needs exactly one channel"};
  std::optional<int64_t> deadline;
  // A point in time, fixed once: reconnecting does not start the span again. With --for 10 and a
  // daemon lost after 7 s, 3 s remain, including the wait in between.
  if (watch && forSeconds > 0) deadline = NowMs() + int64_t(forSeconds * 1000);
  const auto throughDaemon = [&](DaemonSession& daemon) {
    return StatusThroughDaemon(daemon, m, json, watch, deadline);
  };
  // A single query goes to the daemon once and treats its loss as a port error; only --watch uses
  // the retrying loop below.
  if (!watch) {
    if (std::unique_ptr<ravlo::cli::DaemonLine> line = Route(t.port, t.direct)) {
      const std::string label = line->Label();
      try {
        DaemonSession daemon(std::move(line));
        return throughDaemon(daemon);
      } catch (const DaemonGone&) {
        Fail(label + ": the daemon has gone");
        return kPortError;
      }
    }
  }
  // Without --watch the daemon has been ruled out above, so direct is passed as true and Route is
  // not asked a second time.
  return RunLasting(t.port, t.direct || !watch, reconnect, throughDaemon, [&] {
    Session session(t.port, watch && reconnect);
    TransmitterLink& link = session.link();
    link.Watch(m);
    Printer printer(json);
    const auto answered = [&] { return ravlo::link::Answered(*link.State(m)); };
    // Runs without a time limit because it ends by itself: Answered also holds once enough queries
    // have been missed. Reading the state earlier could report a motor that has not been asked
    // yet.
    session.RunUntil(answered, std::nullopt);
    if (gStopSignal) return kDone;
    if (!watch) {
      if (!link.State(m)->replied) {
        Fail(Describe(m) + ": no reply to " + std::to_string(kMissesForNoReply) +
             " status queries");
        return kNoReply;
      }
      printer.Print(m, *link.State(m), false);
      return kDone;
    }
    // Prints the first state and stores its text in the printer, so the first update prints only
    // if something differs.
    printer.Print(m, *link.State(m), true);
    link.onUpdate = [&](MotorAddress motor, const MotorState& s) { printer.Print(motor, s, true); };
    session.RunUntil([] { return false; }, deadline);
    return kDone;
  });
}

// Each channel is a motor of its own; all of them must report the position.
std::vector<MotorAddress> ChannelMotors(MotorAddress m) {
  std::vector<MotorAddress> motors;
  // Bit c - 1 stands for channel c: channels 1, 2 and 9 give three motors with the masks 1, 2 and
  // 256.
  for (int c : ravlo::link::Channels(m.mask)) motors.push_back({m.id, uint16_t(1u << (c - 1))});
  return motors;
}

void ReportNotArrived(MotorAddress motor, int target, double timeoutSeconds, bool replied,
                      bool positionValid, int position) {
  // A silent motor, one that answers without a valid position and one that stopped elsewhere get
  // different endings, so the user can tell them apart. position is used only in the last case.
  std::string last = "no reply";
  if (replied) last = positionValid ? "last position " + Percent(position) : "position not valid";
  Fail(Describe(motor) + ": not at " + Percent(target) + " after " +
       CLI::detail::to_string(timeoutSeconds) + " s; " + last);
}

int CommandThroughDaemon(DaemonSession& daemon, MotorAddress m, const MotorCommand& command,
                         bool wait, double timeoutSeconds, bool json) {
  // The stream is requested before the command, so that no state from the start of the run is
  // missed. States that arrive before the command's answer are kept by Ask and reach Follow.
  if (wait) daemon.Ask(StreamRequest(ChannelMotors(m)));
  daemon.Ask(CommandRequest(m, command));
  if (!wait) return kDone;
  const std::vector<MotorAddress> motors = ChannelMotors(m);
  std::map<MotorAddress, MotorView> latest;
  // Only goto offers --wait, so the value is a percentage here.
  const int target = command.value;
  const auto arrived = [&](MotorAddress motor) {
    const auto at = latest.find(motor);
    // One percent either way counts as arrived: for 40 that is 39 to 41. A motor without a state
    // yet, or one that has stopped replying, is not there, which keeps all_of false.
    return at != latest.end() && at->second.replying && at->second.position &&
           *at->second.position >= target - 1 && *at->second.position <= target + 1;
  };
  const bool done =
      daemon.Follow([&](const MotorView& v) { latest.insert_or_assign(v.address, v); },
                    [&] { return std::all_of(motors.begin(), motors.end(), arrived); },
                    NowMs() + int64_t(timeoutSeconds * 1000));
  Printer printer(json);
  // Each motor gets its own result, so with two channels of which one arrived, a state goes to
  // standard output, a message to standard error, and the exit code is 3.
  for (const MotorAddress& motor : motors) {
    if (arrived(motor)) {
      printer.Print(latest.at(motor), false);
      continue;
    }
    const auto at = latest.find(motor);
    const bool replied = at != latest.end() && at->second.replying;
    ReportNotArrived(motor, target, timeoutSeconds, replied, replied && at->second.positionValid,
                     replied && at->second.position ? *at->second.position : 0);
  }
  return done ? kDone : kNoReply;
}

int RunCommand(const std::string& verb, const Target& t, const std::string& argument, bool wait,
               double timeoutSeconds, bool json) {
  const MotorAddress m = t.Address();
  // Worked out before the port is looked up, like the --wait test below, so nothing is sent for a
  // command line that is refused.
  const auto command = CommandOf(verb, argument);
  if (wait && m.id == 0) throw UsageError{"--wait needs one receiver; the group gives no status"};
  if (std::unique_ptr<ravlo::cli::DaemonLine> line = Route(t.port, t.direct)) {
    const std::string label = line->Label();
    try {
      DaemonSession daemon(std::move(line));
      return CommandThroughDaemon(daemon, m, command, wait, timeoutSeconds, json);
    } catch (const DaemonGone&) {
      Fail(label + ": the daemon has gone");
      return kPortError;
    }
  }
  // Opened without reconnect: a port that fails during the wait ends the program with code 2, and
  // the command is not repeated on a port opened again.
  Session session(t.port);
  TransmitterLink& link = session.link();
  const auto [code, parameter] = command.Frame();
  link.Queue(m, code, parameter);
  if (!wait) {
    session.SendAll();
    return kDone;
  }
  const std::vector<MotorAddress> motors = ChannelMotors(m);
  // Positions come only from watched motors, and each channel is watched separately because a
  // state belongs to one motor.
  for (const MotorAddress& motor : motors) link.Watch(motor);
  const int target = command.value;
  const auto arrived = [&](MotorAddress motor) {
    const MotorState* s = link.State(motor);
    // CommandsDone is part of the test because a motor already standing at the target would
    // otherwise end the wait, and with it the session, before the command was sent. The state
    // pointer is used unchecked, as motors holds only addresses watched above.
    return s->replied && s->last.positionValid && s->last.position >= target - 1 &&
           s->last.position <= target + 1 && link.CommandsDone();
  };
  const bool done =
      session.RunUntil([&] { return std::all_of(motors.begin(), motors.end(), arrived); },
                       NowMs() + int64_t(timeoutSeconds * 1000));
  Printer printer(json);
  for (const MotorAddress& motor : motors) {
    if (arrived(motor)) {
      printer.Print(motor, *link.State(motor), false);
      continue;
    }
    const MotorState* s = link.State(motor);
    ReportNotArrived(motor, target, timeoutSeconds, s->replied, s->last.positionValid,
                     s->last.position);
  }
  if (gStopSignal && !done) return kNoReply;
  return done ? kDone : kNoReply;
}

int RunMonitor(const std::string& port, const std::vector<std::string>& motorTexts, bool json,
               double forSeconds, bool readStdin, bool reconnect, bool direct) {
  std::vector<MotorAddress> motors;
  for (const std::string& text : motorTexts) {
    const MotorAddress m = ParseMotor(text);
    if (m.id == 0 || ravlo::link::Channels(m.mask).size() != 1)
      throw UsageError{"--motor " + text + ": a watched motor is one receiver and one channel"};
    motors.push_back(m);
  }
  std::optional<StdinCommands> commands;
  // Starts the reader's thread, after the motor list has been checked. It stays outside
  // RunLasting, so lines read while a daemon is lost are kept for the next connection.
  if (readStdin) commands.emplace();
  std::optional<int64_t> deadline;
  if (forSeconds > 0) deadline = NowMs() + int64_t(forSeconds * 1000);
  // Shared by all connections, unlike the one for status, so a state that is the same after a
  // reconnect is not printed again.
  Printer printer(json);
  const auto throughDaemon = [&](DaemonSession& daemon) {
    daemon.Ask(StreamRequest(motors));
    daemon.Follow([&](const MotorView& v) { printer.Print(v, true); },
                  [&] {
                    if (commands)
                      commands->Drain([&](MotorAddress motor, const MotorCommand& c) {
                        // Tell and not Ask: waiting for each answer would hold up the states, and
                        // a refused command would end the monitor instead of being printed.
                        daemon.Tell(CommandRequest(motor, c));
                      });
                    return false;
                  },
                  deadline);
    return kDone;
  };
  return RunLasting(port, direct, reconnect, throughDaemon, [&] {
    Session session(port, reconnect);
    TransmitterLink& link = session.link();
    for (const MotorAddress& m : motors) link.Watch(m);
    link.onUpdate = [&](MotorAddress motor, const MotorState& s) {
      // A motor shows up once it answered or missed often enough to say it does not.
      if (ravlo::link::Answered(s)) printer.Print(motor, s, true);
    };
    session.RunUntil(
        [&] {
          // The condition serves as a hook that runs in each round with the port open. It returns
          // false, so only the deadline, a stop signal or a failed line ends the loop.
          if (commands) commands->DrainInto(link);
          return false;
        },
        deadline);
    return kDone;
  });
}

// Must name each subcommand that Run registers itself; one missing here is refused as unknown
// before the parser is reached.
const std::vector<std::string> kVerbs = {"ports", "status", "up",    "down",   "stop",
                                         "goto",  "limit",  "learn", "delete", "monitor"};

int Run(int argc, char** argv) {
  std::vector<std::string> allVerbs = kVerbs;
  for (const std::string& v : ravlo::cli::ExtraVerbNames()) allVerbs.push_back(v);
  // An unknown verb gets a line of its own before the option parser sees it.
  if (argc > 1 && argv[1][0] != '-' &&
      std::find(allVerbs.begin(), allVerbs.end(), argv[1]) == allVerbs.end()) {
    std::string verbs;
    for (const auto& v : allVerbs) verbs += (verbs.empty() ? "" : ", ") + v;
    throw UsageError{std::string(argv[1]) + ": no such verb (" + verbs + "); try 'ravlo --help'"};
  }

  CLI::App app{
      "Drives and watches radio-controlled tubular motors through the transmitter on a "
      "serial port.",
      "ravlo"};
  app.set_version_flag("--version", kVersion);
  // Exactly one verb per call. That is why several verbs below can bind their options to the same
  // variables without disturbing each other.
  app.require_subcommand(1);
  app.footer(std::string("Ports are COM names from 'ravlo ports' or device paths.\n") + kExitCodes);

  bool json = false;
  auto* ports = app.add_subcommand("ports", "List the ports the panel would offer");
  ports->add_flag("--json", json, "one JSON array");
  ports->footer(kExitCodes);

  Target target;
  bool watch = false;
  double forSeconds = 0;
  auto* status = app.add_subcommand("status", "Query a motor's position, limit points and motion");
  AddTarget(status, target, true);
  status->add_flag("--json", json, "one JSON object a line");
  status->add_flag("--watch", watch, "keep printing one line per change");
  status->add_option("--for", forSeconds, "with --watch: stop after this many seconds");
  bool noReconnect = false;
  const char* noReconnectHelp =
      "end with exit code 2 when the port fails, instead of opening it again (waiting 1 s, "
      "then 2, 4 ... up to 30 s between tries)";
  status->add_flag("--no-reconnect", noReconnect, std::string("with --watch: ") + noReconnectHelp);

  std::string argument;
  bool wait = false;
  bool yes = false;
  double timeoutSeconds = 60;
  std::map<std::string, CLI::App*> commandVerbs;
  // These seven verbs differ only in their arguments and go through one RunCommand. Their options
  // share target, and commandVerbs keeps the pointers for finding the chosen verb after parsing.
  for (const char* verb : {"up", "down", "stop", "goto", "limit", "learn", "delete"}) {
    const std::map<std::string, std::string> help = {
        {"up", "Run to the open end"},
        {"down", "Run to the closed end"},
        {"stop", "Stop"},
        {"goto", "Run to a position, 0 (open) to 100 (closed) %"},
        {"limit", "Run to stored middle limit point 1 to 4"},
        {"learn", "Pair the channels with the motors in programming mode (needs --yes)"},
        {"delete", "Remove the pairing of the channels (needs --yes)"}};
    auto* v = app.add_subcommand(verb, help.at(verb));
    AddTarget(v, target, false);
    if (std::string(verb) == "goto") {
      // A name without dashes makes this a positional argument. It is kept as text, and CommandOf
      // reads it together with the verb.
      v->add_option("PERCENT", argument, "0 to 100")->required();
      v->add_flag("--wait", wait, "return once every channel reports the position within 1 %");
      v->add_option("--timeout", timeoutSeconds,
                    "with --wait: give up after this many seconds (60)");
      v->add_flag("--json", json, "with --wait: the final state as JSON");
    }
    if (std::string(verb) == "limit") v->add_option("POINT", argument, "1 to 4")->required();
    if (std::string(verb) == "learn" || std::string(verb) == "delete")
      v->add_flag("--yes", yes, "send it: this changes the receiver's pairings");
    commandVerbs[verb] = v;
  }

  std::string monitorPort;
  std::vector<std::string> motorTexts;
  bool readStdin = false;
  auto* monitor = app.add_subcommand("monitor", "Poll motors and print their state as it changes");
  monitor->add_option("--port,-p", monitorPort, "COM name or device path")->required();
  monitor->add_option("--motor,-m", motorTexts, "ID:CHANNEL to watch (repeat for more)")
      ->required();
  monitor->add_flag("--json", json, "one JSON object a line");
  monitor->add_option("--for", forSeconds, "stop after this many seconds");
  monitor->add_flag("--no-reconnect", noReconnect, noReconnectHelp);
  bool monitorDirect = false;
  monitor->add_flag("--direct", monitorDirect, kDirectHelp);
  monitor->add_flag("--stdin", readStdin,
                    "also send commands read from standard input, one a line: '5:1 up', "
                    "'12:9 goto 40', '5:1,2 limit 2', 'group stop'");
  monitor->footer(kExitCodes);
  // Must run before parse, which would otherwise not know the added verbs.
  const auto runExtraVerb = ravlo::cli::AddExtraVerbs(app);

  try {
    // The help and version exceptions derive from ParseError, so they are caught first; in the
    // other order --help would end as a usage error with code 1. exit prints the text and gives
    // the code.
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    throw UsageError{std::string(e.what()) + "; try 'ravlo --help'"};
  }

  if (*ports) return RunPorts(json);
  if (*status) return RunStatus(target, json, watch, forSeconds, !noReconnect);
  if (*monitor)
    return RunMonitor(monitorPort, motorTexts, json, forSeconds, readStdin, !noReconnect,
                      monitorDirect);
  // No value means that none of the added verbs was chosen, and the search goes on with the
  // command verbs.
  if (const std::optional<int> code = runExtraVerb()) return *code;
  for (const auto& [verb, sub] : commandVerbs) {
    if (!*sub) continue;
    // Checked after parsing and not by a required flag, so the message can say why --yes is
    // needed. Nothing has been opened yet.
    if ((verb == "learn" || verb == "delete") && !yes)
      throw UsageError{verb + " changes the receiver's pairings; add --yes to send it"};
    if (wait && timeoutSeconds <= 0) throw UsageError{"--timeout must be above 0"};
    return RunCommand(verb, target, argument, wait, timeoutSeconds, json);
  }
  return kUsage;
}

}  // namespace

int main(int argc, char** argv) {
  // Installed before any port is opened, so a stop signal from then on sets the flag and lets the
  // loops end in order instead of killing the program.
  std::signal(SIGINT, OnStopSignal);
  std::signal(SIGTERM, OnStopSignal);
  try {
    return Run(argc, argv);
  } catch (const UsageError& e) {
    Fail(e.text);
    return kUsage;
  } catch (const ExitRequest& e) {
    return e.code;
  }
}
