/*
 * Formats a motor's state as text or JSON and prints it, remembering the last line for each
 * address so that repeats can be dropped.
 */
#include "cli/output.h"

#include <nlohmann/json.hpp>

#include <cstdio>

#include "link/motor_view_json.h"

namespace ravlo::cli {

void Fail(const std::string& text) {
  std::fprintf(stderr, "ravlo: %s\n", text.c_str());
}

std::string Percent(int p) {
  return std::to_string(p) + " %";
}

std::string StateText(const link::MotorView& v) {
  std::string text = link::Describe(v.address) + ": ";
  // Without a reply, position, limit points and motion are left out.
  if (!v.replying) return text + "no reply";
  text += v.position ? Percent(*v.position) : "position not valid";
  text += ", limit points ";
  std::string points;
  for (int n : v.limitPoints) {
    if (!points.empty()) points += ' ';
    points += std::to_string(n);
  }
  text += points.empty() ? "none" : points;
  text += v.moving ? ", moving" : ", standing";
  return text;
}

void Printer::Print(const link::MotorView& v, bool onlyChanged) {
  const std::string line = json_ ? link::ViewJson(v).dump() : StateText(v);
  // A new address starts with an empty string, so its first line is printed even with onlyChanged.
  auto& last = last_[v.address];
  if (onlyChanged && line == last) return;
  last = line;
  std::printf("%s\n", line.c_str());
  // Piped output is buffered; flushing delivers each line at once.
  std::fflush(stdout);
}

}  // namespace ravlo::cli
