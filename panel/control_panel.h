#pragma once
// The press and release handlers of the panel's command buttons: the sixteen channels and
// Full Range, Up, Stop and Down, Learn and Delete, the four middle limit points.
// Each handler is a thin entry into one routine per family. None looks at the mouse button,
// the shift keys or the mouse position: any button acts.
#include "panel/button_tables.h"
#include "panel/pressed_offsets.h"
#include "protocol/panel_context.h"

namespace ravlo {

class ControlPanel {
 public:
  explicit ControlPanel(PanelContext& ctx) : ctx_(ctx) {}

  // Shared routines.
  void ChannelMouseDown(const ChannelButton& button);
  void FullRangeMouseDown();
  void MotionMouseDown(const MotionButton& button);
  void PairingMouseDown(const PairingButton& button);
  void LimitPointMouseDown(const LimitPointButton& button);
  // Every release: undoes exactly what the press on that mouse label applied.
  void ButtonMouseUp(ControlId label) { pressed_.Release(ctx_.controls, label); }

  void ChannelMouseDown(int n) { ChannelMouseDown(kChannelButtons[size_t(n - 1)]); }
  void ChannelMouseUp(int n) { ButtonMouseUp(Label_ch(n)); }
  void LimitPointMouseDown(int n) { LimitPointMouseDown(kLimitPointButtons[size_t(n - 1)]); }
  void LimitPointMouseUp(int n) { ButtonMouseUp(Label_XWD(n)); }

  // Channels.
  void Label_ch1MouseDown() { ChannelMouseDown(1); }
  void Label_ch2MouseDown() { ChannelMouseDown(2); }
  void Label_ch3MouseDown() { ChannelMouseDown(3); }
  void Label_ch4MouseDown() { ChannelMouseDown(4); }
  void Label_ch5MouseDown() { ChannelMouseDown(5); }
  void Label_ch6MouseDown() { ChannelMouseDown(6); }
  void Label_ch7MouseDown() { ChannelMouseDown(7); }
  void Label_ch8MouseDown() { ChannelMouseDown(8); }
  void Label_ch9MouseDown() { ChannelMouseDown(9); }
  void Label_ch10MouseDown() { ChannelMouseDown(10); }
  void Label_ch11MouseDown() { ChannelMouseDown(11); }
  void Label_ch12MouseDown() { ChannelMouseDown(12); }
  void Label_ch13MouseDown() { ChannelMouseDown(13); }
  void Label_ch14MouseDown() { ChannelMouseDown(14); }
  void Label_ch15MouseDown() { ChannelMouseDown(15); }
  void Label_ch16MouseDown() { ChannelMouseDown(16); }
  void Label_ch1MouseUp() { ChannelMouseUp(1); }
  void Label_ch2MouseUp() { ChannelMouseUp(2); }
  void Label_ch3MouseUp() { ChannelMouseUp(3); }
  void Label_ch4MouseUp() { ChannelMouseUp(4); }
  void Label_ch5MouseUp() { ChannelMouseUp(5); }
  void Label_ch6MouseUp() { ChannelMouseUp(6); }
  void Label_ch7MouseUp() { ChannelMouseUp(7); }
  void Label_ch8MouseUp() { ChannelMouseUp(8); }
  void Label_ch9MouseUp() { ChannelMouseUp(9); }
  void Label_ch10MouseUp() { ChannelMouseUp(10); }
  void Label_ch11MouseUp() { ChannelMouseUp(11); }
  void Label_ch12MouseUp() { ChannelMouseUp(12); }
  void Label_ch13MouseUp() { ChannelMouseUp(13); }
  void Label_ch14MouseUp() { ChannelMouseUp(14); }
  void Label_ch15MouseUp() { ChannelMouseUp(15); }
  void Label_ch16MouseUp() { ChannelMouseUp(16); }

  // Full Range.
  void Label_quan_pingMouseDown() { FullRangeMouseDown(); }
  void Label_quan_pingMouseUp() { ButtonMouseUp(ControlId::Label_quan_ping); }

  // Up, Stop, Down.
  void Label_shangMouseDown() { MotionMouseDown(kUpButton); }
  void Label_tingMouseDown() { MotionMouseDown(kStopButton); }
  void Label_xiaMouseDown() { MotionMouseDown(kDownButton); }
  void Label_shangMouseUp() { ButtonMouseUp(kUpButton.label); }
  void Label_tingMouseUp() { ButtonMouseUp(kStopButton.label); }
  void Label_xiaMouseUp() { ButtonMouseUp(kDownButton.label); }

  // Learn, Delete.
  void Label_dui_maMouseDown() { PairingMouseDown(kLearnButton); }
  void Label_shan_maMouseDown() { PairingMouseDown(kDeleteButton); }
  void Label_dui_maMouseUp() { ButtonMouseUp(kLearnButton.label); }
  void Label_shan_maMouseUp() { ButtonMouseUp(kDeleteButton.label); }

  // Middle limit points.
  void Label_XWD1MouseDown() { LimitPointMouseDown(1); }
  void Label_XWD2MouseDown() { LimitPointMouseDown(2); }
  void Label_XWD3MouseDown() { LimitPointMouseDown(3); }
  void Label_XWD4MouseDown() { LimitPointMouseDown(4); }
  void Label_XWD1MouseUp() { LimitPointMouseUp(1); }
  void Label_XWD2MouseUp() { LimitPointMouseUp(2); }
  void Label_XWD3MouseUp() { LimitPointMouseUp(3); }
  void Label_XWD4MouseUp() { LimitPointMouseUp(4); }

  // True while the pressed look of the button with this mouse label is applied.
  bool Held(ControlId label) const { return pressed_.Held(label); }

 private:
  // True when the receiver ID box holds a text; otherwise shows MsgSelectId and ends the
  // press on label.
  bool IdChosenOrEndPress(ControlId label);
  // The command gate; a failure ends the press on label.
  bool GateOrEndPress(ControlId label);
  // A message box was shown during the press: the user has let go of the mouse to close it,
  // and the window system may never hand that release to the button. The press is over.
  void EndPressAfterMessage(ControlId label) { pressed_.Release(ctx_.controls, label); }

  PanelContext& ctx_;
  PressedOffsets pressed_;
};

}  // namespace ravlo
