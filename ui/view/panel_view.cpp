#include "ui/view/panel_view.h"

#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QFontMetrics>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QProxyStyle>
#include <QStyledItemDelegate>
#include <QToolTip>
#include <QWindow>
#include <algorithm>

#include "ui/pictures/pictures.h"
#include "ui/view/look.h"

namespace ravlo {
namespace {

MouseButton ButtonOf(Qt::MouseButton b) {
  switch (b) {
    case Qt::RightButton:
      return MouseButton::Right;
    case Qt::MiddleButton:
      return MouseButton::Middle;
    default:
      return MouseButton::Left;
  }
}

QString Q(const std::string& s) {
  return QString::fromStdString(s);
}

constexpr int kIdBoxMaxLength = 2;
constexpr int kListRowHeight = 20;

// Gives every row of an open list the same height.
class RowHeightDelegate final : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    return QSize(QStyledItemDelegate::sizeHint(option, index).width(), kListRowHeight);
  }
};

// Styles that open a plain list as a menu over the box (Fusion does) show every entry and
// ignore the row count; this one asks for the ordinary drop-down below the box instead.
class DropDownListStyle final : public QProxyStyle {
 public:
  using QProxyStyle::QProxyStyle;
  int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                QStyleHintReturn* returnData) const override {
    if (hint == QStyle::SH_ComboBox_Popup) return 0;
    return QProxyStyle::styleHint(hint, option, widget, returnData);
  }
};

void StyleList(QComboBox* box, const ControlSpec& spec, int rows) {
  if (!box->isEditable()) {
    // On Fusion, as the rest of the window: the platform's own style (on Windows a themed,
    // white box) would ignore the list's colours.
    auto* style = new DropDownListStyle(QStringLiteral("Fusion"));
    style->setParent(box);
    box->setStyle(style);
  }
  box->setFont(FontOf(spec.font));
  QPalette p = box->palette();
  for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
    p.setColor(group, QPalette::Base, ColorOf(TColor::clGray));
    p.setColor(group, QPalette::Button, ColorOf(TColor::clGray));
    p.setColor(group, QPalette::Window, ColorOf(TColor::clGray));
    p.setColor(group, QPalette::Text, ColorOf(spec.color));
    p.setColor(group, QPalette::ButtonText, ColorOf(spec.color));
    p.setColor(group, QPalette::WindowText, ColorOf(spec.color));
  }
  box->setPalette(p);
  box->setMaxVisibleItems(rows);
  // Rows of the open list are 20 pixels high.
  box->setItemDelegate(new RowHeightDelegate(box));
  box->setGeometry(spec.left, spec.top, spec.width, spec.height);
  box->setFocusPolicy(Qt::StrongFocus);
}

}  // namespace

