#pragma once
// Keeps the simulator's pseudo-terminal listed in the port table under one COM name, also
// across an unplug and replug, and removes the entry at the end.
#include <optional>
#include <string>

namespace ravlo::sim {

class PortPublication {
 public:
  PortPublication() = default;
  ~PortPublication() { withdraw(); }
  PortPublication(const PortPublication&) = delete;
  PortPublication& operator=(const PortPublication&) = delete;

  // Publishes device under name (the first free COMn when empty). False on failure.
  bool publish(const std::string& device, const std::string& name = "");
  // Points the entry at a new device (after a replug), keeping the name.
  bool move(const std::string& newDevice);
  // Removes the entry if it still stands for our device.
  void withdraw();

  const std::string& name() const { return name_; }
  const std::string& device() const { return device_; }

 private:
  std::string name_;
  std::string device_;
};

}  // namespace ravlo::sim
