#pragma once
// The application's default error report for exceptions that leave a handler.
#include <functional>
#include <string>

#include "protocol/controls.h"

namespace ravlo {

// The message with a full stop appended when its last character sorts after the full stop.
std::string ErrorReportText(const std::string& message);

// The application's title: the program file's name up to its first dot, every letter after
// the first in lower case ("Ravlo_Motor_Control.exe" -> "Ravlo_motor_control").
std::string ApplicationTitle(const std::string& programFileName);

// Runs a handler; an exception that leaves it is shown by the error report and the program
// goes on.
void RunHandler(Controls& controls, const std::function<void()>& handler);

}  // namespace ravlo
