#include "sim/options.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>

#include "link/motor_address_text.h"
#include "sim/console.h"
#include "sim/network_line.h"

namespace ravlo::sim {

namespace {

std::optional<long> ParseNumber(std::string_view text, long low, long high) {
  long value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end || value < low || value > high)
    return std::nullopt;
  return value;
}

std::optional<double> ParseDecimal(const std::string& text, double low, double high) {
  if (text.empty()) return std::nullopt;
  std::istringstream in(text);
  double value = 0;
  in >> value;
  if (!in || !in.eof() || value < low || value > high) return std::nullopt;
  return value;
}

// "ID:CH[,CH...]" into pairings, by the grammar the ravlo program and the bridge read
// addresses with; nullopt with why, which is empty for a text without its colon (the form says
// all there is to say). The group is no motor of its own.
std::optional<std::vector<Pairing>> ParsePairings(std::string_view text, std::string* why) {
  std::string reason;
  const std::optional<link::MotorAddress> address = link::ParseMotorAddress(text, &reason);
  if (!address || address->id == 0) {
    if (address) reason = "the group is not one motor";
    if (!address && text.find(':') == std::string_view::npos) reason.clear();
    if (why) *why = reason;
    return std::nullopt;
  }
  std::vector<Pairing> out;
  for (const int channel : link::Channels(address->mask)) out.push_back({address->id, channel});
  return out;
}

constexpr size_t kConfigLimit = 1 << 20;  // far beyond any real config file

// Reads a whole config file into text; empty on success, otherwise the reason it cannot be
// used ("No such file or directory", "Is a directory").
std::string ReadConfigFile(const std::string& path, std::string& text) {
  // open: a descriptor, or -1 with errno.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::strerror(errno);
  std::string problem;
  struct stat info {};
  // fstat: 0 on success, -1 with errno.
  if (::fstat(fd, &info) != 0) {
    problem = std::strerror(errno);
  } else if (S_ISDIR(info.st_mode)) {
    problem = std::strerror(EISDIR);
  } else {
    char buffer[4096];
    for (;;) {
      // read: the byte count, 0 at the end, -1 with errno.
      const ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) problem = std::strerror(errno);
      if (got <= 0) break;
      text.append(buffer, size_t(got));
      if (text.size() > kConfigLimit) {
        problem = "larger than 1 MiB: not a config file";
        break;
      }
    }
  }
  ::close(fd);
  return problem;
}

constexpr const char* kDescription =
    R"(A stand-in for the radio transmitter and the motors behind it. Opens a pseudo-terminal,
publishes it in the port table under a COM name and prints, as its first line,
  port COMn /dev/pts/N
then answers the panel's frames until Ctrl-C or SIGTERM, which remove the table entry.
The port table is the directory $RAVLO_PORTS_DIR (default: $XDG_RUNTIME_DIR/ravlo-ports).
)";

// The names --fault takes, right under it (the last option of the last group), then the
// run-time commands.
constexpr const char* kFooter = R"(    drop-replies               status queries get no answer
    corrupt-check              replies go out with the check byte inverted
    split-reply                10 bytes of a reply at once, the 11th after --split-gap
    delay-reply                replies go out only after --delay
    noise                      each reply is replaced by 11 random bytes
    noise-mixed                every second reply is random bytes, valid ones between

Run-time commands on stdin, one a line; on a terminal the keys in brackets act at once:
)";

// CLI11's option lines in the layout of the program's other texts: the usage line first, what
// the program does, the options by group, one blank line between the parts.
class HelpFormatter : public CLI::Formatter {
 public:
  HelpFormatter() { column_width(31); }
  std::string make_help(const CLI::App* app, std::string name, CLI::AppFormatMode) const override {
    std::string text = "Usage: " + name + " [OPTION]...\n" + app->get_description();
    for (const std::string& group : app->get_groups())
      text += make_group(group, false, app->get_options([&group](const CLI::Option* option) {
        return option->get_group() == group;
      }));
    return text + app->get_footer();
  }
};

// Settings that name a motor wait until every motor is known.
struct MotorSetting {
  std::string name, value;
  std::string where;  // the config file line it came from ("" for the command line)
};

class Parser {
 public:
  Options options;

