// The receiver ID box with any list, selection and text: the change handler either takes an
// ID from 0 to 99 or throws std::invalid_argument leaving the state as it was; the key filter
// passes only Backspace and digits.
//
// Input: byte 0 the item index (-1..6), byte 1 how many list entries follow ('\n'-separated),
// the rest the entries and finally the text field.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "panel/receiver_id.h"
#include "protocol/controller_state.h"
#include "protocol/panel_context.h"
#include "serial/tcomm.h"
#include "tests/support/fake_controls.h"
#include "tests/support/fake_serial_platform.h"
#include "tests/support/manual_clock.h"

using namespace ravlo;
using namespace ravlo::testing;

namespace {

using fuzzing::Require;

struct Rig {
  ManualClock clock;
  FakeLine line;
  FakeControls controls;
  TControllerState state;
  TComm comm{clock, std::make_unique<FakeSerialPlatform>(line), CommHooks{}};
  PanelContext ctx{state, comm, controls, nullptr};
  Rig() { state.SetStartValues(); }
};

bool AllDigits(const std::string& s, size_t from) {
  if (from >= s.size()) return false;
  for (size_t i = from; i < s.size(); ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const std::string rest(reinterpret_cast<const char*>(data + 2), size - 2);

  for (char key : rest) {
    const char kept = ComboBox1KeyPress(key);
    Require(kept == 0 || kept == 8 || (kept >= '0' && kept <= '9'));
    Require(kept == 0 || kept == key);
  }

  Rig rig;
  std::vector<std::string> items;
  size_t pos = 0;
  for (int n = data[1] % 8; n > 0; --n) {
    const size_t end = rest.find('\n', pos);
    if (end == std::string::npos) break;
    items.push_back(rest.substr(pos, end - pos));
    pos = end + 1;
  }
  const std::string text = rest.substr(pos);
  if (data[1] & 0x80) items.push_back(rig.state.GroupText);
  rig.controls.SetItems(ControlId::ComboBox1, items);
  rig.controls.SetItemIndex(ControlId::ComboBox1, int(data[0] % 8) - 1);
  rig.controls.SetText(ControlId::ComboBox1, text);

  rig.state.ReceiverId = 42;
  rig.state.CurrentSlot = SlotOf(42);
  try {
    ComboBox1Change(rig.ctx);
    Require(rig.state.ReceiverId >= 0 && rig.state.ReceiverId <= kMaxReceiverId);
    Require(rig.state.CurrentSlot == SlotOf(rig.state.ReceiverId));
  } catch (const std::invalid_argument&) {
    Require(rig.state.ReceiverId == 42 && rig.state.CurrentSlot == SlotOf(42));
  }

  // The conversion alone: it returns only for an optional sign and digits.
  try {
    const int32_t value = DecimalToInt(text);
    Require(AllDigits(text, text[0] == '+' || text[0] == '-' ? 1 : 0));
    Require(std::to_string(value).size() <= text.size() + 1);
  } catch (const std::invalid_argument&) {
  }
  return 0;
}
