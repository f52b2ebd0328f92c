#pragma once
// The user manual window: one picture page of operating instructions in a fixed-size window
// whose frame and caption bar it draws itself (caption at the left, one close button).
// Created hidden at start-up and never destroyed before the end.
#include <QWidget>
#include <functional>

class QLabel;

namespace ravlo {

class UserManual final : public QWidget {
 public:
  static constexpr int kLeft = 241;
  static constexpr int kTop = 171;
  static constexpr int kClientWidth = 610;
  static constexpr int kClientHeight = 400;
  static constexpr int kBorder = 3;
  static constexpr int kCaptionHeight = 26;

  UserManual();
  // Runs once at creation: hide Image_cn, show Image_en, the caption " User Manual ".
  void FormCreate();
  // What closing the window does besides hiding and disabling it.
  void SetOnClosed(std::function<void()> handler) { onClosed_ = std::move(handler); }

  QLabel* ImageEn() const { return imageEn_; }
  QLabel* ImageCn() const { return imageCn_; }
  // The client area (the page) in window coordinates, and the close button.
  QRect ClientRect() const;
  QRect CloseButtonRect() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void changeEvent(QEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  QLabel* imageEn_ = nullptr;
  QLabel* imageCn_ = nullptr;
  std::function<void()> onClosed_;
  bool pagesLoaded_ = false;
  bool closePressed_ = false;
  bool moving_ = false;
  QPoint moveOffset_;
};

}  // namespace ravlo
