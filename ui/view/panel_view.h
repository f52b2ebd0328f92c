#pragma once
// The main window's client area: it paints every picture and label of the control table
// itself, in stacking order, and holds the three windowed controls as real widgets above
// them. Mouse events go to the top-most visible control under the pointer (or to the
// control that holds the capture during a press) and on to FormEvents.
#include <QImage>
#include <QWidget>
#include <array>
#include <functional>
#include <vector>

#include "protocol/controls.h"
#include "ui/control_table.h"
#include "ui/form_events.h"

class QComboBox;
class QLineEdit;

namespace ravlo {

class PanelView final : public QWidget, public Controls {
 public:
  explicit PanelView(QWidget* parent = nullptr);
  ~PanelView() override;

  // Where mouse and list events go; none until the window is wired.
  void SetEvents(FormEvents* events) { events_ = events; }
  // Title of the message boxes and the error report.
  void SetApplicationTitle(const QString& title) { title_ = title; }
  // Gives up a press's capture (before the window system takes over the pointer).
  void ReleaseCapture();
  // Moves the window with the pointer until the button is released: the window system's own
  // move where it offers one, else the view follows the pointer itself.
  void StartWindowMove();
  // Runs when the window is asked to close, before it closes.
  void SetCloseHandler(std::function<void()> handler) { closeHandler_ = std::move(handler); }

  // Controls
  bool Visible(ControlId id) const override;
  void SetVisible(ControlId id, bool visible) override;
  int Left(ControlId id) const override;
  int Top(ControlId id) const override;
  int Width(ControlId id) const override;
  void SetLeft(ControlId id, int left) override;
  void SetTop(ControlId id, int top) override;
  void SetWidth(ControlId id, int width) override;
  TColor FontColor(ControlId id) const override;
  void SetFontColor(ControlId id, TColor color) override;
  TCursor Cursor(ControlId id) const override;
  void SetCursor(ControlId id, TCursor cursor) override;
  void BringToFront(ControlId id) override;
  bool Enabled(ControlId id) const override;
  void SetEnabled(ControlId id, bool enabled) override;
  std::string Text(ControlId id) const override;
  void SetText(ControlId id, const std::string& text) override;
  std::vector<std::string> Items(ControlId id) const override;
  void SetItems(ControlId id, const std::vector<std::string>& items) override;
  int ItemIndex(ControlId id) const override;
  void SetItemIndex(ControlId id, int index) override;
  void ShowMessage(const std::string& text) override;
  void ShowErrorReport(const std::string& text) override;

  // The top-most visible picture or label at a point of the client area.
  ControlId TopmostAt(QPoint point) const;
  // The rectangle a picture or label covers now.
  QRect RectOf(ControlId id) const;
  QComboBox* ComboBox1() const { return comboBox1_; }
  QComboBox* ComboBox2() const { return comboBox2_; }
  QLineEdit* Edit4() const { return edit4_; }
  // Paint events so far (the benchmarks and tests count repaints).
  int PaintCount() const { return paintCount_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  bool event(QEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  struct ControlState {
    bool visible = false;
    QRect rect;
    TColor color = TColor::clWindowText;
    TCursor cursor = TCursor::crDefault;
    std::string text;
  };
  static bool IsWindowed(ControlId id);
  QWidget* Windowed(ControlId id) const;
  void Invalidate(ControlId id);
  const QImage& PictureOf(Picture picture);
  void SizeLabelToText(ControlId id);
  void UpdateCursor(QPoint point);
  MouseEvent MakeEvent(ControlId id, QPoint point, MouseButton button) const;
  void Press(ControlId id, QPoint point, MouseButton button);

  std::array<ControlState, kControlCount> state_;
  std::vector<ControlId> stack_;  // pictures and labels, bottom first
  std::vector<QImage> pictures_;
  std::array<QFont, kControlCount> fonts_;
  QComboBox* comboBox1_ = nullptr;
  QComboBox* comboBox2_ = nullptr;
  QLineEdit* edit4_ = nullptr;
  int comboBox1Entry_ = -1;  // the chosen list entry; -1 after typing
  FormEvents* events_ = nullptr;
  QString title_;
  ControlId captured_ = ControlId::Count;
  int pressesHeld_ = 0;
  int paintCount_ = 0;
  std::function<void()> closeHandler_;
  bool movingWindow_ = false;  // following the pointer ourselves (no window manager)
  QPoint moveOffset_;
  QPoint lastPointer_;      // where the latest mouse event found the pointer
  QPoint lastPressGlobal_;  // where the latest press happened, in screen coordinates
  Qt::MouseButton lastPressButton_ = Qt::NoButton;
};

}  // namespace ravlo
