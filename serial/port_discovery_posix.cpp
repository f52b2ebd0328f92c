// Port discovery on POSIX systems: the names of the port table.
#include "serial/port_discovery.h"
#include "serial/port_table.h"

namespace ravlo {

bool EnumComPorts(std::vector<std::string>& strings) {
  const auto table = ListPortTable();
  if (!table) return false;  // no table and no hardware: the list stays as it was
  std::vector<std::string> names;
  names.reserve(table->size());
  for (const PortEntry& e : *table) names.push_back(e.name);
  SortPortNames(names);
  strings = std::move(names);
  return true;
}

}  // namespace ravlo