  // The options as CLI11 knows them. Each acts the moment it is met (trigger_on_parse), so
  // motors keep the order they are given in and a config file's lines take its place.
  std::unique_ptr<CLI::App> makeApp();

  void parseCommandLine(const std::vector<std::string>& args) {
    const auto app = makeApp();
    run(*app, args);
    if (options.error.empty()) applyMotorSettings();
  }

 private:
  // usage: the fault is in how the option was written (not in a file that cannot be read).
  // Only the first mistake is reported.
  void fail(const std::string& message, bool usage = true) {
    if (!options.error.empty()) return;
    options.error = where + message;
    options.showUsage = usage && where.empty();
  }

  void run(CLI::App& app, std::vector<std::string> args);
  void addMotor(const std::string& text);
  void readFile(const std::string& path);
  void applyMotorSettings();

  std::vector<MotorSetting> motorSettings;
  int depth = 0;
  std::string where;  // "FILE:LINE: " while a config file is read
};

// CLI11's complaint about a missing or an unwanted value in the words of the rest of the
// program; other complaints as CLI11 words them.
std::string Explain(CLI::App& app, const CLI::ParseError& error) {
  const std::string what = error.what();
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&error)) {
    // "--motor: 1 required TEXT missing", "quiet was given a disallowed flag override"
    std::string name = what.substr(0, what.find_first_of(": "));
    name.erase(0, name.find_first_not_of('-'));
    if (const CLI::Option* option = app.get_option_no_throw("--" + name))
      return "--" + name + (option->get_expected_max() == 0 ? " takes no value" : " wants a value");
  }
  return what;
}

void Parser::run(CLI::App& app, std::vector<std::string> args) {
  std::reverse(args.begin(), args.end());  // CLI11 takes the list last argument first
  try {
    app.parse(args);
  } catch (const CLI::ParseError& error) {
    return fail(Explain(app, error));
  }
  // What CLI11 did not recognise, in order: the first is the one to name.
  const std::vector<std::string> rest = app.remaining();
  if (rest.empty()) return;
  if (rest.front().rfind("--", 0) == 0)
    fail("unknown option " + rest.front().substr(0, rest.front().find('=')));
  else
    fail("unexpected argument \"" + rest.front() + "\"");
}

