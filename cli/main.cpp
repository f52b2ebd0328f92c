// ravlo: drives and watches the motors from a shell, speaking the panel's line protocol
// through the headless transmitter link, or through the daemon that holds the port. Exit codes:
// 0 done, 1 usage, 2 port error, 3 no reply (or the motor did not get where it was sent in
// time). Here the arguments are parsed; the verbs are verbs.cpp.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "cli/extra_verbs.h"
#include "cli/motor_text.h"
#include "cli/output.h"
#include "cli/session.h"
#include "cli/verbs.h"
#include "protocol/version.h"

namespace {

using ravlo::cli::kUsage;
using ravlo::cli::Target;
using ravlo::cli::UsageError;

// Joined by literal concatenation, so RAVLO_VERSION must be defined as a quoted string.
constexpr const char* kVersion = "ravlo " RAVLO_VERSION;

constexpr const char* kExitCodes =
    "Exit codes: 0 done, 1 usage error, 2 port error (missing, busy, not a terminal, gone),\n"
    "3 no reply from the motor (or it did not reach the position in time).";

constexpr const char* kDirectHelp =
    "open the port here even when a ravlo bridge holds it (which then fails: busy); without it, "
    "a port a daemon holds is reached through its control socket";

// Binds the options to t by reference, so t must outlive parsing. Every motor verb is given the
// same Target, which works because one run accepts a single verb. channelRequired is false for the
// command verbs, since a group command such as 'stop --id group' names no channel; the parser then
// lets a missing channel through for a single ID too.
void AddTarget(CLI::App* verb, Target& t, bool channelRequired) {
  verb->add_option("--port,-p", t.port, "COM name from 'ravlo ports' or a device path")->required();
  verb->add_option("--id,-i", t.id, "receiver ID 1 to 99, or group")->required();
  auto* channel = verb->add_option("--channel,-c", t.channels, "channel 1 to 16, or a list: 1,2,9");
  if (channelRequired) channel->required();
  verb->add_flag("--direct", t.direct, kDirectHelp);
  verb->footer(kExitCodes);
}

// Must name every subcommand that Run adds itself: a verb missing here is refused as unknown
// before the parser is asked. Verbs from AddExtraVerbs come from ExtraVerbNames instead.
const std::vector<std::string> kVerbs = {"ports", "status", "up",    "down",   "stop",
                                         "goto",  "limit",  "learn", "delete", "monitor"};

// Declares the options, parses once, then calls the function of the verb that was chosen and
// returns its exit code. The option variables are locals that the parser fills through references,
// so they are read only after app.parse. Bad usage leaves as UsageError, which main turns into a
// message and an exit code.
int Run(int argc, char** argv) {
  std::vector<std::string> allVerbs = kVerbs;
  for (const std::string& v : ravlo::cli::ExtraVerbNames()) allVerbs.push_back(v);
  // An unknown verb gets a line of its own before the option parser sees it.
  if (argc > 1 && argv[1][0] != '-' &&
      std::find(allVerbs.begin(), allVerbs.end(), argv[1]) == allVerbs.end()) {
    // Only the first argument is looked at. One that starts with '-' goes to the parser, so --help
    // and --version still work, and so does an empty command line, which the parser refuses for
    // want of a verb.
    std::string verbs;
    for (const auto& v : allVerbs) verbs += (verbs.empty() ? "" : ", ") + v;
    throw UsageError{std::string(argv[1]) + ": no such verb (" + verbs + "); try 'ravlo --help'"};
  }

  CLI::App app{
      "Drives and watches radio-controlled tubular motors through the transmitter on a "
      "serial port.",
      "ravlo"};
  app.set_version_flag("--version", kVersion);
  // Exactly one verb: none or two is a parse error. The sharing of json, target, forSeconds and
  // other variables between verbs below rests on this.
  app.require_subcommand(1);
  app.footer(std::string("Ports are COM names from 'ravlo ports' or device paths.\n") + kExitCodes);

  bool json = false;
  auto* ports = app.add_subcommand("ports", "List the ports the panel would offer");
  ports->add_flag("--json", json, "one JSON array");
  ports->footer(kExitCodes);

  Target target;
  bool watch = false;
  // Stays 0 when --for is not given, and is passed on as such.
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

  // Holds goto's PERCENT or limit's POINT as text, so the parser does not check the range: 'goto
  // 140' gets through parsing. It stays empty for the other verbs.
  std::string argument;
  bool wait = false;
  bool yes = false;
  double timeoutSeconds = 60;
  std::map<std::string, CLI::App*> commandVerbs;
  // A verb added to this list needs an entry in help as well, because help.at throws for a missing
  // key, and one in kVerbs.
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
      v->add_option("PERCENT", argument, "0 to 100")->required();
      // Only goto has --wait, so wait stays false for the other command verbs and the timeout
      // check after parsing cannot stop them.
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
  // Has to come before app.parse, or the extra verbs would be unknown to the parser. The function
  // is kept in a local declared after app, so it is destroyed first.
  const auto runExtraVerb = ravlo::cli::AddExtraVerbs(app);

  // Help and version requests are thrown as exceptions derived from ParseError, so their handlers
  // must stand before the general one, or --help would end as a usage error. app.exit prints the
  // text and gives 0.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    // Rethrown rather than passed to app.exit, which would return the library's own error codes
    // instead of 1.
    throw UsageError{std::string(e.what()) + "; try 'ravlo --help'"};
  }

  if (*ports) return ravlo::cli::RunPorts(json);
  if (*status) return ravlo::cli::RunStatus(target, json, watch, forSeconds, !noReconnect);
  if (*monitor)
    return ravlo::cli::RunMonitor(monitorPort, motorTexts, json, forSeconds, readStdin,
                                  !noReconnect, monitorDirect);
  // An empty result means that no extra verb was chosen, so the command verbs are tried next.
  if (const std::optional<int> code = runExtraVerb()) return *code;
  for (const auto& [verb, sub] : commandVerbs) {
    if (!*sub) continue;
    // Refused before RunCommand is called, so nothing has been sent when --yes is missing.
    if ((verb == "learn" || verb == "delete") && !yes)
      throw UsageError{verb + " changes the receiver's pairings; add --yes to send it"};
    // '--wait --timeout 0' is refused here, while '--timeout 0' without --wait passes, as no
    // waiting was asked for.
    if (wait && timeoutSeconds <= 0) throw UsageError{"--timeout must be above 0"};
    return ravlo::cli::RunCommand(verb, target, argument, wait, timeoutSeconds, json);
  }
  // A fallback only: parsing has already thrown when no verb was given.
  return kUsage;
}

}  // namespace

int main(int argc, char** argv) {
  // Called before Run, so it comes ahead of any port being opened.
  ravlo::cli::CatchStopSignals();
  try {
    return Run(argc, argv);
  } catch (const UsageError& e) {
    ravlo::cli::Fail(e.text);
    return kUsage;
  } catch (const ravlo::cli::ExitRequest& e) {
    // Carries just an exit code; no message is printed here, unlike for UsageError.
    return e.code;
  }
}