PanelView::PanelView(QWidget* parent) : QWidget(parent) {
  setFixedSize(kWindowWidth, kWindowHeight);
  setMouseTracking(true);
  setAttribute(Qt::WA_OpaquePaintEvent);  // the background picture covers everything
  setAutoFillBackground(false);

  // Pictures are painted straight from the program's read-only pixels, wrapped the first time
  // they are painted: a hover or selected picture that never shows costs nothing.
  pictures_.resize(size_t(Picture::Count));

  for (const ControlSpec& s : ControlTable()) {
    ControlState& st = state_[size_t(s.id)];
    st.visible = s.visibleAtStart;
    st.rect = QRect(s.left, s.top, s.width, s.height);
    st.color = s.color;
    st.cursor = s.cursor;
    st.text = s.caption;
    fonts_[size_t(s.id)] = FontOf(s.font);
    if (IsWindowed(s.id)) continue;
    stack_.push_back(s.id);
    if (s.kind == ControlKind::CaptionLabel) SizeLabelToText(s.id);
  }

  // The windowed controls are made with the lists' font in place, so the text fields among
  // them lay out their text once, in that font, and never in the application's default one.
  setFont(FontOf(Spec(ControlId::ComboBox1).font));

  comboBox2_ = new QComboBox(this);
  StyleList(comboBox2_, Spec(ControlId::ComboBox2), 9);
  QStringList stored{QStringLiteral("OFF")};
  for (int i = 1; i <= 16; ++i) stored << QStringLiteral("COM%1").arg(i);
  comboBox2_->addItems(stored);
  comboBox2_->setCurrentIndex(0);

  comboBox1_ = new QComboBox(this);
  comboBox1_->setEditable(true);
  comboBox1_->setInsertPolicy(QComboBox::NoInsert);
  comboBox1_->setCompleter(nullptr);
  StyleList(comboBox1_, Spec(ControlId::ComboBox1), 16);
  QStringList ids{QString::fromLatin1(kGroupText)};
  for (int i = 1; i <= 99; ++i) ids << QString::number(i);
  comboBox1_->addItems(ids);
  comboBox1_->setCurrentIndex(0);
  comboBox1Entry_ = 0;
  // Key presses from the window system reach the box, which hands them to its text field
  // directly; keys sent to the text field itself come there. Both ways are filtered.
  comboBox1_->installEventFilter(this);
  comboBox1_->lineEdit()->installEventFilter(this);

  edit4_ = new QLineEdit(this);
  {
    const ControlSpec& s = Spec(ControlId::Edit4);
    edit4_->setGeometry(s.left, s.top, s.width, s.height);
    edit4_->setFont(FontOf(s.font));
    edit4_->setFrame(false);
    edit4_->setTextMargins(1, 0, 1, 0);
    QPalette p = edit4_->palette();
    for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
      p.setColor(group, QPalette::Base, ColorOf(TColor::clGradientActiveCaption));
      p.setColor(group, QPalette::Text, ColorOf(s.color));
    }
    edit4_->setPalette(p);
    edit4_->setVisible(s.visibleAtStart);
  }

  // Keyboard focus order: the port list, the receiver ID box, the readout box.
  setTabOrder(comboBox2_, comboBox1_);
  setTabOrder(comboBox1_, edit4_);

  QObject::connect(comboBox2_, &QComboBox::activated, this, [this](int) {
    if (events_) events_->ComboBox2Change();
  });
  QObject::connect(comboBox1_, &QComboBox::activated, this, [this](int index) {
    comboBox1Entry_ = index;
    if (events_) events_->ComboBox1Change();
  });
  QObject::connect(comboBox1_->lineEdit(), &QLineEdit::textEdited, this, [this](const QString&) {
    comboBox1Entry_ = -1;  // typing leaves no list entry chosen
    if (events_) events_->ComboBox1Change();
  });
}

PanelView::~PanelView() {
  // The boxes outlive this body: the base class destroys them, and on the way a box that had
  // the focus still reports its text as chosen. Nothing of this object may hear that.
  const std::initializer_list<QObject*> boxes{comboBox1_, comboBox1_->lineEdit(), comboBox2_};
  for (QObject* box : boxes) {
    box->disconnect(this);
    box->removeEventFilter(this);
  }
}

bool PanelView::IsWindowed(ControlId id) {
  return id == ControlId::ComboBox1 || id == ControlId::ComboBox2 || id == ControlId::Edit4;
}

QWidget* PanelView::Windowed(ControlId id) const {
  switch (id) {
    case ControlId::ComboBox1:
      return comboBox1_;
    case ControlId::ComboBox2:
      return comboBox2_;
    case ControlId::Edit4:
      return edit4_;
    default:
      return nullptr;
  }
}

void PanelView::Invalidate(ControlId id) {
  const ControlState& st = state_[size_t(id)];
  if (!st.rect.isEmpty()) update(st.rect);
}

void PanelView::SizeLabelToText(ControlId id) {
  ControlState& st = state_[size_t(id)];
  const QFontMetrics fm(fonts_[size_t(id)]);
  st.rect.setSize(QSize(fm.horizontalAdvance(Q(st.text)), fm.height()));
}

QRect PanelView::RectOf(ControlId id) const {
  if (QWidget* w = Windowed(id)) return w->geometry();
  return state_[size_t(id)].rect;
}

bool PanelView::Visible(ControlId id) const {
  if (QWidget* w = Windowed(id)) return !w->isHidden();
  return state_[size_t(id)].visible;
}

void PanelView::SetVisible(ControlId id, bool visible) {
  if (QWidget* w = Windowed(id)) {
    if (w->isHidden() == visible) w->setVisible(visible);
    return;
  }
  ControlState& st = state_[size_t(id)];
  if (st.visible == visible) return;
  st.visible = visible;
  Invalidate(id);
}

int PanelView::Left(ControlId id) const {
  return RectOf(id).left();
}
int PanelView::Top(ControlId id) const {
  return RectOf(id).top();
}
int PanelView::Width(ControlId id) const {
  return RectOf(id).width();
}