std::unique_ptr<CLI::App> Parser::makeApp() {
  auto app = std::make_unique<CLI::App>(kDescription, "ravlo-sim");
  // -h and --help below only set Options::help; unknown arguments are named by run().
  app->set_help_flag();
  app->allow_extras();
  app->formatter(std::make_shared<HelpFormatter>());
  app->footer(kFooter + CommandHelp());
  SimConfig& c = options.config;
  std::string group;
  const auto value = [&](const char* name, const char* form, const char* help,
                         std::function<void(const std::string&)> act) {
    app->add_option_function<std::string>(name, std::move(act), help)
        ->type_name(form)
        ->group(group)
        ->trigger_on_parse();
  };
  const auto flag = [&](const char* name, const char* help, std::function<void()> act) {
    app->add_flag_callback(name, std::move(act), help)
        ->group(group)
        ->disable_flag_override()
        ->trigger_on_parse();
  };
  // A setting that names a motor is kept, with where it came from, for applyMotorSettings().
  const auto later = [this](const char* name) {
    return [this, name](const std::string& v) { motorSettings.push_back({name, v, where}); };
  };
  const auto milliseconds = [this](const char* name, int& setting) {
    return [this, name, &setting](const std::string& v) {
      auto ms = ParseNumber(v, 0, 60000);
      if (!ms)
        return fail(std::string(name) + " wants milliseconds (0 to 60000), not \"" + v + "\"");
      setting = int(*ms);
    };
  };

  group = "Motors";
  value("--motor", "ID:CH[,CH...][@POS]",
        "a motor paired with receiver ID (1-99) on channel(s) CH\n"
        "(1-16), standing at POS percent (0-100, default 0);\n"
        "0 is the Up (open) end, 100 the Down (closed) end",
        [this](const std::string& v) { addMotor(v); });
  flag("--learnable",
       "an unpaired motor in programming mode: the next Learn\n"
       "pairs it with the frame's ID and channels",
       [&c] {
         Motor m;
         m.programming = true;
         c.motors.push_back(m);
       });
  value("--program", "ID:CH",
        "put that motor into programming mode (Learn adds\n"
        "pairings, Delete removes them)",
        later("program"));
  value("--limits", "ID:CH=P1[,P2,P3,P4]",
        "middle limit points 1-4 in percent, '-' for none\n"
        "(--limits 5:1=25,-,60 stores points 1 and 3)",
        later("limits"));
  value("--no-ends", "ID:CH",
        "the motor has no end limits yet: its position is not\n"
        "reported valid and it ignores go-to-position",
        later("no-ends"));
  value("--travel", "SECONDS", "end-to-end travel time of every motor (default 20)",
        [this, &c](const std::string& v) {
          auto t = ParseDecimal(v, 0.1, 3600);
          if (!t) return fail("--travel wants seconds (0.1 to 3600), not \"" + v + "\"");
          c.travelSeconds = *t;
        });

  group = "Line and view";
  value("--name", "COMn", "publish under this name (default: the first free COMn)",
        [this, &c](const std::string& v) {
          if (v.size() < 4 || v.compare(0, 3, "COM") != 0 ||
              !ParseNumber(std::string_view(v).substr(3), 1, 255))
            return fail("--name wants COMn, not \"" + v + "\"");
          c.portName = v;
        });
  value("--group", "NAME",
        "give the pseudo-terminal to this group, read and write\n"
        "(as a USB adapter is dialout's), so that a service in it\n"
        "may open the line",
        [this, &c](const std::string& v) {
          // getgrnam: the group's entry, or null when there is none.
          const struct group* found = ::getgrnam(v.c_str());
          if (!found) return fail("--group: no group \"" + v + "\" on this machine");
          c.group = found->gr_gid;
        });
  value("--listen", "[HOST:]PORT",
        "serve the line on a TCP port instead, as ser2net does\n"
        "(host 127.0.0.1 unless given, port 0 picks a free one);\n"
        "prints \"port tcp://HOST:PORT\" first and publishes that\n"
        "URL under the COM name",
        [this](const std::string& v) {
          if (!ParseListenAddress(v))
            return fail("--listen wants HOST:PORT or PORT, not \"" + v + "\"");
          options.listen = v;
        });
  flag("--line-speed",
       "answer at the transmitter's 2400 bit/s: a reply starts once\n"
       "the query would have come in (29 ms) and comes a byte at\n"
       "a time (46 ms more); default: at once, whole",
       [&c] { c.lineSpeed = true; });
  flag("--plain", "log lines even on a terminal", [this] { options.view = ViewMode::Plain; });
  flag("--quiet", "print nothing after the first line", [this] { options.view = ViewMode::Quiet; });
  value("--config", "FILE",
        "read options from FILE, one a line, with or without the\n"
        "dashes (\"motor 5:1@40\", \"--fault split-reply\"); '#'\n"
        "starts a comment",
        [this](const std::string& path) { readFile(path); });
  flag("-h,--help", "this text", [this] { options.help = true; });
  flag("--version", "the program's version", [this] { options.version = true; });

  group = "Faults (for reliability tests; each can also be switched at run time)";
  value("--delay", "MS", "reply delay of delay-reply (default 500)",
        milliseconds("--delay", c.replyDelayMs));
  value("--split-gap", "MS", "gap of split-reply (default 120)",
        milliseconds("--split-gap", c.splitGapMs));
  value("--seed", "N", "seed of the noise (default 1)", [this, &c](const std::string& v) {
    auto s = ParseNumber(v, 0, 0xFFFFFFFFL);
    if (!s) return fail("--seed wants a number, not \"" + v + "\"");
    c.seed = uint32_t(*s);
  });
  value("--fault", "NAME",
        "switch a fault on from the start (repeatable):", [this, &c](const std::string& v) {
          auto f = FaultByName(v);
          if (!f) return fail("unknown fault \"" + v + "\"");
          c.faults.push_back(*f);
        });
  return app;
}

void Parser::addMotor(const std::string& text) {
  const auto at = text.find('@');
  std::string why;
  auto pairings = ParsePairings(std::string_view(text).substr(0, at), &why);
  std::optional<long> pos = 0L;
  if (at != std::string::npos) pos = ParseNumber(std::string_view(text).substr(at + 1), 0, 100);
  if (!pairings || !pos)
    return fail("--motor wants ID:CH[,CH...][@POSITION], not \"" + text + "\"" +
                (why.empty() ? "" : ": " + why));
  Motor m;
  m.pairings = *pairings;
  m.position = double(*pos);
  options.config.motors.push_back(m);
}

