#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QHelpEvent>
#include <QLineEdit>
#include <QScreen>
#include <QScrollBar>
#include <QTest>
#include <QTimer>
#include <QToolTip>
#include <QWindow>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>

#include "app/main_form.h"
#include "codec/status_reply.h"
#include "serial/port_discovery.h"
#include "serial/serial_platform.h"
#include "tests/support/manual_clock.h"
#include "tests/support/pty.h"

namespace ravlo {
namespace {

using testing::ManualClock;

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ControllerState() = TControllerState{};
    form_ = std::make_unique<MainForm>(clock_, createSystemSerialPlatform(),
                                       QStringLiteral("Ravlo_motor_control"));
    form_->Show();
    QApplication::processEvents();
  }
  void TearDown() override { form_.reset(); }

  PanelView& view() { return form_->View(); }
  QWindow* window() { return view().windowHandle(); }
  // Chooses the port named in the port list, as the list's change event does.
  void choosePort(const QString& name) {
    std::vector<std::string> ports;
    ASSERT_TRUE(EnumComPorts(ports));
    view().SetItems(ControlId::ComboBox2, ports);
    const int index = view().ComboBox2()->findText(name);
    ASSERT_GE(index, 0);
    view().ComboBox2()->setCurrentIndex(index);
    emit view().ComboBox2()->activated(index);
    ASSERT_TRUE(form_->Comm1().PortOpen());
  }
  // The far end sends a reply with the position-valid bit; one poll takes it in and the
  // window repaints what changed.
  void reply(testing::PtyPair& pty, int position) {
    auto r = MakeReply(uint8_t(position), kStatusPositionValid);
    std::vector<uint8_t> bytes(r.begin(), r.end());
    bytes.push_back(0x00);
    ASSERT_TRUE(pty.write(bytes));
    ASSERT_TRUE(pty.waitForSlaveInput(11));
    clock_.advance(100);
    QApplication::processEvents();
  }
  // What the window system shows of the window: the painted backing store, repaints of
  // changed parts included, not a fresh rendering.
  QImage onScreen() { return view().screen()->grabWindow(view().winId()).toImage(); }
  void moveTo(int x, int y) { QTest::mouseMove(&view(), QPoint(x, y)); }
  bool visible(ControlId id) { return view().Visible(id); }

  // A message box would wait for a person: from now on each one is closed and counted.
  const int& CloseAndCountMessageBoxes() {
    closer_.setInterval(20);
    QObject::connect(&closer_, &QTimer::timeout, [this] {
      if (QWidget* modal = QApplication::activeModalWidget()) {
        ++messageBoxes_;
        modal->close();
      }
    });
    closer_.start();
    return messageBoxes_;
  }

  testing::ScopedPortTable table_;  // empty: the port list is empty
  ManualClock clock_;
  std::unique_ptr<MainForm> form_;
  QTimer closer_;
  int messageBoxes_ = 0;
};

TEST_F(WindowTest, StartsWhereAndHowTheWindowIsDefined) {
  EXPECT_EQ(view().pos(), QPoint(240, 114));
  EXPECT_EQ(view().size(), QSize(616, 538));
  EXPECT_DOUBLE_EQ(view().windowOpacity(), 1.0);
  EXPECT_TRUE(view().windowFlags() & Qt::FramelessWindowHint);
  EXPECT_EQ(view().Text(ControlId::Label2), "CommPort Select      ");
  EXPECT_EQ(view().Left(ControlId::Label2), 287);
  EXPECT_EQ(view().Left(ControlId::Label4), 300);
  EXPECT_EQ(view().Text(ControlId::Label_dui_ma_b), "Learn   ");
  EXPECT_EQ(view().ComboBox1()->currentText(), QStringLiteral("Group"));
  EXPECT_EQ(view().ComboBox1()->count(), 100);
  EXPECT_EQ(view().ItemIndex(ControlId::ComboBox1), 0);
  EXPECT_EQ(view().ComboBox2()->count(), 0);  // an empty port table lists nothing
  EXPECT_FALSE(form_->Comm1().PortOpen());
  EXPECT_EQ(form_->State().CurrentSlot, 1);
  EXPECT_EQ(form_->State().ChannelMasks[6], 0x0001);
  // The manual window exists from the start, hidden, with its caption.
  EXPECT_TRUE(form_->Form2().isHidden());
  EXPECT_EQ(form_->Form2().windowTitle(), QStringLiteral(" User Manual "));

  // Every picture and label shows as the window defines it: normal pictures shown; hover
  // and selected pictures, the hover frames and the whole position display hidden.
  for (const ControlSpec& s : ControlTable()) {
    const bool positionDisplay = s.id == ControlId::Edit4 || s.id == ControlId::Label4 ||
                                 s.id == ControlId::Label8 || s.id == ControlId::Image_Place ||
                                 s.id == ControlId::Image_Place_en ||
                                 s.id == ControlId::Image_Place_zhi_zhen;
    EXPECT_EQ(visible(s.id), positionDisplay ? false : s.visibleAtStart) << ControlName(s.id);
  }
}

