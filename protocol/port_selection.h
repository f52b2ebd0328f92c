#pragma once
// Choosing the serial port in ComboBox2.
#include <optional>
#include <string>

#include "protocol/panel_context.h"

namespace ravlo {

// The port number of a name "COMn" (n >= 1), or nullopt for any other text.
std::optional<TComPortNumber> PortNumberOfName(const std::string& name);

// The change handler of ComboBox2: closes the open port, configures Comm1 for 2400 bit/s
// 8N1 and opens the chosen one. ECommError from the open leaves the handler.
void ComboBox2Change(PanelContext& ctx);

}  // namespace ravlo
