// The window chrome and the user manual window on the real widgets, with input injected at
// the window system's entry (QWindow level) so it takes the same road as a real mouse.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QWindow>
#include <memory>

#include "app/main_form.h"
#include "tests/support/fake_serial_platform.h"
#include "tests/support/manual_clock.h"
#include "tests/support/pty.h"

QT_BEGIN_NAMESPACE
inline void PrintTo(const QPoint& p, std::ostream* os) {
  *os << "(" << p.x() << ", " << p.y() << ")";
}
QT_END_NAMESPACE

namespace ravlo {
namespace {

using testing::FakeLine;
using testing::FakeSerialPlatform;
using testing::ManualClock;

constexpr QPoint kBackground(300, 500);
constexpr QPoint kHelp(520, 5);
constexpr QPoint kMinimise(550, 5);
constexpr QPoint kClose(580, 5);
constexpr QPoint kLogo(100, 20);

class ChromeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ControllerState() = TControllerState{};
    form_ = std::make_unique<MainForm>(clock_, std::make_unique<FakeSerialPlatform>(line_),
                                       QStringLiteral("Ravlo_motor_control"));
    form_->Show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view()));
  }
  void TearDown() override { form_.reset(); }

  PanelView& view() { return form_->View(); }
  UserManual& manual() { return form_->Form2(); }
  bool visible(ControlId id) { return view().Visible(id); }
  QPoint centreOf(ControlId id) { return view().RectOf(id).center(); }

  // Input at window coordinates, delivered through the window system interface.
  void press(QWidget& w, QPoint p, Qt::MouseButton b = Qt::LeftButton) {
    QTest::mousePress(w.windowHandle(), b, {}, p);
  }
  void release(QWidget& w, QPoint p, Qt::MouseButton b = Qt::LeftButton) {
    QTest::mouseRelease(w.windowHandle(), b, {}, p);
  }
  void click(QWidget& w, QPoint p) { QTest::mouseClick(w.windowHandle(), Qt::LeftButton, {}, p); }
  void moveTo(QWidget& w, QPoint p) { QTest::mouseMove(w.windowHandle(), p); }

  void openManual() {
    moveTo(view(), kHelp);
    click(view(), kHelp);
  }
  void closeManualByItsButton() {
    const QPoint button = manual().CloseButtonRect().center();
    moveTo(manual(), button);
    click(manual(), button);
  }
  // Receiver 5 in the ID box, so that the channel buttons act.
  void chooseReceiver5() {
    QLineEdit* edit = view().ComboBox1()->lineEdit();
    edit->selectAll();
    QTest::keyClicks(edit, QStringLiteral("5"));
    ASSERT_EQ(form_->State().CurrentSlot, 6);
  }

  FakeLine line_;
  testing::ScopedPortTable table_;
  ManualClock clock_;
  std::unique_ptr<MainForm> form_;
};

TEST_F(ChromeTest, TheManualExistsHiddenAndOpensOnTopFixedAndInEnglish) {
  EXPECT_TRUE(manual().isHidden());
  EXPECT_FALSE(manual().ImageCn()->isVisibleTo(&manual()));

  openManual();
  EXPECT_FALSE(visible(ControlId::Image_help_en));
  ASSERT_TRUE(manual().isVisible());
  EXPECT_TRUE(manual().isEnabled());
  EXPECT_FALSE(view().isEnabled());
  EXPECT_EQ(manual().windowTitle(), QStringLiteral(" User Manual "));
  EXPECT_TRUE(manual().windowFlags() & Qt::WindowStaysOnTopHint);
  EXPECT_FALSE(manual().windowFlags() &
               (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint));
  EXPECT_EQ(manual().pos(), QPoint(UserManual::kLeft, UserManual::kTop));
  EXPECT_EQ(manual().ClientRect().size(), QSize(610, 400));
  // Fixed size: the window system is told the same minimum and maximum.
  EXPECT_EQ(manual().minimumSize(), manual().maximumSize());
  EXPECT_EQ(manual().windowHandle()->minimumSize(), manual().windowHandle()->maximumSize());
  EXPECT_TRUE(manual().ImageEn()->isVisible());
  EXPECT_EQ(manual().ImageEn()->geometry(), manual().ClientRect());
  EXPECT_FALSE(manual().ImageCn()->isVisible());

  // Closed and opened again: the same window, still only the English page.
  UserManual* const first = &manual();
  closeManualByItsButton();
  openManual();
  EXPECT_EQ(&manual(), first);
  EXPECT_TRUE(manual().ImageEn()->isVisible());
  EXPECT_FALSE(manual().ImageCn()->isVisible());

  // Kept for a person to look at: caption, close button, the English page.
  const QString dir =
      qEnvironmentVariable("RAVLO_TEST_ARTIFACTS", QCoreApplication::applicationDirPath());
  QDir().mkpath(dir);
  EXPECT_TRUE(manual().grab().save(dir + QStringLiteral("/manual-offscreen.png")));
}

TEST_F(ChromeTest, WhileTheManualIsOpenTheMainWindowIgnoresInputThenRespondsWhereItWas) {
  chooseReceiver5();
  const QPoint where = view().pos();
  const QPoint channel2 = centreOf(Label_ch(2));
  openManual();

  click(view(), channel2);
  press(view(), kBackground, Qt::RightButton);
  moveTo(view(), kBackground + QPoint(40, 30));
  release(view(), kBackground + QPoint(40, 30), Qt::RightButton);
  moveTo(view(), kMinimise);
  click(view(), kMinimise);
  click(view(), kClose);
  EXPECT_EQ(form_->State().ChannelMasks[6], 0x0001);
  EXPECT_EQ(view().pos(), where);
  EXPECT_FALSE(visible(ControlId::Image_min_en));
  EXPECT_FALSE(view().isMinimized());
  EXPECT_TRUE(view().isVisible());

  closeManualByItsButton();
  EXPECT_TRUE(manual().isHidden());
  EXPECT_FALSE(manual().isEnabled());
  EXPECT_TRUE(view().isEnabled());
  EXPECT_TRUE(view().isVisible());
  EXPECT_EQ(view().pos(), where);
  moveTo(view(), channel2);
  click(view(), channel2);
  EXPECT_EQ(form_->State().ChannelMasks[6], 0x0003);
}

