#include "sim/options.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <sstream>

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

// "ID:CH[,CH...]" into pairings.
std::optional<std::vector<Pairing>> ParsePairings(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto id = ParseNumber(text.substr(0, colon), 1, 99);
  if (!id) return std::nullopt;
  std::vector<Pairing> out;
  std::string_view rest = text.substr(colon + 1);
  while (true) {
    const auto comma = rest.find(',');
    auto ch = ParseNumber(rest.substr(0, comma), 1, 16);
    if (!ch) return std::nullopt;
    out.push_back({uint8_t(*id), int(*ch)});
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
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

struct Parser {
  struct MotorSetting {
    std::string name, value;
    std::string where;  // the config file line it came from ("" for the command line)
  };
  Options options;
  // Settings that name a motor are applied once every motor is known.
  std::vector<MotorSetting> motorSettings;
  int depth = 0;
  std::string where;  // "FILE:LINE: " while a config file is read

  // usage: the fault is in how the option was written (not in a file that cannot be read).
  void fail(const std::string& message, bool usage = true) {
    if (!options.error.empty()) return;
    options.error = where + message;
    options.showUsage = usage && where.empty();
  }

  bool takesValue(const std::string& name) {
    static const char* const kWithValue[] = {"motor",     "limits", "program", "no-ends",
                                             "name",      "travel", "fault",   "delay",
                                             "split-gap", "seed",   "config",  "listen"};
    for (const char* n : kWithValue)
      if (name == n) return true;
    return false;
  }

  void option(const std::string& name, const std::string& value) {
    SimConfig& c = options.config;
    if (name == "help") {
      options.help = true;
    } else if (name == "version") {
      options.version = true;
    } else if (name == "quiet") {
      options.view = ViewMode::Quiet;
    } else if (name == "plain") {
      options.view = ViewMode::Plain;
    } else if (name == "learnable") {
      Motor m;
      m.programming = true;
      c.motors.push_back(m);
    } else if (name == "motor") {
      const auto at = value.find('@');
      auto pairings = ParsePairings(std::string_view(value).substr(0, at));
      std::optional<long> pos = 0L;
      if (at != std::string::npos)
        pos = ParseNumber(std::string_view(value).substr(at + 1), 0, 100);
      if (!pairings || !pos)
        return fail("--motor wants ID:CH[,CH...][@POSITION], not \"" + value + "\"");
      Motor m;
      m.pairings = *pairings;
      m.position = double(*pos);
      c.motors.push_back(m);
    } else if (name == "limits" || name == "program" || name == "no-ends") {
      motorSettings.push_back({name, value, where});
    } else if (name == "name") {
      if (value.size() < 4 || value.compare(0, 3, "COM") != 0 ||
          !ParseNumber(std::string_view(value).substr(3), 1, 255))
        return fail("--name wants COMn, not \"" + value + "\"");
      c.portName = value;
    } else if (name == "listen") {
      if (!ParseListenAddress(value)) return fail("--listen wants HOST:PORT or PORT, not \"" + value + "\"");
      options.listen = value;
    } else if (name == "travel") {
      auto t = ParseDecimal(value, 0.1, 3600);
      if (!t) return fail("--travel wants seconds (0.1 to 3600), not \"" + value + "\"");
      c.travelSeconds = *t;
    } else if (name == "fault") {
      auto f = FaultByName(value);
      if (!f) return fail("unknown fault \"" + value + "\"");
      c.faults.push_back(*f);
    } else if (name == "delay" || name == "split-gap") {
      auto ms = ParseNumber(value, 0, 60000);
      if (!ms) return fail("--" + name + " wants milliseconds (0 to 60000), not \"" + value + "\"");
      (name == "delay" ? c.replyDelayMs : c.splitGapMs) = int(*ms);
    } else if (name == "seed") {
      auto s = ParseNumber(value, 0, 0xFFFFFFFFL);
      if (!s) return fail("--seed wants a number, not \"" + value + "\"");
      c.seed = uint32_t(*s);
    } else if (name == "config") {
      readFile(value);
    } else {
      fail("unknown option --" + name);
    }
  }

  // The lines of a config file: an option a line, with or without its dashes, the value
  // after a space or an '=' ("motor 5:1", "--motor 5:1", "--motor=5:1").
  void readFile(const std::string& path) {
    if (depth >= 4) return fail("--config " + path + ": config files nest too deep", false);
    std::string text;
    if (auto problem = ReadConfigFile(path, text); !problem.empty())
      return fail("--config " + path + ": " + problem, false);
    ++depth;
    const std::string outer = where;
    std::istringstream lines(text);
    std::string line;
    for (int number = 1; options.error.empty() && std::getline(lines, line); ++number) {
      where = path + ":" + std::to_string(number) + ": ";
      if (auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
      std::istringstream words(line);
      std::string name, value, extra;
      if (!(words >> name)) continue;
      if (name.rfind("--", 0) == 0) name.erase(0, 2);
      const auto eq = name.find('=');
      const bool inlineValue = eq != std::string::npos;
      if (inlineValue) {
        value = name.substr(eq + 1);
        name.erase(eq);
      } else {
        words >> value;
      }
      if (words >> extra) {
        fail("one option per line, not \"" + line.substr(line.find_first_not_of(" \t")) + "\"");
      } else if (takesValue(name) && value.empty()) {
        fail("--" + name + " wants a value");
      } else if (!takesValue(name) && (inlineValue || !value.empty())) {
        fail("--" + name + " takes no value");
      } else {
        option(name, value);
      }
    }
    where = outer;
    --depth;
  }

  void applyMotorSettings() {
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
};

}  // namespace

int FindMotor(const std::vector<Motor>& motors, const std::string& key) {
  if (!key.empty() && key[0] == '#') {
    auto n = ParseNumber(std::string_view(key).substr(1), 1, long(motors.size()));
    return n ? int(*n - 1) : -1;
  }
  auto pairings = ParsePairings(key);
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
    auto pairings = ParsePairings(key);
    wellFormed = pairings && pairings->size() == 1;
  }
  return wellFormed ? "no motor " + key : "'" + key + "' is not a motor (ID:CH or #N)";
}

Options ParseOptions(const std::vector<std::string>& args) {
  Parser parser;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "-h") {
      parser.option("help", "");
      continue;
    }
    if (arg.rfind("--", 0) != 0) {
      parser.fail("unexpected argument \"" + arg + "\"");
      break;
    }
    std::string name = arg.substr(2), value;
    const auto eq = name.find('=');
    const bool inlineValue = eq != std::string::npos;
    if (inlineValue) {
      value = name.substr(eq + 1);
      name.erase(eq);
    }
    if (parser.takesValue(name) && !inlineValue) {
      if (i + 1 >= args.size()) {
        parser.fail("--" + name + " wants a value");
        break;
      }
      value = args[++i];
    } else if (!parser.takesValue(name) && inlineValue) {
      parser.fail("--" + name + " takes no value");
      break;
    }
    parser.option(name, value);
  }
  if (parser.options.error.empty()) parser.applyMotorSettings();
  return parser.options;
}

