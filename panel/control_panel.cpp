#include "panel/control_panel.h"

#include "protocol/transmit_tick.h"

namespace ravlo {

bool ControlPanel::IdChosenOrEndPress(ControlId label) {
  if (!ctx_.controls.Text(ControlId::ComboBox1).empty()) return true;
  ctx_.controls.ShowMessage(ctx_.state.MsgSelectId);
  EndPressAfterMessage(label);
  return false;
}

bool ControlPanel::GateOrEndPress(ControlId label) {
  if (CommandGate(ctx_)) return true;
  EndPressAfterMessage(label);
  return false;
}

void ControlPanel::ChannelMouseDown(const ChannelButton& b) {
  Controls& controls = ctx_.controls;
  pressed_.Move(controls, b.label, b.label, 1, 1);
  if (!IdChosenOrEndPress(b.label)) return;

  TChannelMask& mask = ctx_.state.CurrentMask();
  mask ^= b.MaskBit();
  // The hover picture stays as it is: the mouse is over the button, so it is shown, below
  // the selected picture and above the normal one.
  if (mask & b.MaskBit()) {
    controls.Show(b.selected);
    controls.Hide(b.normal);
  } else {
    controls.Hide(b.selected);
    controls.Show(b.normal);
  }
}

void ControlPanel::FullRangeMouseDown() {
  constexpr ControlId label = ControlId::Label_quan_ping;
  pressed_.Move(ctx_.controls, label, ControlId::Image_quan_pin_en, 0, 2);
  pressed_.Move(ctx_.controls, label, ControlId::Label6, 0, 2);
  if (!IdChosenOrEndPress(label)) return;

  // All sixteen, or none when all sixteen are chosen already. The channel pictures follow at
  // the next hover refresh.
  TChannelMask& mask = ctx_.state.CurrentMask();
  mask = mask == 0xFFFF ? 0x0000 : 0xFFFF;
}

void ControlPanel::MotionMouseDown(const MotionButton& b) {
  pressed_.Move(ctx_.controls, b.label, b.hover, 0, 2);
  if (!GateOrEndPress(b.label)) return;

  QueueCommand(ctx_.state, kCmdMotion, b.parameter);
  // A motion command ends any slider target the user was holding.
  ctx_.state.Tracking = false;
  ctx_.state.Dragging = false;
}

void ControlPanel::PairingMouseDown(const PairingButton& b) {
  pressed_.Move(ctx_.controls, b.label, b.hover, 0, 2);
  pressed_.Move(ctx_.controls, b.label, b.caption, 0, 2);
  if (!GateOrEndPress(b.label)) return;

  QueueCommand(ctx_.state, kCmdMotion, b.parameter);
}

void ControlPanel::LimitPointMouseDown(const LimitPointButton& b) {
  // A point the receiver has not stored takes no press at all.
  if (!(ctx_.state.StatusByte & b.statusBit)) return;

  pressed_.Move(ctx_.controls, b.label, b.label, 1, 1);
  pressed_.Move(ctx_.controls, b.label, b.selected, 1, 1);
  if (!GateOrEndPress(b.label)) return;

  QueueCommand(ctx_.state, kCmdMotion, uint8_t(b.number));
}

}  // namespace ravlo