TEST_F(ChromeTest, HoveringMinimiseAfterHelpShowsOneStrip) {
  const ControlId strips[] = {ControlId::Image_help_en, ControlId::Image_min_en,
                              ControlId::Image_switch_en};
  auto lit = [&] {
    int n = 0;
    for (ControlId id : strips) n += visible(id);
    return n;
  };
  openManual();
  moveTo(view(), kMinimise);  // the main window is disabled: nothing lights
  EXPECT_EQ(lit(), 0);
  closeManualByItsButton();
  for (QPoint p : {kHelp, kMinimise, kClose, kMinimise}) {
    moveTo(view(), p);
    EXPECT_EQ(lit(), 1) << p.x();
  }
  EXPECT_TRUE(visible(ControlId::Image_min_en));
}

// Where a press lands decides whether the window follows the pointer.
struct DragCase {
  const char* name;
  QPoint at;
  Qt::MouseButton button;
  bool moves;
};

TEST_F(ChromeTest, APressOnTheBackgroundAloneMovesTheWindowUntilRelease) {
  const DragCase cases[] = {
      {"left on background", kBackground, Qt::LeftButton, true},
      {"right on background", kBackground, Qt::RightButton, true},
      {"middle on background", kBackground, Qt::MiddleButton, true},
      {"right on Help", kHelp, Qt::RightButton, false},
      {"left on Minimise", kMinimise, Qt::LeftButton, false},
      {"right on the logo", kLogo, Qt::RightButton, false},
      {"right on a channel", centreOf(Label_ch(3)), Qt::RightButton, false},
  };
  for (const DragCase& c : cases) {
    SCOPED_TRACE(c.name);
    view().move(240, 114);
    QApplication::processEvents();
    const QPoint start = view().pos();
    moveTo(view(), c.at);
    press(view(), c.at, c.button);
    // Window coordinates of the moves are taken before the window follows.
    moveTo(view(), c.at + QPoint(25, 10));
    moveTo(view(), c.at + QPoint(60, 40) - (view().pos() - start));
    release(view(), c.at + QPoint(60, 40) - (view().pos() - start), c.button);
    EXPECT_EQ(view().pos(), c.moves ? start + QPoint(60, 40) : start);
    // After the release a plain move leaves the window where it is.
    const QPoint after = view().pos();
    moveTo(view(), QPoint(200, 300));
    EXPECT_EQ(view().pos(), after);
    moveTo(view(), kBackground);  // put any lit button back
  }
}

TEST_F(ChromeTest, MinimiseAndRestoreKeepPlaceHighlightAndTimers) {
  // A port is open and receiver 5 channel 1 chosen, so every tick sends a status query.
  view().SetItems(ControlId::ComboBox2, {"COM3"});
  view().ComboBox2()->setCurrentIndex(0);
  emit view().ComboBox2()->activated(0);
  ASSERT_TRUE(form_->Comm1().PortOpen());
  chooseReceiver5();
  const QPoint where = view().pos();

  moveTo(view(), kMinimise);
  ASSERT_TRUE(visible(ControlId::Image_min_en));
  click(view(), kMinimise);
  EXPECT_TRUE(view().isMinimized());
  EXPECT_FALSE(visible(ControlId::Image_min_en));

  const size_t written = line_.written.size();
  const auto polls = [&] {
    return std::count(line_.calls.begin(), line_.calls.end(), std::string("clearError"));
  };
  const auto pollsBefore = polls();
  clock_.advance(1500);  // ten ticks, fifteen polls
  EXPECT_EQ(line_.written.size() - written, 10u * 7u);
  EXPECT_GE(polls() - pollsBefore, 15);

  view().showNormal();
  QApplication::processEvents();
  EXPECT_FALSE(view().isMinimized());
  EXPECT_EQ(view().pos(), where);
  EXPECT_FALSE(visible(ControlId::Image_min_en));
}

TEST_F(ChromeTest, CloseFadesFrom255To100AndEndsTheProgram) {
  std::vector<double> steps;
  QObject::connect(view().windowHandle(), &QWindow::opacityChanged,
                   [&](qreal opacity) { steps.push_back(opacity); });
  QSignalSpy lastWindowClosed(qApp, &QGuiApplication::lastWindowClosed);
  moveTo(view(), kClose);
  // The program ends when its event loop does: click Close from inside the loop; the bound
  // only keeps a broken build from hanging.
  QTimer::singleShot(0, [&] { click(view(), kClose); });
  QTimer bound;
  bound.setSingleShot(true);
  QObject::connect(&bound, &QTimer::timeout, [] { QCoreApplication::exit(1); });
  bound.start(10000);
  EXPECT_EQ(QApplication::exec(), 0);
  bound.stop();
  EXPECT_EQ(lastWindowClosed.count(), 1);
  EXPECT_FALSE(view().isVisible());
  // 255 is where the window stands already, so the first step that changes it is 254.
  ASSERT_EQ(steps.size(), 155u);
  for (size_t i = 0; i < steps.size(); ++i) {
    EXPECT_NEAR(steps[i], (254 - int(i)) / 255.0, 1e-9) << i;
  }
}

}  // namespace
}  // namespace ravlo