void PanelView::SetLeft(ControlId id, int left) {
  if (QWidget* w = Windowed(id)) {
    if (w->x() != left) w->move(left, w->y());
    return;
  }
  ControlState& st = state_[size_t(id)];
  if (st.rect.left() == left) return;
  if (st.visible) Invalidate(id);
  st.rect.moveLeft(left);
  if (st.visible) Invalidate(id);
}

void PanelView::SetTop(ControlId id, int top) {
  if (QWidget* w = Windowed(id)) {
    if (w->y() != top) w->move(w->x(), top);
    return;
  }
  ControlState& st = state_[size_t(id)];
  if (st.rect.top() == top) return;
  if (st.visible) Invalidate(id);
  st.rect.moveTop(top);
  if (st.visible) Invalidate(id);
}

void PanelView::SetWidth(ControlId id, int width) {
  width = std::max(width, 0);
  if (QWidget* w = Windowed(id)) {
    if (w->width() != width) w->resize(width, w->height());
    return;
  }
  ControlState& st = state_[size_t(id)];
  if (st.rect.width() == width) return;
  if (st.visible) Invalidate(id);
  st.rect.setWidth(width);
  if (st.visible) Invalidate(id);
}

TColor PanelView::FontColor(ControlId id) const {
  return state_[size_t(id)].color;
}

void PanelView::SetFontColor(ControlId id, TColor color) {
  ControlState& st = state_[size_t(id)];
  if (st.color == color) return;
  st.color = color;
  // Only a label's text shows the colour.
  if (st.visible && Spec(id).kind != ControlKind::Picture) Invalidate(id);
}

TCursor PanelView::Cursor(ControlId id) const {
  return state_[size_t(id)].cursor;
}

void PanelView::SetCursor(ControlId id, TCursor cursor) {
  ControlState& st = state_[size_t(id)];
  if (st.cursor == cursor) return;
  st.cursor = cursor;
  // The pointer's last place from the mouse events: asking the window system costs a round trip.
  if (underMouse()) UpdateCursor(lastPointer_);
}

void PanelView::BringToFront(ControlId id) {
  if (IsWindowed(id)) return;  // windowed controls always lie above
  if (!stack_.empty() && stack_.back() == id) return;
  auto it = std::find(stack_.begin(), stack_.end(), id);
  if (it == stack_.end()) return;
  stack_.erase(it);
  stack_.push_back(id);
  // A transparent label with a blank caption looks the same wherever it lies.
  const ControlState& st = state_[size_t(id)];
  if (st.visible && st.text.find_first_not_of(' ') != std::string::npos) Invalidate(id);
}

bool PanelView::Enabled(ControlId id) const {
  if (QWidget* w = Windowed(id)) return w->isEnabled();
  return true;
}

void PanelView::SetEnabled(ControlId id, bool enabled) {
  if (QWidget* w = Windowed(id)) {
    if (w->isEnabled() != enabled) w->setEnabled(enabled);
  }
}

std::string PanelView::Text(ControlId id) const {
  switch (id) {
    case ControlId::ComboBox1:
      return comboBox1_->currentText().toStdString();
    case ControlId::ComboBox2:
      return comboBox2_->currentText().toStdString();
    case ControlId::Edit4:
      return edit4_->text().toStdString();
    default:
      return state_[size_t(id)].text;
  }
}

void PanelView::SetText(ControlId id, const std::string& text) {
  switch (id) {
    case ControlId::ComboBox1:
      if (comboBox1_->currentText() != Q(text)) comboBox1_->setEditText(Q(text));
      return;
    case ControlId::ComboBox2:
      return;  // a list without an edit field has no free text
    case ControlId::Edit4:
      if (edit4_->text() != Q(text)) edit4_->setText(Q(text));
      return;
    default:
      break;
  }
  ControlState& st = state_[size_t(id)];
  if (st.text == text) return;
  if (st.visible) Invalidate(id);
  st.text = text;
  if (Spec(id).kind == ControlKind::CaptionLabel) SizeLabelToText(id);
  if (st.visible) Invalidate(id);
}

std::vector<std::string> PanelView::Items(ControlId id) const {
  std::vector<std::string> items;
  if (auto* box = qobject_cast<QComboBox*>(Windowed(id))) {
    for (int i = 0; i < box->count(); ++i) items.push_back(box->itemText(i).toStdString());
  }
  return items;
}

