#include "panel/pressed_offsets.h"

#include <algorithm>

namespace ravlo {

void PressedOffsets::Move(Controls& controls, ControlId owner, ControlId target, int dx, int dy) {
  controls.MoveBy(target, dx, dy);
  entries_.push_back({owner, target, dx, dy});
}

void PressedOffsets::Release(Controls& controls, ControlId owner) {
  // Take the entries out first: undoing them calls into the controls, and nothing that runs
  // from there may see them twice.
  std::vector<Entry> undo;
  auto keep = std::stable_partition(entries_.begin(), entries_.end(),
                                    [owner](const Entry& e) { return e.owner != owner; });
  undo.assign(keep, entries_.end());
  entries_.erase(keep, entries_.end());
  for (const Entry& e : undo) controls.MoveBy(e.target, -e.dx, -e.dy);
}

bool PressedOffsets::Held(ControlId owner) const {
  return std::any_of(entries_.begin(), entries_.end(),
                     [owner](const Entry& e) { return e.owner == owner; });
}

}  // namespace ravlo
