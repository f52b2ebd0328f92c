#include "panel/receiver_id.h"

#include <cstdint>

namespace ravlo {

int32_t DecimalToInt(const std::string& text) {
  auto fail = [&text] {
    return std::invalid_argument("'" + text + "' is not a valid integer value");
  };
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == text.size()) throw fail();
  int64_t value = 0;
  for (; i < text.size(); ++i) {
    const char ch = text[i];
    if (ch < '0' || ch > '9') throw fail();
    value = value * 10 + (ch - '0');
    if (value > int64_t(INT32_MAX) + 1) throw fail();
  }
  if (negative) value = -value;
  if (value > INT32_MAX) throw fail();
  return int32_t(value);
}

void ComboBox1Change(PanelContext& ctx) {
  Controls& controls = ctx.controls;
  TControllerState& state = ctx.state;

  const int index = controls.ItemIndex(ControlId::ComboBox1);
  const std::vector<std::string> items = controls.Items(ControlId::ComboBox1);
  const bool groupEntryChosen =
      index >= 0 && size_t(index) < items.size() && items[size_t(index)] == state.GroupText;
  const std::string text = controls.Text(ControlId::ComboBox1);

  if (!text.empty()) {
    int32_t id = 0;
    if (!groupEntryChosen) {
      // The Group test looks at the list entry, the conversion at the text field: a typed
      // "0" or "00" is ID 0 without the Group entry being chosen.
      id = DecimalToInt(text);
      // A pasted "-1" converts, but no slot of the table belongs to it.
      if (id < 0 || id > kMaxReceiverId)
        throw std::invalid_argument("'" + text + "' is not a receiver ID from 0 to 99");
    }
    state.ReceiverId = id;
  }
  state.CurrentSlot = SlotOf(state.ReceiverId);
}

char ComboBox1KeyPress(char key) {
  constexpr char kBackspace = 8;
  if (key == kBackspace || (key >= '0' && key <= '9')) return key;
  return 0;
}

}  // namespace ravlo
