#pragma once
// What the verbs print: a failure on standard error, a motor's state on standard output as a
// line of text or a JSON object.
#include <map>
#include <string>

#include "link/motor_view.h"
#include "link/transmitter_link.h"

namespace ravlo::cli {

// "ravlo: text" on standard error.
void Fail(const std::string& text);
// "40 %"
std::string Percent(int p);
// "5:1: 40 %, limit points 1 2, standing"
std::string StateText(const link::MotorView& v);

// Prints states as they change; one line or one JSON object each.
class Printer {
 public:
  explicit Printer(bool json) : json_(json) {}
  // onlyChanged: nothing when the motor's line is the one printed last for it.
  void Print(const link::MotorView& v, bool onlyChanged);

 private:
  bool json_;
  std::map<link::MotorAddress, std::string> last_;
};

}  // namespace ravlo::cli
