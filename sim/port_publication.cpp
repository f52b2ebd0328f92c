/*
 * Registers a device in the port table and remembers the name and device together, because
 * removing or moving the entry later needs both.
 */
#include "sim/port_publication.h"

#include "serial/port_table.h"

namespace ravlo::sim {

bool PortPublication::publish(const std::string& device, const std::string& name) {
  withdraw();
  auto used = PublishPort(device, name);
  if (!used) return false;
  name_ = *used;
  device_ = device;
  return true;
}

bool PortPublication::move(const std::string& newDevice) {
  if (name_.empty()) return false;
  // A copy, because name_ is emptied before publish() gets it.
  const std::string name = name_;
  UnpublishPort(name_, device_);
  name_.clear();
  return publish(newDevice, name);
}

void PortPublication::withdraw() {
  if (name_.empty()) return;
  UnpublishPort(name_, device_);
  name_.clear();
  device_.clear();
}

}  // namespace ravlo::sim
