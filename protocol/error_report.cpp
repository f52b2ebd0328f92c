/*
 * Catches what a handler throws and shows it through the controls, so the caller carries on;
 * separate text helpers shape the message and the title.
 */
#include "protocol/error_report.h"

#include <exception>

namespace ravlo {

std::string ErrorReportText(const std::string& message) {
  // Letters and digits sort after the full stop, "!" and blanks do not.
  if (!message.empty() && static_cast<unsigned char>(message.back()) > '.') return message + ".";
  return message;
}

std::string ApplicationTitle(const std::string& programFileName) {
  std::string name = programFileName;
  // The folder part goes first, since a dot in a folder name would otherwise cut the title short:
  // "/v1.2/Panel.exe" gives "Panel".
  const std::size_t slash = name.find_last_of("/\\");
  if (slash != std::string::npos) name.erase(0, slash + 1);
  const std::size_t dot = name.find('.');
  if (dot != std::string::npos) name.erase(dot);
  for (std::size_t i = 1; i < name.size(); ++i) {
    if (name[i] >= 'A' && name[i] <= 'Z') name[i] = char(name[i] - 'A' + 'a');
  }
  return name;
}

void RunHandler(Controls& controls, const std::function<void()>& handler) {
  try {
    handler();
  } catch (const std::exception& e) {
    controls.ShowErrorReport(ErrorReportText(e.what()));
  } catch (...) {
    controls.ShowErrorReport(ErrorReportText("Unknown error"));
  }
}

}  // namespace ravlo
