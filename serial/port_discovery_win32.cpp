// Port discovery on Windows: the values of the registry's serial device map.
#include <windows.h>

#include <cstring>

#include "serial/port_discovery.h"

namespace ravlo {

bool EnumComPorts(std::vector<std::string>& strings) {
  HKEY key = nullptr;
  // RegOpenKeyExA: ERROR_SUCCESS, or the error code itself.
  if (::RegOpenKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) !=
      ERROR_SUCCESS)
    return false;

  std::vector<std::string> found;
  bool replaced = false;
  for (DWORD index = 0;; ++index) {
    char name[256];
    BYTE data[256];
    DWORD nameSize = sizeof name;  // both sizes are in-out: reset before every call
    DWORD dataSize = sizeof data;
    DWORD type = 0;
    // RegEnumValueA: ERROR_SUCCESS, ERROR_NO_MORE_ITEMS after the last value, or another error
    // code (ERROR_MORE_DATA when a name or the data does not fit).
    const LONG result =
        ::RegEnumValueA(key, index, name, &nameSize, nullptr, &type, data, &dataSize);
    if (result == ERROR_SUCCESS) {
      // The data is the port name; its terminating zero is not part of it.
      const char* text = reinterpret_cast<const char*>(data);
      found.emplace_back(text, ::strnlen(text, dataSize));
      continue;
    }
    if (result == ERROR_NO_MORE_ITEMS) {
      SortPortNames(found);
      strings = std::move(found);
      replaced = true;
    }
    break;  // any other result: the list stays as it was
  }
  // RegCloseKey: ERROR_SUCCESS, or the error code itself; nothing to do about a failure.
  (void)::RegCloseKey(key);
  return replaced;
}

}  // namespace ravlo