struct PointCase {
  int x, y;
  ControlId expected;
};

TEST_F(WindowTest, TheTopmostVisibleControlTakesThePoint) {
  const PointCase cases[] = {
      {300, 500, ControlId::Image_bei_jing},   // bare background
      {50, 205, ControlId::Label_ch1},         // a channel's mouse label
      {45, 201, ControlId::ImageCH1},          // channel 1's key outside its label
      {60, 228, Label_ch(9)},                  // second row
      {430, 250, ControlId::Label_shang},      // Up
      {440, 350, ControlId::Label_ting},       // Stop
      {100, 270, ControlId::Label_quan_ping},  // Full Range over its caption
      {60, 460, ControlId::Label_XWD1},        // limit point 1
      {90, 400, ControlId::Image2},            // limit-point panel header
      {520, 5, ControlId::Label_help},
      {550, 5, ControlId::Label_min},
      {580, 5, ControlId::Label_switch},
      {100, 20, ControlId::Image_logo},
  };
  for (const PointCase& c : cases) {
    EXPECT_EQ(view().TopmostAt(QPoint(c.x, c.y)), c.expected) << c.x << "," << c.y;
  }
}

TEST_F(WindowTest, MouseMovesLightButtonsAndTheBackgroundPutsThemBack) {
  moveTo(300, 500);
  moveTo(440, 270);  // over Up
  EXPECT_TRUE(visible(ControlId::Image_shang_en));
  EXPECT_FALSE(visible(ControlId::Image_shang_dis));
  moveTo(440, 330);  // the gap between Up and Stop is background
  EXPECT_FALSE(visible(ControlId::Image_shang_en));
  moveTo(440, 360);  // Stop
  EXPECT_TRUE(visible(ControlId::Image_ting_zhi_en));
  // Moving out of the window straight from a button leaves it lit.
  QTest::mouseMove(&view(), QPoint(700, 700));
  EXPECT_TRUE(visible(ControlId::Image_ting_zhi_en));
}

TEST_F(WindowTest, TheIdBoxTakesTwoDigitsAndNothingElse) {
  QLineEdit* edit = view().ComboBox1()->lineEdit();
  edit->selectAll();
  QTest::keyClicks(edit, QStringLiteral("7a-3"));
  EXPECT_EQ(edit->text(), QStringLiteral("73"));
  EXPECT_EQ(form_->State().ReceiverId, 73);
  EXPECT_EQ(form_->State().CurrentSlot, 74);
  QTest::keyClicks(edit, QStringLiteral("5"));  // a third digit does not fit
  EXPECT_EQ(edit->text(), QStringLiteral("73"));
  QTest::keyClick(edit, Qt::Key_Backspace);
  EXPECT_EQ(form_->State().ReceiverId, 7);
}

TEST_F(WindowTest, SixLabelsCarryTheirHints) {
  const std::pair<ControlId, const char*> hints[] = {
      {ControlId::Label_shang, "UP"}, {ControlId::Label_ting, "STOP"},
      {ControlId::Label_xia, "DOWN"}, {ControlId::Label_help, "Help"},
      {ControlId::Label_min, "Min"},  {ControlId::Label_switch, "Close"},
  };
  for (const auto& [id, hint] : hints) {
    const QPoint p = view().RectOf(id).center();
    QHelpEvent help(QEvent::ToolTip, p, view().mapToGlobal(p));
    QApplication::sendEvent(&view(), &help);
    EXPECT_EQ(QToolTip::text(), QString::fromLatin1(hint)) << ControlName(id);
  }
  EXPECT_EQ(QToolTip::palette().color(QPalette::ToolTipBase),
            QApplication::palette().color(QPalette::Active, QPalette::Highlight));
}

