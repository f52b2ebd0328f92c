#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QLineEdit>
#include <QHelpEvent>
#include <QTest>
#include <QToolTip>
#include <memory>

#include "app/main_form.h"
#include "protocol/status_reply.h"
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
  void moveTo(int x, int y) { QTest::mouseMove(&view(), QPoint(x, y)); }
  bool visible(ControlId id) { return view().Visible(id); }

  testing::ScopedPortTable table_;  // empty: the port list is empty
  ManualClock clock_;
  std::unique_ptr<MainForm> form_;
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
      {60, 228, Label_ch(9)},         // second row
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
      {ControlId::Label_shang, "UP"},  {ControlId::Label_ting, "STOP"},
      {ControlId::Label_xia, "DOWN"},  {ControlId::Label_help, "Help"},
      {ControlId::Label_min, "Min"},   {ControlId::Label_switch, "Close"},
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
  std::vector<std::string> ports;
  ASSERT_TRUE(EnumComPorts(ports));
  view().SetItems(ControlId::ComboBox2, ports);
  const int index = view().ComboBox2()->findText(QStringLiteral("COM7"));
  ASSERT_GE(index, 0);
  view().ComboBox2()->setCurrentIndex(index);
  emit view().ComboBox2()->activated(index);
  ASSERT_TRUE(form_->Comm1().PortOpen());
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

}  // namespace
}  // namespace ravlo