void PanelView::SetItems(ControlId id, const std::vector<std::string>& items) {
  auto* box = qobject_cast<QComboBox*>(Windowed(id));
  if (!box) return;
  QStringList list;
  for (const auto& s : items) list << Q(s);
  const QSignalBlocker block(box);
  box->clear();
  box->addItems(list);
  box->setCurrentIndex(-1);
  if (box == comboBox1_) comboBox1Entry_ = -1;
}

int PanelView::ItemIndex(ControlId id) const {
  if (id == ControlId::ComboBox1) return comboBox1Entry_;
  if (auto* box = qobject_cast<QComboBox*>(Windowed(id))) return box->currentIndex();
  return -1;
}

void PanelView::SetItemIndex(ControlId id, int index) {
  auto* box = qobject_cast<QComboBox*>(Windowed(id));
  if (!box) return;
  if (index < -1 || index >= box->count()) index = -1;
  const QSignalBlocker block(box);
  box->setCurrentIndex(index);
  if (box == comboBox1_) comboBox1Entry_ = index;
}

void PanelView::ShowMessage(const std::string& text) {
  QMessageBox box(QMessageBox::NoIcon, title_, Q(text), QMessageBox::Ok, this);
  box.exec();
}

void PanelView::ShowErrorReport(const std::string& text) {
  QMessageBox box(QMessageBox::Critical, title_, Q(text), QMessageBox::Ok, this);
  box.exec();
}

const QImage& PanelView::PictureOf(Picture picture) {
  QImage& image = pictures_[size_t(picture)];
  if (image.isNull()) image = PictureImage(picture);
  return image;
}

ControlId PanelView::TopmostAt(QPoint point) const {
  for (auto it = stack_.rbegin(); it != stack_.rend(); ++it) {
    const ControlState& st = state_[size_t(*it)];
    if (st.visible && st.rect.contains(point)) return *it;
  }
  return ControlId::Count;
}

void PanelView::paintEvent(QPaintEvent* event) {
  ++paintCount_;
  QPainter painter(this);
  const QRect dirty = event->rect();
  for (ControlId id : stack_) {
    const ControlState& st = state_[size_t(id)];
    // A picture cut to no width (the bar at 0 %) paints nothing: an empty source rectangle
    // would make drawImage draw the whole bitmap.
    if (!st.visible || st.rect.isEmpty() || !st.rect.intersects(dirty)) continue;
    const ControlSpec& spec = Spec(id);
    if (spec.kind == ControlKind::Picture) {
      const QImage& image = PictureOf(spec.picture);
      if (image.isNull()) continue;
      // Drawn at the top-left corner at the bitmap's size, cut at the control's size.
      const QRect source(0, 0, std::min(image.width(), st.rect.width()),
                         std::min(image.height(), st.rect.height()));
      painter.drawImage(st.rect.topLeft(), image, source);
    } else if (st.text.find_first_not_of(' ') != std::string::npos) {
      painter.setFont(fonts_[size_t(id)]);
      painter.setPen(ColorOf(st.color));
      painter.drawText(st.rect.adjusted(0, 0, 200, 0),
                       Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, Q(st.text));
    }
  }
}

MouseEvent PanelView::MakeEvent(ControlId id, QPoint point, MouseButton button) const {
  MouseEvent e;
  e.button = button;
  e.leftHeld = QApplication::mouseButtons() & Qt::LeftButton;
  const QRect r = RectOf(id);
  e.x = point.x() - r.left();
  e.y = point.y() - r.top();
  return e;
}

void PanelView::UpdateCursor(QPoint point) {
  const ControlId id = captured_ != ControlId::Count ? captured_ : TopmostAt(point);
  const Qt::CursorShape shape =
      id != ControlId::Count && state_[size_t(id)].cursor == TCursor::crHandPoint
          ? Qt::PointingHandCursor
          : Qt::ArrowCursor;
  if (cursor().shape() != shape) setCursor(shape);
}

void PanelView::StartWindowMove() {
  ReleaseCapture();
  QWindow* window = windowHandle();
  // On X11 the move request always names the left button, and the window manager ends the
  // move only when that one comes up; a move with another button is followed here instead.
  const bool systemMoveEndsWithThisButton =
      lastPressButton_ == Qt::LeftButton || QGuiApplication::platformName() != QLatin1String("xcb");
  if (window && systemMoveEndsWithThisButton && window->startSystemMove()) return;
  movingWindow_ = true;
  // The press's own position: the cursor may have moved on since, and some platforms do not
  // report it at all.
  moveOffset_ = lastPressGlobal_ - pos();
  grabMouse();
}