TEST_F(WindowTest, ABackgroundMoveStormRepaintsNothing) {
  moveTo(300, 500);
  QApplication::processEvents();
  const int before = view().PaintCount();
  for (int i = 0; i < 10000; ++i) {
    QMouseEvent move(QEvent::MouseMove, QPointF(300 + i % 5, 500), QPointF(300 + i % 5, 500),
                     Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(&view(), &move);
  }
  QApplication::processEvents();
  EXPECT_EQ(view().PaintCount(), before);
}

TEST_F(WindowTest, AReplyOnTheChosenPortMovesThePointer) {
  testing::PtyPair pty;
  table_.link("COM7", pty.slavePath());
  choosePort(QStringLiteral("COM7"));
  EXPECT_TRUE(form_->State().PortReady);

  auto reply = MakeReply(50, kStatusPositionValid);
  std::vector<uint8_t> bytes(reply.begin(), reply.end());
  bytes.push_back(0x00);
  ASSERT_TRUE(pty.write(bytes));
  ASSERT_TRUE(pty.waitForSlaveInput(11));
  clock_.advance(100);  // one poll
  EXPECT_EQ(view().Left(ControlId::Image_Place_zhi_zhen), 439);
  EXPECT_TRUE(visible(ControlId::Image_Place_zhi_zhen));
  EXPECT_EQ(view().Edit4()->text(), QStringLiteral(" 50 %"));

  // Save the window as it looks now, for a person to compare by eye.
  const QString dir = qEnvironmentVariable("RAVLO_TEST_ARTIFACTS", QDir::tempPath());
  QDir().mkpath(dir);
  view().grab().save(dir + QStringLiteral("/window-offscreen.png"));
}

// The bar's row on screen against two renderings of the window: one without the bar and one
// with the bar at its widest. Left of 347 + width the bar must show, right of it the track;
// the pointer, which covers the bar's end, is left out. Returns the first wrong column.
struct BarReferences {
  QImage withoutBar, withWholeBar;
};

int FirstWrongBarColumn(const QImage& shot, const BarReferences& ref, int position) {
  constexpr int kBarLeft = 347, kBarTop = 170, kBarRows = 4, kTrackEnd = 560;
  const int width = std::min(2 * position, 210);
  const int pointerLeft = 339 + 2 * position, pointerRight = pointerLeft + 15;
  for (int x = 330; x < kTrackEnd; ++x) {
    if (x >= pointerLeft && x < pointerRight) continue;
    const QImage& expected = x < kBarLeft + width ? ref.withWholeBar : ref.withoutBar;
    for (int y = kBarTop; y < kBarTop + kBarRows; ++y)
      if (shot.pixel(x, y) != expected.pixel(x, y)) return x;
  }
  return -1;
}

TEST_F(WindowTest, TheBarIsAsWideAsThePositionFromZeroUpAfterAnyEarlierWidth) {
  testing::PtyPair pty;
  table_.link("COM7", pty.slavePath());
  choosePort(QStringLiteral("COM7"));

  // The very first reply after start-up, of 0 %: a fully open blind shows no bar at all.
  reply(pty, 0);
  BarReferences ref;
  {
    view().SetVisible(ControlId::Image_Place_zhi_zhen, false);
    view().SetVisible(ControlId::Image_Place_en, false);
    ref.withoutBar = view().grab().toImage();
    view().SetVisible(ControlId::Image_Place_en, true);
    view().SetWidth(ControlId::Image_Place_en, 210);
    ref.withWholeBar = view().grab().toImage();
    view().SetWidth(ControlId::Image_Place_en, 0);
    view().SetVisible(ControlId::Image_Place_zhi_zhen, true);
    QApplication::processEvents();
  }
  ASSERT_NE(ref.withoutBar.pixel(400, 171), ref.withWholeBar.pixel(400, 171));
  EXPECT_EQ(view().Width(ControlId::Image_Place_en), 0);

  for (const int earlier : {0, 1, 2, 30, 60, 99, 100, 101, 110, 150}) {
    for (int p = 0; p <= 110; ++p) {
      reply(pty, earlier);
      reply(pty, p);
      ASSERT_EQ(FirstWrongBarColumn(onScreen(), ref, p), -1)
          << "a reply of " << p << " % after one of " << earlier << " %";
    }
  }
}

TEST_F(WindowTest, TheFirstReplyAfterStartUpDrawsTheBarAtItsWidth) {
  testing::PtyPair pty;
  table_.link("COM7", pty.slavePath());
  choosePort(QStringLiteral("COM7"));
  reply(pty, 0);
  // Pixels of the bar's row: at 0 % nothing left of the pointer's end is the bar's colour.
  const QImage shot = onScreen();
  const QImage whole = view().grab().toImage();
  for (int x = 354; x < 560; ++x)
    ASSERT_EQ(shot.pixel(x, 171), whole.pixel(x, 171)) << "column " << x;
  view().SetVisible(ControlId::Image_Place_en, false);
  const QImage withoutBar = view().grab().toImage();
  for (int x = 354; x < 560; ++x)
    ASSERT_EQ(shot.pixel(x, 171), withoutBar.pixel(x, 171)) << "column " << x;
}

// Keys go to the window as the window system delivers them: to the focused box, which hands
// them to its text field.
TEST_F(WindowTest, KeysTypedThroughTheWindowReachTheIdBoxOnlyAsDigitsAndAtMostTwo) {
  const int& reports = CloseAndCountMessageBoxes();

  QComboBox* box = view().ComboBox1();
  view().activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window()));
  box->setCurrentIndex(7);
  emit box->activated(7);
  ASSERT_EQ(box->currentText(), QStringLiteral("7"));
  // Click into the text field, right of the "7": the cursor goes to its end.
  const QPoint field = box->geometry().topLeft() + QPoint(box->width() / 2, box->height() / 2);
  QTest::mouseClick(window(), Qt::LeftButton, Qt::NoModifier, field);
  ASSERT_TRUE(box->hasFocus() || box->lineEdit()->hasFocus());
  box->lineEdit()->end(false);

  struct KeyCase {
    char key;
    const char* text;
    int id;
  };
  const KeyCase cases[] = {
      {'a', "7", 7},  {'-', "7", 7},   {' ', "7", 7},   {'Z', "7", 7},
      {'+', "7", 7},  {'3', "73", 73}, {'1', "73", 73},  // a third digit does not fit
      {'\b', "7", 7}, {'0', "70", 70},
  };
  for (const KeyCase& c : cases) {
    if (c.key == '\b') {
      QTest::keyClick(window(), Qt::Key_Backspace);
    } else {
      QTest::keyClick(window(), c.key);
    }
    QApplication::processEvents();
    EXPECT_EQ(box->currentText(), QString::fromLatin1(c.text)) << "after '" << c.key << "'";
    EXPECT_EQ(form_->State().ReceiverId, c.id) << "after '" << c.key << "'";
  }
  EXPECT_EQ(reports, 0);
}