// The lines of a config file: an option a line, with or without its dashes, the value after a
// space or an '=' ("motor 5:1", "--motor 5:1", "--motor=5:1"), each read as its own command
// line.
void Parser::readFile(const std::string& path) {
  if (depth >= 4) return fail("--config " + path + ": config files nest too deep", false);
  std::string text;
  if (auto problem = ReadConfigFile(path, text); !problem.empty())
    return fail("--config " + path + ": " + problem, false);
  ++depth;
  const std::string outer = where;
  const auto app = makeApp();
  std::istringstream lines(text);
  std::string line;
  for (int number = 1; options.error.empty() && std::getline(lines, line); ++number) {
    where = path + ":" + std::to_string(number) + ": ";
    if (auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
    std::istringstream in(line);
    std::vector<std::string> words{std::istream_iterator<std::string>(in), {}};
    if (words.empty()) continue;
    if (words[0].rfind("--", 0) != 0) words[0].insert(0, "--");
    const size_t eq = words[0].find('=');
    const std::string name = words[0].substr(0, eq);
    const CLI::Option* option = app->get_option_no_throw(name);
    if (words.size() > 2 || (words.size() == 2 && eq != std::string::npos))
      fail("one option per line, not \"" + line.substr(line.find_first_not_of(" \t")) + "\"");
    else if (option && option->get_expected_max() == 0 && words.size() == 2)
      fail(name + " takes no value");  // rather than "unexpected argument" for the value
    else
      run(*app, words);
  }
  where = outer;
  --depth;
}

void Parser::applyMotorSettings() {
  for (const auto& [name, value, from] : motorSettings) {
    where = from;
    const auto eq = value.find('=');
    const std::string key = value.substr(0, eq);
    const int index = FindMotor(options.config.motors, key);
    if (index < 0) return fail("--" + name + ": " + NoMotor(key));
    Motor& m = options.config.motors[size_t(index)];
    if (name == "program") {
      m.programming = true;
    } else if (name == "no-ends") {
      m.endLimitsSet = false;
    } else {
      if (eq == std::string::npos) return fail("--limits wants ID:CH=P1[,P2,P3,P4]");
      std::string_view rest = std::string_view(value).substr(eq + 1);
      for (size_t n = 0;; ++n) {
        const auto comma = rest.find(',');
        const std::string_view item = rest.substr(0, comma);
        if (n >= 4) return fail("--limits: at most four limit points");
        if (item != "-") {
          auto p = ParseNumber(item, 0, 100);
          if (!p) return fail("--limits: \"" + std::string(item) + "\" is not 0 to 100 or -");
          m.limitPoints[n] = uint8_t(*p);
        }
        if (comma == std::string_view::npos) break;
        rest = rest.substr(comma + 1);
      }
    }
  }
  where.clear();
}

}  // namespace

int FindMotor(const std::vector<Motor>& motors, const std::string& key) {
  if (!key.empty() && key[0] == '#') {
    auto n = ParseNumber(std::string_view(key).substr(1), 1, long(motors.size()));
    return n ? int(*n - 1) : -1;
  }
  auto pairings = ParsePairings(key, nullptr);
  if (!pairings || pairings->size() != 1) return -1;
  for (size_t i = 0; i < motors.size(); ++i)
    if (motors[i].pairedWith(pairings->front().receiverId, pairings->front().channel))
      return int(i);
  return -1;
}

std::string NoMotor(const std::string& key) {
  bool wellFormed = false;
  if (!key.empty() && key[0] == '#') {
    wellFormed = ParseNumber(std::string_view(key).substr(1), 1, 1L << 30).has_value();
  } else {
    auto pairings = ParsePairings(key, nullptr);
    wellFormed = pairings && pairings->size() == 1;
  }
  return wellFormed ? "no motor " + key : "'" + key + "' is not a motor (ID:CH or #N)";
}

Options ParseOptions(const std::vector<std::string>& args) {
  Parser parser;
  parser.parseCommandLine(args);
  return parser.options;
}

std::string HelpText() {
  return Parser().makeApp()->help();
}

}  // namespace ravlo::sim
