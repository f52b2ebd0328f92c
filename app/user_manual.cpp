#include "app/user_manual.h"

#include <QCloseEvent>
#include <QFont>
#include <QFontDatabase>
#include <QIcon>
#include <QLabel>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QWindow>

#include "ui/pictures/pictures.h"

namespace ravlo {
namespace {

// An Arial-like face for the caption: Liberation Sans has Arial's metrics.
QFont CaptionFont() {
  const QStringList families = QFontDatabase::families();
  QString family = QStringLiteral("Arial");
  if (!families.contains(family)) {
    family = families.contains(QStringLiteral("Liberation Sans"))
                 ? QStringLiteral("Liberation Sans")
                 : QStringLiteral("DejaVu Sans");
  }
  QFont font(family);
  font.setPixelSize(16);
  font.setBold(true);
  return font;
}

}  // namespace

UserManual::UserManual() : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint) {
  setWindowIcon(QIcon(QPixmap::fromImage(ManualIconImage())));
  setWindowTitle(QStringLiteral("User Manual"));
  setFixedSize(kClientWidth + 2 * kBorder, kClientHeight + kCaptionHeight + kBorder);
  move(kLeft, kTop);
  setMouseTracking(true);
  const QRect client = ClientRect();
  imageCn_ = new QLabel(this);
  imageCn_->setGeometry(client);
  imageEn_ = new QLabel(this);
  imageEn_->setGeometry(client);
  FormCreate();
}

void UserManual::showEvent(QShowEvent* event) {
  // The pages are decoded when the window is first shown, not at start-up: most sessions
  // never open the manual, and the two pages cost 2 MB and a good part of the start-up time.
  if (!pagesLoaded_) {
    pagesLoaded_ = true;
    imageCn_->setPixmap(QPixmap(QStringLiteral(":/pictures/manual_cn.png")));
    imageEn_->setPixmap(QPixmap(QStringLiteral(":/pictures/manual_en.png")));
  }
  QWidget::showEvent(event);
}

void UserManual::FormCreate() {
  imageCn_->hide();
  imageEn_->show();
  setWindowTitle(QStringLiteral(" User Manual "));
}

QRect UserManual::ClientRect() const {
  return QRect(kBorder, kCaptionHeight, kClientWidth, kClientHeight);
}

QRect UserManual::CloseButtonRect() const {
  return QRect(width() - kBorder - 24, 4, 20, 18);
}

void UserManual::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const bool active = isActiveWindow();
  // Frame and caption bar: dark grey glass like the main window's title strip.
  p.fillRect(rect(), QColor(30, 30, 31));
  QLinearGradient bar(0, 0, 0, kCaptionHeight);
  bar.setColorAt(0.0, active ? QColor(120, 121, 123) : QColor(92, 92, 94));
  bar.setColorAt(0.35, active ? QColor(72, 72, 73) : QColor(62, 62, 63));
  bar.setColorAt(1.0, active ? QColor(48, 48, 49) : QColor(44, 44, 45));
  p.fillRect(QRect(0, 0, width(), kCaptionHeight), bar);
  p.setPen(QColor(13, 13, 13));
  p.drawRect(rect().adjusted(0, 0, -1, -1));

  // The caption, left-aligned, with a shadow; white while active, silver while not.
  p.setFont(CaptionFont());
  const QRect text(kBorder + 6, 0, width() - 60, kCaptionHeight);
  p.setPen(QColor(0, 0, 0));
  p.drawText(text.translated(1, 1), Qt::AlignLeft | Qt::AlignVCenter, windowTitle());
  p.setPen(active ? QColor(255, 255, 255) : QColor(192, 192, 192));
  p.drawText(text, Qt::AlignLeft | Qt::AlignVCenter, windowTitle());

  // The one caption button: close.
  const QRect close = CloseButtonRect();
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(closePressed_ ? QColor(120, 0, 0) : QColor(169, 0, 0));
  p.drawRoundedRect(close, 3, 3);
  p.setPen(QPen(QColor(255, 255, 255), 2));
  const QRect glyph = close.adjusted(6, 5, -6, -5);
  p.drawLine(glyph.topLeft(), glyph.bottomRight());
  p.drawLine(glyph.topRight(), glyph.bottomLeft());
}

void UserManual::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return;
  const QPoint pos = event->position().toPoint();
  if (CloseButtonRect().contains(pos)) {
    closePressed_ = true;
    update(CloseButtonRect());
  } else if (pos.y() < kCaptionHeight) {
    // Dragging the caption moves the window.
    if (windowHandle() && windowHandle()->startSystemMove()) return;
    moving_ = true;
    moveOffset_ = event->globalPosition().toPoint() - this->pos();
  }
}

void UserManual::mouseMoveEvent(QMouseEvent* event) {
  if (moving_) move(event->globalPosition().toPoint() - moveOffset_);
}

void UserManual::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return;
  moving_ = false;
  if (closePressed_) {
    closePressed_ = false;
    update(CloseButtonRect());
    if (CloseButtonRect().contains(event->position().toPoint())) close();
  }
}

void UserManual::changeEvent(QEvent* event) {
  if (event->type() == QEvent::ActivationChange) update(QRect(0, 0, width(), kCaptionHeight));
  // Its only window function is close. A frameless window cannot tell the window manager so
  // (the hints that could would bring back the system frame), and a manual minimised from the
  // window manager's menu would leave the main window disabled with nothing to close: it
  // comes straight back.
  if (event->type() == QEvent::WindowStateChange && isVisible() && isMinimized()) {
    QMetaObject::invokeMethod(
        this, [this] { showNormal(); }, Qt::QueuedConnection);
  }
  QWidget::changeEvent(event);
}

void UserManual::closeEvent(QCloseEvent* event) {
  // The window is only hidden: hide it, disable it, then give the main window back.
  event->ignore();
  hide();
  setEnabled(false);
  if (onClosed_) onClosed_();
}

}  // namespace ravlo
