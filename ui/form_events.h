#pragma once
// The main window's event wiring: every mouse event of a control goes here, with the control
// that is top-most under the pointer (or that holds the mouse capture), and is passed to the
// control's handler. Controls without a handler for the event let it pass without effect.
#include <functional>
#include <string>

#include "panel/control_panel.h"
#include "protocol/panel_context.h"

namespace ravlo {

enum class MouseButton { Left, Right, Middle };

struct MouseEvent {
  MouseButton button = MouseButton::Left;  // the button pressed or released
  bool leftHeld = false;                   // the left button is down (for moves)
  int x = 0, y = 0;                        // in the control's own coordinates
};

// Window-level actions the chrome handlers ask of the application.
struct ChromeActions {
  std::function<void()> startWindowMove;  // the window system's own move, until release
  std::function<void()> openManual;       // Help
  std::function<void()> minimise;         // Minimise
  std::function<void()> closeWindow;      // Close
};

class FormEvents {
 public:
  FormEvents(PanelContext& ctx, ChromeActions chrome = {});

  void MouseDown(ControlId control, const MouseEvent& event);
  void MouseMove(ControlId control, const MouseEvent& event);
  void MouseUp(ControlId control, const MouseEvent& event);
  // A press and release of the left button on the same control, reported before MouseUp.
  void Click(ControlId control);

  // The receiver ID box: every change of the selection or the text.
  void ComboBox1Change();
  // Filters a typed character; returns the character to keep, or 0 to discard it.
  char ComboBox1KeyPress(char key);
  // The port list: the user changed the selection.
  void ComboBox2Change();

  // True while Label6 stands 1 pixel higher because the mouse is over Full Range.
  bool FullRangeCaptionLifted() const { return fullRangeCaptionLifted_; }

  PanelContext& Context() { return ctx_; }
  // The press and release handlers of the command buttons.
  ControlPanel& Panel() { return panel_; }

 private:
  PanelContext& ctx_;
  ChromeActions chrome_;
  bool fullRangeCaptionLifted_ = false;
  ControlPanel panel_;  // the command buttons; it remembers what each press moved
};

}  // namespace ravlo
