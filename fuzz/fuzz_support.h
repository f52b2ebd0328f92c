#pragma once
// What the fuzz targets share: the check that ends a run, as a finding, when the code under
// test breaks a promise, and the bridge's two motors the page's and the socket's targets
// address (one plain, one on two channels and inverted).
#include <cstdlib>
#include <vector>

#include "bridge/config.h"

namespace ravlo::fuzzing {

inline void Require(bool condition) {
  if (!condition) std::abort();
}

inline std::vector<bridge::MotorConfig> TwoMotors() {
  bridge::MotorConfig living{"living_room", 5, 0x0001, "blind", false};
  bridge::MotorConfig pair{"pair", 12, 0x0300, "", true};
  return {living, pair};
}

}  // namespace ravlo::fuzzing
