#pragma once
// The pressed look of the picture buttons. A press records every move it makes under the
// control that took the press; the release of that control undoes exactly those moves, in
// the order they were made. So a release never moves a control the press did not move, and
// a press whose release never arrives can be undone from elsewhere.
#include <vector>

#include "protocol/controls.h"

namespace ravlo {

class PressedOffsets {
 public:
  // Moves target by (dx, dy) and remembers it as part of the press on owner.
  void Move(Controls& controls, ControlId owner, ControlId target, int dx, int dy);
  // Undoes every move remembered for owner and forgets them. Nothing to undo: no change.
  void Release(Controls& controls, ControlId owner);
  // True while a move of a press on owner waits for its release.
  bool Held(ControlId owner) const;

 private:
  struct Entry {
    ControlId owner, target;
    int dx, dy;
  };
  std::vector<Entry> entries_;
};

}  // namespace ravlo
