#pragma once
// The controls interface over a table of properties, started from the window's control
// table. It records messages and every real property change, so tests can see what a
// handler did and that a storm of no-op settings changed nothing.
#include <array>
#include <functional>
#include <string>
#include <vector>

#include "protocol/controls.h"

namespace ravlo::testing {

struct FakeControl {
  bool visible = false;
  int left = 0, top = 0, width = 0, height = 0;
  TColor fontColor = TColor::clWindowText;
  TCursor cursor = TCursor::crDefault;
  bool enabled = true;
  std::string text;
  std::vector<std::string> items;
  int itemIndex = -1;
};

class FakeControls final : public Controls {
 public:
  FakeControls();  // every control as the window defines it at start

  bool Visible(ControlId id) const override { return c(id).visible; }
  void SetVisible(ControlId id, bool v) override { set(id, c(id).visible, v); }
  int Left(ControlId id) const override { return c(id).left; }
  int Top(ControlId id) const override { return c(id).top; }
  int Width(ControlId id) const override { return c(id).width; }
  void SetLeft(ControlId id, int v) override { set(id, c(id).left, v); }
  void SetTop(ControlId id, int v) override { set(id, c(id).top, v); }
  void SetWidth(ControlId id, int v) override { set(id, c(id).width, v); }
  TColor FontColor(ControlId id) const override { return c(id).fontColor; }
  void SetFontColor(ControlId id, TColor v) override { set(id, c(id).fontColor, v); }
  TCursor Cursor(ControlId id) const override { return c(id).cursor; }
  void SetCursor(ControlId id, TCursor v) override { set(id, c(id).cursor, v); }
  void BringToFront(ControlId id) override;
  bool Enabled(ControlId id) const override { return c(id).enabled; }
  void SetEnabled(ControlId id, bool v) override { set(id, c(id).enabled, v); }
  std::string Text(ControlId id) const override { return c(id).text; }
  void SetText(ControlId id, const std::string& v) override { set(id, c(id).text, v); }
  std::vector<std::string> Items(ControlId id) const override { return c(id).items; }
  void SetItems(ControlId id, const std::vector<std::string>& v) override;
  int ItemIndex(ControlId id) const override { return c(id).itemIndex; }
  void SetItemIndex(ControlId id, int index) override;
  void ShowMessage(const std::string& text) override;
  void ShowErrorReport(const std::string& text) override;

  // Stacking order, bottom first; BringToFront moves a control to the end.
  const std::vector<ControlId>& Stack() const { return stack_; }
  // The top-most visible control whose rectangle holds the window point (x, y).
  ControlId TopmostAt(int x, int y) const;

  std::vector<std::string> messages;      // ShowMessage texts, in order
  std::vector<std::string> errorReports;  // ShowErrorReport texts, in order
  int changes = 0;                        // real property changes (no-op settings not counted)
  // Called inside ShowMessage, to act while the modal box is open (a release, a tick).
  std::function<void()> whileMessageOpen;

 private:
  FakeControl& c(ControlId id) { return controls_[size_t(id)]; }
  const FakeControl& c(ControlId id) const { return controls_[size_t(id)]; }
  template <typename T>
  void set(ControlId, T& field, const T& value) {
    if (field == value) return;
    field = value;
    ++changes;
  }
  std::array<FakeControl, kControlCount> controls_;
  std::vector<ControlId> stack_;
};

}  // namespace ravlo::testing