std::string HelpText() {
  return R"(Usage: ravlo-sim [OPTION]...
A stand-in for the radio transmitter and the motors behind it. Opens a pseudo-terminal,
publishes it in the port table under a COM name and prints, as its first line,
  port COMn /dev/pts/N
then answers the panel's frames until Ctrl-C or SIGTERM, which remove the table entry.
The port table is the directory $RAVLO_PORTS_DIR (default: $XDG_RUNTIME_DIR/ravlo-ports).

Motors
  --motor ID:CH[,CH...][@POS]  a motor paired with receiver ID (1-99) on channel(s) CH
                               (1-16), standing at POS percent (0-100, default 0);
                               0 is the Up (open) end, 100 the Down (closed) end
  --learnable                  an unpaired motor in programming mode: the next Learn
                               pairs it with the frame's ID and channels
  --program ID:CH              put that motor into programming mode (Learn adds
                               pairings, Delete removes them)
  --limits ID:CH=P1[,P2,P3,P4] middle limit points 1-4 in percent, '-' for none
                               (--limits 5:1=25,-,60 stores points 1 and 3)
  --no-ends ID:CH              the motor has no end limits yet: its position is not
                               reported valid and it ignores go-to-position
  --travel SECONDS             end-to-end travel time of every motor (default 20)

Line and view
  --name COMn                  publish under this name (default: the first free COMn)
  --listen [HOST:]PORT         serve the line on a TCP port instead, as ser2net does
                               (host 127.0.0.1 unless given, port 0 picks a free one);
                               prints "port tcp://HOST:PORT" first and publishes that
                               URL under the COM name
  --plain                      log lines even on a terminal
  --quiet                      print nothing after the first line
  --config FILE                read options from FILE, one a line, with or without the
                               dashes ("motor 5:1@40", "--fault split-reply"); '#'
                               starts a comment
  -h, --help                   this text
      --version                the program's version

Faults (for reliability tests; each can also be switched at run time)
  --fault NAME                 switch a fault on from the start (repeatable):
    drop-replies               status queries get no answer
    corrupt-check              replies go out with the check byte inverted
    split-reply                10 bytes of a reply at once, the 11th after --split-gap
    delay-reply                replies go out only after --delay
    noise                      each reply is replaced by 11 random bytes
    noise-mixed                every second reply is random bytes, valid ones between
  --delay MS                   reply delay of delay-reply (default 500)
  --split-gap MS               gap of split-reply (default 120)
  --seed N                     seed of the noise (default 1)

Run-time commands on stdin, one a line; on a terminal the keys in brackets act at once:
)" + CommandHelp();
}

}  // namespace ravlo::sim
