#include "protocol/port_selection.h"

#include <cstddef>
#include <vector>

namespace ravlo {

namespace {
constexpr int kHighestPortNumber = 255;  // the largest COM number the systems hand out
}

std::optional<TComPortNumber> PortNumberOfName(const std::string& name) {
  // "COM" and a decimal number from 1 up, exactly as the component builds the name back.
  if (name.size() < 4 || name.compare(0, 3, "COM") != 0 || name[3] == '0') return std::nullopt;
  int number = 0;
  for (std::size_t i = 3; i < name.size(); ++i) {
    const char ch = name[i];
    if (ch < '0' || ch > '9') return std::nullopt;
    number = number * 10 + (ch - '0');
    if (number > kHighestPortNumber) return std::nullopt;
  }
  return TComPortNumber(number - 1);
}

void ComboBox2Change(PanelContext& ctx) {
  TComm& comm = ctx.comm;
  // Choosing again always closes the current port first, even for the same name.
  if (comm.PortOpen()) comm.SetPortOpen(false);

  const int index = ctx.controls.ItemIndex(ControlId::ComboBox2);
  const std::vector<std::string> items = ctx.controls.Items(ControlId::ComboBox2);
  const std::string name =
      index >= 0 && std::size_t(index) < items.size() ? items[std::size_t(index)] : std::string();

  if (name == "OFF") {
    ctx.state.PortReady = false;
    return;
  }
  // Every listed "COMn" opens the port it names, also beyond COM16. Anything else (no
  // selection, a name without a port number) names no port: nothing is opened rather than
  // the port chosen before.
  const std::optional<TComPortNumber> port = PortNumberOfName(name);
  if (!port) return;
  comm.SetCommPort(*port);

  comm.SetInputLen(0);
  comm.SetRThreshold(1);
  comm.SetBaudRate(TBaudRate::br2400);
  comm.SetDataBits(TDataBits::DB8);
  comm.SetHwHandShaking(THWHandShaking::hhNone);
  comm.SetDataCount(0);    // the port is closed here, so nothing is discarded
  comm.SetPortOpen(true);  // ECommError when the port cannot be opened
  if (comm.PortOpen()) ctx.state.PortReady = true;
}

}  // namespace ravlo