// The open lists, opened with a click on the window: the port list shows 9 rows and the ID
// list 16, rows 20 pixels high, with a scroll bar for the rest, below the box.
TEST_F(WindowTest, TheListsDropDownBelowTheBoxWithTheirRowCounts) {
  std::vector<std::string> ports;
  for (int i = 1; i <= 12; ++i) ports.push_back("COM" + std::to_string(i));
  view().SetItems(ControlId::ComboBox2, ports);
  view().activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window()));

  struct ListCase {
    QComboBox* box;
    int rows;
  };
  for (const ListCase& c : {ListCase{view().ComboBox2(), 9}, ListCase{view().ComboBox1(), 16}}) {
    // The arrow at the box's right end opens either list.
    const QRect g = c.box->geometry();
    QTest::mouseClick(window(), Qt::LeftButton, Qt::NoModifier,
                      QPoint(g.right() - 6, g.center().y()));
    QAbstractItemView* list = c.box->view();
    ASSERT_TRUE(QTest::qWaitFor([&] { return list->isVisible(); }, 2000)) << c.rows;
    EXPECT_EQ(list->viewport()->height(), c.rows * 20) << c.rows;
    EXPECT_TRUE(list->verticalScrollBar()->isVisible()) << c.rows;
    const QRect popup = list->window()->geometry();
    EXPECT_GE(popup.top(), view().mapToGlobal(g.bottomLeft()).y()) << c.rows;
    c.box->hidePopup();
    QApplication::processEvents();
  }
}

// Everything written to stderr while it lives.
class StderrCapture {
 public:
  StderrCapture() {
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    file_ = std::tmpfile();
    ::dup2(::fileno(file_), STDERR_FILENO);
  }
  ~StderrCapture() { take(); }
  std::string take() {
    if (file_ == nullptr) return {};
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    std::string text;
    std::rewind(file_);
    for (int c; (c = std::fgetc(file_)) != EOF;) text += char(c);
    std::fclose(file_);
    file_ = nullptr;
    return text;
  }

 private:
  int saved_ = -1;
  FILE* file_ = nullptr;
};

