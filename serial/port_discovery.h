#pragma once
// Discovery of the serial ports the system knows, as names "COMn".
#include <string>
#include <vector>

namespace ravlo {

// Replaces the whole content of strings with the port names found, sorted ascending by
// case-insensitive text ("COM10" before "COM2"). When the system's table cannot be read,
// strings stays unchanged. Returns true when the content was replaced.
bool EnumComPorts(std::vector<std::string>& strings);

// Case-insensitive ascending sort of port names, as the discovery returns them.
void SortPortNames(std::vector<std::string>& names);

}  // namespace ravlo
