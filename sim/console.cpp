#include "sim/console.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <vector>

#include "sim/options.h"

namespace ravlo::sim {

namespace {

constexpr int kBarWidth = 30;
constexpr size_t kFramesShown = 8;

std::string Bar(double position) {
  const int filled = int(std::lround(std::clamp(position, 0.0, 100.0) * kBarWidth / 100.0));
  std::string bar(1, '[');
  bar.append(size_t(filled), '#');
  bar.append(size_t(kBarWidth - filled), '.');
  bar += ']';
  return bar;
}

std::string LimitPoints(const Motor& m) {
  std::string text;
  for (int n = 0; n < 4; ++n) {
    if (n) text += ',';
    text += m.limitPoints[size_t(n)] ? std::to_string(*m.limitPoints[size_t(n)]) : "-";
  }
  return text;
}

std::string Pairings(const Motor& m) {
  if (m.pairings.empty()) return "unpaired";
  std::string text;
  for (const Pairing& p : m.pairings) {
    if (!text.empty()) text += ' ';
    text += std::to_string(p.receiverId) + ":" + std::to_string(p.channel);
  }
  return text;
}

std::string Seconds(int64_t ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%8.3f s", double(ms) / 1000.0);
  return text;
}

std::vector<std::string> Words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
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
    out << (int(i) == selectedMotor ? '>' : ' ') << '#' << (i + 1) << ' ' << Pairings(m) << "  "
        << Bar(m.position) << ' ' << pos << "  "
        << (m.moving() ? (*m.target < m.position ? "moving up  " : "moving down") : "standing   ")
        << "  points " << LimitPoints(m) << (m.endLimitsSet ? "" : "  no end limits")
        << (m.programming ? "  PROGRAMMING" : "") << "\n";
  }
  if (motors.empty()) out << " (no motors)\n";
  std::string faults;
  for (Fault f : kAllFaults)
    if (sim.fault(f)) faults += std::string(" ") + FaultName(f);
  out << "faults:" << (faults.empty() ? " none" : faults) << "\n";
  const auto& heard = sim.heard();
  const size_t first = heard.size() > kFramesShown ? heard.size() - kFramesShown : 0;
  for (size_t i = first; i < heard.size(); ++i) {
    out << Seconds(heard[i].atMs) << "  " << heard[i].words;
    if (heard[i].copies > 1) out << "  x" << heard[i].copies;
    out << "\n";
  }
  return out.str();
}

CommandResult RunCommand(Simulator& sim, const std::string& line, int& selectedMotor) {
  const auto words = Words(line);
  CommandResult result;
  if (words.empty()) return result;
  const std::string& verb = words[0];
  auto motorAt = [&](size_t at) {
    return words.size() > at ? FindMotor(sim.motors(), words[at]) : -1;
  };

  if (verb == "quit" || verb == "q") {
    result.quit = true;
  } else if (verb == "help") {
    result.reply = HelpText();
  } else if (verb == "fault" && words.size() >= 2) {
    auto f = FaultByName(words[1]);
    const int on = OnOff(words, 2);
    if (!f || on == -2) {
      result.reply = "usage: fault NAME [on|off]";
    } else {
      sim.setFault(*f, on == -1 ? !sim.fault(*f) : on == 1);
      result.reply = std::string(FaultName(*f)) + (sim.fault(*f) ? " on" : " off");
    }
  } else if (verb == "clear") {
    for (Fault f : kAllFaults) sim.setFault(f, false);
    result.reply = "all faults off";
  } else if (verb == "unplug") {
    sim.unplug();
    result.reply = "unplugged";
  } else if (verb == "replug") {
    result.reply = sim.replug() ? "plugged in: " + sim.slavePath() : "already plugged in";
  } else if (verb == "select" && motorAt(1) >= 0) {
    selectedMotor = motorAt(1);
  } else if (verb == "program" && motorAt(1) >= 0 && OnOff(words, 2) != -2) {
    Motor& m = sim.motors()[size_t(motorAt(1))];
    const int on = OnOff(words, 2);
    m.programming = on == -1 ? !m.programming : on == 1;
    result.reply = "motor #" + std::to_string(motorAt(1) + 1) +
                   (m.programming ? " in programming mode" : " out of programming mode");
  } else if (verb == "store" && motorAt(1) >= 0 && words.size() == 3 &&
             (words[2] == "1" || words[2] == "2" || words[2] == "3" || words[2] == "4")) {
    sim.storeLimitPoint(size_t(motorAt(1)), words[2][0] - '0');
    result.reply = "stored";
  } else if ((verb == "delay" || verb == "split-gap") && words.size() == 2) {
    int ms = 0;
    std::istringstream in(words[1]);
    if (!(in >> ms) || ms < 0 || ms > 60000) {
      result.reply = "usage: " + verb + " MS (0 to 60000)";
    } else {
      verb == "delay" ? sim.setReplyDelayMs(ms) : sim.setSplitGapMs(ms);
      result.reply = verb + " " + std::to_string(ms) + " ms";
    }
  } else {
    result.reply = "unknown command \"" + line + "\" (help lists them)";
  }
  return result;
}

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
    case 'q':
      return "quit";
    default:
      break;
  }
  if (key >= '1' && key <= '9') return std::string("select #") + key;
  return "";
}

}  // namespace ravlo::sim
