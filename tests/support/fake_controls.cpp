/*
 * Loads a record for each control from the control table and keeps the stacking order in a
 * separate list, bottom first. Setters go through set(), which counts a change only when the value
 * differs. TopmostAt combines the records with the stack for hit tests.
 */
#include "tests/support/fake_controls.h"

#include <algorithm>

#include "ui/control_table.h"

namespace ravlo::testing {

FakeControls::FakeControls() {
  for (const ControlSpec& s : ControlTable()) {
    FakeControl& f = c(s.id);
    f.visible = s.visibleAtStart;
    f.left = s.left;
    f.top = s.top;
    f.width = s.width;
    f.height = s.height;
    f.fontColor = s.color;
    f.cursor = s.cursor;
    f.text = s.caption;
    // Replaces the table's size: 5 characters at pixel height 13 give 5 * 13 / 2 = 32 wide and 15
    // high.
    if (s.kind == ControlKind::CaptionLabel) {
      // Rough text size; tests of the layout use the real view.
      f.width = int(std::string(s.caption).size()) * s.font.pixelHeight / 2;
      f.height = s.font.pixelHeight + 2;
    }
    stack_.push_back(s.id);
  }
}

void FakeControls::BringToFront(ControlId id) {
  auto it = std::find(stack_.begin(), stack_.end(), id);
  // Windowed controls always stay above; a label is raised to just below them.
  auto firstWindowed = std::find_if(stack_.begin(), stack_.end(), [](ControlId x) {
    return x == ControlId::ComboBox2 || x == ControlId::ComboBox1 || x == ControlId::Edit4;
  });
  if (it == stack_.end() || it + 1 == firstWindowed) return;
  stack_.erase(it);
  // The erase invalidated the earlier iterator and may have shifted positions, so the place is
  // searched again.
  firstWindowed = std::find_if(stack_.begin(), stack_.end(), [](ControlId x) {
    return x == ControlId::ComboBox2 || x == ControlId::ComboBox1 || x == ControlId::Edit4;
  });
  stack_.insert(firstWindowed, id);
  ++changes;
}

void FakeControls::SetItems(ControlId id, const std::vector<std::string>& v) {
  set(id, c(id).items, v);
  // The selection is dropped even when the items are equal, and this reset is not counted in
  // changes.
  c(id).itemIndex = -1;
  c(id).text.clear();
}

void FakeControls::SetItemIndex(ControlId id, int index) {
  FakeControl& f = c(id);
  // With 3 items, index 3 becomes -1, which also empties the text.
  if (index < -1 || index >= int(f.items.size())) index = -1;
  set(id, f.itemIndex, index);
  f.text = index >= 0 ? f.items[size_t(index)] : std::string();
}

void FakeControls::ShowMessage(const std::string& text) {
  messages.push_back(text);
  // Runs after the message is stored, so the callback already finds it in messages.
  if (whileMessageOpen) whileMessageOpen();
}

void FakeControls::ShowErrorReport(const std::string& text) {
  errorReports.push_back(text);
}

ControlId FakeControls::TopmostAt(int x, int y) const {
  for (auto it = stack_.rbegin(); it != stack_.rend(); ++it) {
    const FakeControl& f = c(*it);
    // Right and bottom edges are exclusive: left 10 with width 5 covers x from 10 to 14.
    if (f.visible && x >= f.left && x < f.left + f.width && y >= f.top && y < f.top + f.height)
      return *it;
  }
  return ControlId::Count;
}

}  // namespace ravlo::testing
