/*
 * Puts port names in case-insensitive text order, in place, for both EnumComPorts versions.
 */
#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "serial/port_discovery.h"

namespace ravlo {

void SortPortNames(std::vector<std::string>& names) {
  auto lower = [](unsigned char c) { return std::tolower(c); };
  // Stable: names differing only in case keep their incoming order.
  std::stable_sort(names.begin(), names.end(), [&](const std::string& a, const std::string& b) {
    return std::lexicographical_compare(
        a.begin(), a.end(), b.begin(), b.end(), [&](char x, char y) {
          // Without the cast, a negative char would be undefined behaviour in tolower.
          return lower(static_cast<unsigned char>(x)) < lower(static_cast<unsigned char>(y));
        });
  });
}

}  // namespace ravlo