void PanelView::closeEvent(QCloseEvent* event) {
  if (closeHandler_) closeHandler_();
  QWidget::closeEvent(event);
}

void PanelView::ReleaseCapture() {
  captured_ = ControlId::Count;
  pressesHeld_ = 0;
}

void PanelView::Press(ControlId id, QPoint point, MouseButton button) {
  if (id == ControlId::Count) return;
  if (events_) events_->MouseDown(id, MakeEvent(id, point, button));
  // A modal box opened by the press may have eaten the release: deliver it now, so the
  // control is not left pressed.
  if (captured_ == id && QApplication::mouseButtons() == Qt::NoButton) {
    captured_ = ControlId::Count;
    pressesHeld_ = 0;
    if (events_) events_->MouseUp(id, MakeEvent(id, lastPointer_, button));
  }
}

void PanelView::mousePressEvent(QMouseEvent* event) {
  const QPoint p = event->position().toPoint();
  lastPointer_ = p;
  lastPressGlobal_ = event->globalPosition().toPoint();
  lastPressButton_ = event->button();
  if (captured_ == ControlId::Count) captured_ = TopmostAt(p);
  ++pressesHeld_;
  Press(captured_, p, ButtonOf(event->button()));
}

void PanelView::mouseDoubleClickEvent(QMouseEvent* event) {
  // The second press of a double click is an ordinary press.
  mousePressEvent(event);
}

void PanelView::mouseMoveEvent(QMouseEvent* event) {
  if (movingWindow_) {
    move(event->globalPosition().toPoint() - moveOffset_);
    return;
  }
  const QPoint p = event->position().toPoint();
  lastPointer_ = p;
  const ControlId id = captured_ != ControlId::Count ? captured_ : TopmostAt(p);
  UpdateCursor(p);
  if (id != ControlId::Count && events_)
    events_->MouseMove(id, MakeEvent(id, p, MouseButton::Left));
}

void PanelView::mouseReleaseEvent(QMouseEvent* event) {
  if (movingWindow_) {
    if (event->buttons() == Qt::NoButton) {
      movingWindow_ = false;
      releaseMouse();
    }
    return;
  }
  const QPoint p = event->position().toPoint();
  lastPointer_ = p;
  const ControlId id = captured_ != ControlId::Count ? captured_ : TopmostAt(p);
  if (event->buttons() == Qt::NoButton) {
    captured_ = ControlId::Count;
    pressesHeld_ = 0;
  }
  if (id == ControlId::Count || !events_) return;
  const MouseButton button = ButtonOf(event->button());
  // A click is a press and release of the left button on the same control, reported
  // before the release.
  if (button == MouseButton::Left && RectOf(id).contains(p)) events_->Click(id);
  events_->MouseUp(id, MakeEvent(id, p, button));
  UpdateCursor(p);
}

bool PanelView::event(QEvent* event) {
  if (event->type() == QEvent::ToolTip) {
    auto* help = static_cast<QHelpEvent*>(event);
    const ControlId id = TopmostAt(help->pos());
    const char* hint = id != ControlId::Count ? Spec(id).hint : "";
    if (*hint) {
      QToolTip::showText(help->globalPos(), QString::fromLatin1(hint), this, RectOf(id), 500);
    } else {
      QToolTip::hideText();
      event->ignore();
    }
    return true;
  }
  return QWidget::event(event);
}

bool PanelView::eventFilter(QObject* watched, QEvent* event) {
  const bool idBox = watched == comboBox1_ || watched == comboBox1_->lineEdit();
  if (idBox && event->type() == QEvent::KeyPress && events_) {
    auto* key = static_cast<QKeyEvent*>(event);
    // Delete edits the text like the arrows move in it: a key, not a typed character.
    const QString text = key->key() == Qt::Key_Delete ? QString() : key->text();
    if (text.size() == 1 && text[0].unicode() < 128) {
      const char ch = char(text[0].unicode());
      if (events_->ComboBox1KeyPress(ch) == 0) return true;
      // At most two characters can be typed; the stored "Group" itself is longer.
      QLineEdit* edit = comboBox1_->lineEdit();
      if (ch != '\b' && edit->text().size() - edit->selectedText().size() >= kIdBoxMaxLength)
        return true;
    } else if (!text.isEmpty()) {
      return true;  // characters outside the digits never reach the box
    }
  }
  return QWidget::eventFilter(watched, event);
}

}  // namespace ravlo
