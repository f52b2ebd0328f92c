#pragma once
// The small controls interface the handlers talk to. The Qt view implements it over real
// widgets; tests use a fake that keeps properties in a table and records messages.
// Setting a property to the value it already has must be a no-op (no repaint).
#include <string>
#include <vector>

#include "protocol/control_id.h"

namespace ravlo {

// Colours by name; the view maps the system colours to the platform palette.
enum class TColor {
  clWhite,
  clSilver,
  clGray,
  clBtnFace,
  clWindowText,
  clActiveBorder,
  clGradientActiveCaption,
  clHighlight,
  clWindow,
};

enum class TCursor { crDefault, crHandPoint };

class Controls {
 public:
  virtual ~Controls() = default;

  virtual bool Visible(ControlId id) const = 0;
  virtual void SetVisible(ControlId id, bool visible) = 0;
  virtual int Left(ControlId id) const = 0;
  virtual int Top(ControlId id) const = 0;
  virtual int Width(ControlId id) const = 0;
  virtual void SetLeft(ControlId id, int left) = 0;
  virtual void SetTop(ControlId id, int top) = 0;
  virtual void SetWidth(ControlId id, int width) = 0;
  virtual TColor FontColor(ControlId id) const = 0;
  virtual void SetFontColor(ControlId id, TColor color) = 0;
  virtual TCursor Cursor(ControlId id) const = 0;
  virtual void SetCursor(ControlId id, TCursor cursor) = 0;
  // Raises a label above every other picture and label; no change when already on top.
  virtual void BringToFront(ControlId id) = 0;
  virtual bool Enabled(ControlId id) const = 0;
  virtual void SetEnabled(ControlId id, bool enabled) = 0;
  // Text of a box (the edit field of a combo box, the readout box) or caption of a label.
  virtual std::string Text(ControlId id) const = 0;
  virtual void SetText(ControlId id, const std::string& text) = 0;
  // List boxes: the items, and the selected entry (-1 for none).
  virtual std::vector<std::string> Items(ControlId id) const = 0;
  virtual void SetItems(ControlId id, const std::vector<std::string>& items) = 0;
  virtual int ItemIndex(ControlId id) const = 0;
  virtual void SetItemIndex(ControlId id, int index) = 0;
  // A plain modal message box with one OK button; returns when it is closed.
  virtual void ShowMessage(const std::string& text) = 0;
  // The application's error report: error icon, one OK button, the program's title.
  virtual void ShowErrorReport(const std::string& text) = 0;

  void Show(ControlId id) { SetVisible(id, true); }
  void Hide(ControlId id) { SetVisible(id, false); }
  void MoveBy(ControlId id, int dx, int dy) {
    if (dx) SetLeft(id, Left(id) + dx);
    if (dy) SetTop(id, Top(id) + dy);
  }
};

}  // namespace ravlo