// A port that cannot be opened: the user sees the error report alone, and whoever started
// the panel from a terminal reads why on stderr, in one line naming the port and its device.
TEST_F(WindowTest, AFailedOpenSaysWhyOnStandardErrorInOneLine) {
  const int& reports = CloseAndCountMessageBoxes();

  testing::PtyPair held, locked;
  std::optional<testing::PtyPair> gone(std::in_place);
  // Held by a program with the exclusive-use flag.
  const int holder = ::open(held.slavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::ioctl(holder, TIOCEXCL), 0);
  // Not open to this user: root is made an ordinary user for the moment of the choice.
  const bool root = ::geteuid() == 0;
  ASSERT_EQ(::chmod(table_.directory().c_str(), 0755), 0);
  if (!root) {
    ASSERT_EQ(::chmod(locked.slavePath().c_str(), 0), 0);
  }
  table_.link("COM2", held.slavePath());
  table_.link("COM3", locked.slavePath());
  table_.link("COM4", gone->slavePath());

  std::vector<std::string> ports;
  ASSERT_TRUE(EnumComPorts(ports));
  view().SetItems(ControlId::ComboBox2, ports);
  gone.reset();  // the adapter is pulled out after the list was read
  // Its /dev/pts number may be another test's pty a moment later: the entry is made to lead
  // where no device will ever be, as a pulled adapter's node is gone for good.
  std::filesystem::remove(table_.directory() + "/COM4");
  table_.link("COM4", table_.directory() + "/pulled-adapter");
  view().activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window()));

  // The refusal names the device's owner, group and mode and the user who asked; the words
  // after them are the serial layer's to test.
  const uid_t asker = root ? 65534 : ::geteuid();
  const passwd* askerEntry = ::getpwuid(asker);
  const std::string askerName = askerEntry ? askerEntry->pw_name : std::to_string(asker);
  struct FailureCase {
    const char* port;
    std::string line;  // the whole line, or how it starts when thenSays is given
    bool asOrdinaryUser;
    std::string thenSays = {};
  };
  const FailureCase cases[] = {
      {"COM2", "COM2 (" + held.slavePath() + "): busy: another program has the port open", false},
      {"COM3",
       "COM3 (" + locked.slavePath() + "): permission denied: " + locked.slavePath() + " is ", root,
       "; you are " + askerName + " in "},
      {"COM4", "COM4: no such device: the port table entry leads to no terminal now", false},
  };
  for (const FailureCase& c : cases) {
    StderrCapture err;
    // Open the list with a click on the box's arrow, then click the port's row.
    QComboBox* box = view().ComboBox2();
    const QRect g = box->geometry();
    QTest::mouseClick(window(), Qt::LeftButton, Qt::NoModifier,
                      QPoint(g.right() - 6, g.center().y()));
    QAbstractItemView* list = box->view();
    ASSERT_TRUE(QTest::qWaitFor([&] { return list->isVisible(); }, 2000)) << c.port;
    const QModelIndex row = list->model()->index(box->findText(QString::fromLatin1(c.port)), 0);
    ASSERT_TRUE(row.isValid()) << c.port;
    const QPoint at = list->viewport()->mapTo(list->window(), list->visualRect(row).center());
    if (c.asOrdinaryUser) {
      ASSERT_EQ(::seteuid(65534), 0);
      // The refusal must be the device's, not the way to it: the entry itself is reachable.
      struct stat entry {};
      const std::string path = table_.directory() + "/" + c.port;
      const bool reachable = ::lstat(path.c_str(), &entry) == 0;
      if (!reachable) {
        ASSERT_EQ(::seteuid(0), 0);
      }
      ASSERT_TRUE(reachable) << "uid 65534 cannot reach " << path;
    }
    QTest::mouseClick(list->window()->windowHandle(), Qt::LeftButton, Qt::NoModifier, at);
    QApplication::processEvents();
    if (c.asOrdinaryUser) {
      ASSERT_EQ(::seteuid(0), 0);
    }
    EXPECT_FALSE(form_->Comm1().PortOpen()) << c.port;

    std::vector<std::string> said;
    const std::string text = err.take();
    for (size_t from = 0, end; from < text.size(); from = end + 1) {
      end = text.find('\n', from);
      if (end == std::string::npos) end = text.size();
      const std::string line = text.substr(from, end - from);
      if (line.rfind("Ravlo_motor_control: ", 0) == 0) said.push_back(line.substr(21));
    }
    if (c.thenSays.empty()) {
      EXPECT_EQ(said, std::vector<std::string>{c.line}) << text;
    } else {
      ASSERT_EQ(said.size(), 1u) << text;
      EXPECT_EQ(said[0].rfind(c.line, 0), 0u) << said[0];
      EXPECT_NE(said[0].find(c.thenSays, c.line.size()), std::string::npos) << said[0];
    }
  }
  EXPECT_TRUE(QTest::qWaitFor([&] { return reports == 3; }, 2000)) << reports;
  ::close(holder);
}

}  // namespace
}  // namespace ravlo
