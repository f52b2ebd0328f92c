/*
 * Turns the simulator's state into text for the live view, and turns typed lines or single keys
 * into calls on the Simulator. Keys have no handling of their own: KeyCommand yields a command
 * line, which the main loop hands to RunCommand, so both kinds of input pass the same checks and
 * get the same replies. Nothing is printed or remembered here. The selected motor belongs to the
 * caller, counts from 0, and is changed through RunCommand's reference parameter.
 */
#include "sim/console.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <optional>
#include <sstream>
#include <vector>

#include "sim/options.h"

namespace ravlo::sim {

namespace {

// Cells between the brackets; a bar takes two characters more.
constexpr int kBarWidth = 30;
constexpr size_t kFramesShown = 8;

// Clamping comes before the scaling so that both counts stay within 0 to kBarWidth; a negative
// count would become a huge size_t. A position of 42 gives 42 * 30 / 100 = 12.6, rounded to 13 '#'
// and 17 '.'.
std::string Bar(double position) {
  const int filled = int(std::lround(std::clamp(position, 0.0, 100.0) * kBarWidth / 100.0));
  std::string bar(1, '[');
  bar.append(size_t(filled), '#');
  bar.append(size_t(kBarWidth - filled), '.');
  bar += ']';
  return bar;
}

// A point that is not set shows as "-", so each value keeps its place: with none stored the text
// is "-,-,-,-".
std::string LimitPoints(const Motor& m) {
  std::string text;
  for (int n = 0; n < 4; ++n) {
    if (n) text += ',';
    text += m.limitPoints[size_t(n)] ? std::to_string(*m.limitPoints[size_t(n)]) : "-";
  }
  return text;
}

// Padded to a fixed width so that the frame times line up: 12345 ms gives "  12.345 s".
std::string Seconds(int64_t ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%8.3f s", double(ms) / 1000.0);
  return text;
}

// Splits at runs of white space, without quoting; a blank line gives an empty list.
std::vector<std::string> Words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// A whole word as a whole number; empty when it is none ("12ms", "", "1.5").
std::optional<long> Number(const std::string& word) {
  long value = 0;
  const char* end = word.data() + word.size();
  auto [ptr, ec] = std::from_chars(word.data(), end, value);
  // The error code covers text without leading digits and values too large for long, and the
  // pointer check catches trailing characters such as the "ms" in "12ms". A minus sign is
  // accepted, so callers test the range themselves.
  if (word.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

// "on" -> 1, "off" -> 0, nothing -> -1 (toggle), anything else -> -2.
int OnOff(const std::vector<std::string>& words, size_t at) {
  if (words.size() <= at) return -1;
  if (words[at] == "on") return 1;
  if (words[at] == "off") return 0;
  return -2;
}

}  // namespace

std::string RenderView(const Simulator& sim, int selectedMotor) {
  std::ostringstream out;
  out << "line " << (sim.plugged() ? sim.slavePath() : std::string("UNPLUGGED")) << "   travel "
      << sim.travelSeconds() << " s   frames " << sim.framesHeard() << "   bytes skipped "
      << sim.bytesSkipped() << "   replies " << sim.repliesSent() << "\n";
  const auto& motors = sim.motors();
  for (size_t i = 0; i < motors.size(); ++i) {
    const Motor& m = motors[i];
    char pos[16];
    std::snprintf(pos, sizeof pos, "%5.1f %%", m.position);
    // Motors are numbered from 1 on screen, so selectedMotor 0 marks "#1". The target is read only
    // after moving() has said yes. A target below the position counts as up: going from 60 to 20
    // shows "moving up". The three state texts are padded to equal length to keep the columns
    // after them in place.
    out << (int(i) == selectedMotor ? '>' : ' ') << '#' << (i + 1) << ' ' << m.pairingList() << "  "
        << Bar(m.position) << ' ' << pos << "  "
        << (m.moving() ? (*m.target < m.position ? "moving up  " : "moving down") : "standing   ")
        << "  points " << LimitPoints(m) << (m.endLimitsSet ? "" : "  no end limits")
        << (m.programming ? "  PROGRAMMING" : "") << "\n";
  }
  if (motors.empty()) out << " (no motors)\n";
  // Each name brings its own leading space, so the list can follow "faults:" directly.
  std::string faults;
  for (Fault f : kAllFaults)
    if (sim.fault(f)) faults += std::string(" ") + FaultName(f);
  out << "faults:" << (faults.empty() ? " none" : faults) << "\n";
  const auto& heard = sim.heard();
  // The sizes are compared before subtracting because an unsigned difference would wrap when fewer
  // than eight frames were heard. With 11 frames the loop starts at index 3 and shows 3 to 10, the
  // newest last.
  const size_t first = heard.size() > kFramesShown ? heard.size() - kFramesShown : 0;
  for (size_t i = first; i < heard.size(); ++i) {
    out << Seconds(heard[i].atMs) << "  " << heard[i].words;
    if (heard[i].copies > 1) out << "  x" << heard[i].copies;
    out << "\n";
  }
  return out.str();
}

// Nothing ties this text to the verb table in RunCommand or to the keys in KeyCommand; a change
// there has to be repeated here by hand.
std::string CommandHelp() {
  return R"(  fault NAME [on|off]          switch a fault, toggles without on/off; NAME is one of
                               drop-replies (d), corrupt-check (c), split-reply (s),
                               delay-reply (l), noise (n), noise-mixed (m)
  clear                        all faults off (0)
  unplug                       close the line like a pulled adapter (u)
  replug                       a new pseudo-terminal under the same name (r)
  select ID:CH|#N              the motor the keys act on (1-9)
  program ID:CH|#N [on|off]    programming mode of a motor, toggles without on/off (p)
  silent ID:CH|#N [on|off]     the motor answers no status query, toggles without on/off
  store ID:CH|#N POINT         store the motor's position as middle limit point 1-4
  delay MS                     the reply delay of delay-reply, 0 to 60000
  split-gap MS                 the gap of split-reply, 0 to 60000
  help                         this list (h)
  quit                         end (q)
)";
}

// Works in stages: look up the verb, reject surplus arguments, then let the verb's branch check
// the rest. A branch touches the simulator or the selection only after its checks pass, so a
// rejected command changes neither. A blank line returns an empty reply.
CommandResult RunCommand(Simulator& sim, const std::string& line, int& selectedMotor) {
  const auto words = Words(line);
  CommandResult result;
  if (words.empty()) return result;
  const std::string& verb = words[0];
  // Refers into result, so whatever the branches and motorArgument write is returned with it.
  std::string& reply = result.reply;

  // Every verb and the most arguments it takes; a bad argument is named with the reason.
  struct Verb {
    const char* name;
    size_t arguments;
  };
  // A new verb needs an entry here and a branch below; without the branch it would be accepted and
  // answer nothing. Only the maximum is checked from this table, so missing arguments are left to
  // the branches.
  static constexpr Verb kVerbs[] = {
      {"fault", 2},   {"clear", 0}, {"unplug", 0}, {"replug", 0}, {"select", 1},
      {"program", 2}, {"store", 2}, {"delay", 1},  {"help", 0},   {"split-gap", 1},
      {"quit", 0},    {"q", 0},     {"silent", 2},
  };
  const Verb* known = nullptr;
  for (const Verb& v : kVerbs)
    if (verb == v.name) known = &v;
  if (!known) {
    reply = "unknown command '" + verb + "' (help lists the commands)";
    return result;
  }
  // The subtraction cannot wrap, as words holds at least the verb. "select #1 #2" has two
  // arguments where one is allowed, so words[2], "#2", is named.
  if (words.size() - 1 > known->arguments) {
    reply = verb + ": unexpected argument '" + words[known->arguments + 1] + "'";
    return result;
  }
  // The motor named by the first argument, or -1 with the reply saying why there is none.
  auto motorArgument = [&]() {
    if (words.size() < 2) {
      reply = verb + " wants a motor: ID:CH or #N";
      return -1;
    }
    const int index = FindMotor(sim.motors(), words[1]);
    if (index < 0) reply = NoMotor(words[1]);
    return index;
  };
  auto motorName = [](int index) { return "motor #" + std::to_string(index + 1); };

  if (verb == "quit" || verb == "q") {
    result.quit = true;
  } else if (verb == "help") {
    reply = "commands, one a line (on a terminal the keys in brackets):\n" + CommandHelp();
  } else if (verb == "fault") {
    std::string names;
    for (Fault f : kAllFaults) names += std::string(names.empty() ? "" : ", ") + FaultName(f);
    // Words are looked up only when present; a missing name and an unknown one both leave f empty,
    // which is why the size is tested again first below.
    const auto f = words.size() >= 2 ? FaultByName(words[1]) : std::nullopt;
    const int on = OnOff(words, 2);
    if (words.size() < 2) {
      reply = "fault wants a fault name: " + names;
    } else if (!f) {
      reply = "unknown fault '" + words[1] + "' (" + names + ")";
    } else if (on == -2) {
      reply = "fault " + words[1] + ": '" + words[2] + "' is not on or off";
    } else {
      sim.setFault(*f, on == -1 ? !sim.fault(*f) : on == 1);
      reply = std::string(FaultName(*f)) + (sim.fault(*f) ? " on" : " off");
    }
  } else if (verb == "clear") {
    for (Fault f : kAllFaults) sim.setFault(f, false);
    reply = "all faults off";
  } else if (verb == "unplug") {
    if (!sim.plugged()) {
      reply = "already unplugged";
    } else {
      sim.unplug();
      reply = "unplugged";
    }
  } else if (verb == "replug") {
    if (sim.plugged()) {
      reply = "already plugged in";
    } else {
      reply = sim.replug() ? "plugged in: " + sim.slavePath() : "replug failed: no new line";
    }
  } else if (verb == "select") {
    // A motor that is not found leaves the earlier selection in place.
    if (const int index = motorArgument(); index >= 0) {
      selectedMotor = index;
      reply = motorName(index) + " selected";
    }
  } else if (verb == "program") {
    // The conditions below test the index first, so when both the motor and the on/off word are
    // bad, the reply about the motor is kept.
    const int index = motorArgument();
    const int on = OnOff(words, 2);
    if (index >= 0 && on == -2) {
      reply = "program " + words[1] + ": '" + words[2] + "' is not on or off";
    } else if (index >= 0) {
      Motor& m = sim.motors()[size_t(index)];
      m.programming = on == -1 ? !m.programming : on == 1;
      reply =
          motorName(index) + (m.programming ? " in programming mode" : " out of programming mode");
    }
  } else if (verb == "silent") {
    const int index = motorArgument();
    const int on = OnOff(words, 2);
    if (index >= 0 && on == -2) {
      reply = "silent " + words[1] + ": '" + words[2] + "' is not on or off";
    } else if (index >= 0) {
      Motor& m = sim.motors()[size_t(index)];
      m.silent = on == -1 ? !m.silent : on == 1;
      reply = motorName(index) + (m.silent ? " answers no status query" : " answers again");
    }
  } else if (verb == "store") {
    const int index = motorArgument();
    const auto point = words.size() >= 3 ? Number(words[2]) : std::nullopt;
    if (index >= 0 && words.size() < 3) {
      reply = "store wants a limit point (1 to 4) after the motor";
    } else if (index >= 0 && (!point || *point < 1 || *point > 4)) {
      // A number out of range is shown bare and anything else in quotes: "7" gives "limit point 7
      // is not 1 to 4", "x" gives "limit point 'x' is not 1 to 4".
      reply = "limit point " + (point ? words[2] : "'" + words[2] + "'") + " is not 1 to 4";
    } else if (index >= 0) {
      sim.storeLimitPoint(size_t(index), int(*point));
      reply = motorName(index) + ": limit point " + words[2] + " stored";
    }
  } else if (verb == "delay" || verb == "split-gap") {
    const auto ms = words.size() >= 2 ? Number(words[1]) : std::nullopt;
    if (words.size() < 2) {
      reply = verb + " wants milliseconds, 0 to 60000";
    } else if (!ms || *ms < 0 || *ms > 60000) {
      reply = verb + ": '" + words[1] + "' is not 0 to 60000 ms";
    } else {
      // The range check has already passed, so narrowing to int loses nothing.
      verb == "delay" ? sim.setReplyDelayMs(int(*ms)) : sim.setSplitGapMs(int(*ms));
      reply = verb + " " + words[1] + " ms";
    }
  }
  return result;
}

// The fault and program lines carry no on/off word, so pressing the same key again switches back.
std::string KeyCommand(char key, int selectedMotor) {
  switch (key) {
    case 'd':
      return "fault drop-replies";
    case 'c':
      return "fault corrupt-check";
    case 's':
      return "fault split-reply";
    case 'l':
      return "fault delay-reply";
    case 'n':
      return "fault noise";
    case 'm':
      return "fault noise-mixed";
    case '0':
      return "clear";
    case 'u':
      return "unplug";
    case 'r':
      return "replug";
    case 'p':
      return "program #" + std::to_string(selectedMotor + 1);
    case 'h':
    case '?':
      return "help";
    case 'q':
      return "quit";
    default:
      break;
  }
  // Motors after the ninth have no key. A digit without a motor still yields a command, and
  // RunCommand answers that there is none.
  if (key >= '1' && key <= '9') return std::string("select #") + key;
  return "";
}

}  // namespace ravlo::sim
