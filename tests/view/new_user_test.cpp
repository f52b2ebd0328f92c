// A new user's first session, through the real window on the offscreen platform, against the
// simulator on a pseudo-terminal: choose the port and receiver 5, pair a motor with Learn, run
// it down and up, send it to 30 % with the slider, store a limit point in the simulator and
// run to it from its lit button. The panel's clock and the simulator's are stepped together.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QTest>
#include <QTimer>
#include <cmath>
#include <memory>

#include "app/main_form.h"
#include "protocol/status_replies.h"
#include "protocol/transmit_tick.h"
#include "serial/port_table.h"
#include "sim/port_publication.h"
#include "sim/simulator.h"
#include "tests/support/manual_clock.h"
#include "tests/support/pty.h"

namespace ravlo {
namespace {

constexpr int kStepMs = 50;

class NewUserSession : public ::testing::Test {
 protected:
  void SetUp() override {
    SetKernelTree({"/nonexistent-sysfs", "/nonexistent-proc",
                   "/nonexistent-dev"});  // only the simulator's port
    sim::Motor motor;                     // unpaired, in programming mode, at the open end
    motor.programming = true;
    motor.position = 0;
    sim::SimConfig config;
    config.motors = {motor};
    config.travelSeconds = 2;
    simulator_ = std::make_unique<sim::Simulator>(config, 0);
    ASSERT_TRUE(publication_.publish(simulator_->slavePath(), "COM5"));

    ControllerState() = TControllerState{};
    form_ = std::make_unique<MainForm>(clock_, createSystemSerialPlatform(),
                                       QStringLiteral("Ravlo_motor_control"));
    form_->Show();
    QApplication::processEvents();
    // A message box would wait for a person: close it and count it instead.
    closer_.setInterval(50);
    QObject::connect(&closer_, &QTimer::timeout, [this] {
      if (QWidget* modal = QApplication::activeModalWidget()) {
        ++modalBoxes_;
        modal->close();
      }
    });
    closer_.start();
  }
  void TearDown() override {
    form_.reset();
    SetKernelTree({});
  }

  PanelView& view() { return form_->View(); }
  TControllerState& state() { return form_->State(); }

  // Clicks the middle of a control, as the mouse would.
  void ClickOn(ControlId id) {
    const QPoint p = view().RectOf(id).center();
    QTest::mouseMove(&view(), p);
    QTest::mousePress(&view(), Qt::LeftButton, {}, p);
    QTest::mouseRelease(&view(), Qt::LeftButton, {}, p);
  }
  void ChooseFromList(QComboBox* box, const QString& text) {
    const int index = box->findText(text);
    ASSERT_GE(index, 0) << text.toStdString();
    box->setCurrentIndex(index);
    emit box->activated(index);
  }

  // One step of both clocks: the panel polls and ticks, the simulator hears what was written
  // and its answer is waiting before the next poll.
  void Step() {
    TComm& comm = form_->Comm1();
    const bool ticks = (clock_.now() + kStepMs) % kTickIntervalMs == 0;
    const bool sends =
        ticks && comm.PortOpen() && state().PortReady &&
        (state().CommandPending || (state().ReceiverId != 0 && state().CurrentMask() != 0 &&
                                    CountChannelsForQuery(state().CurrentMask()) < 2));
    clock_.advance(kStepMs);
    const size_t waiting = simulator_->panelInputWaiting();
    const uint64_t before = simulator_->bytesWritten();
    simulator_->pump(clock_.now());
    if (sends) ++framesExpected_;
    while (simulator_->framesHeard() < framesExpected_) ASSERT_TRUE(simulator_->receive(2000));
    ASSERT_TRUE(
        simulator_->waitForPanelInput(waiting + size_t(simulator_->bytesWritten() - before), 2000));
  }
  void Run(int ms) {
    for (int t = 0; t < ms; t += kStepMs) Step();
  }
  double MotorPosition() const { return simulator_->motors()[0].position; }
  int PointerPercent() {
    return (view().Left(ControlId::Image_Place_zhi_zhen) - kPointerLeftAtZero) / 2;
  }

  testing::ScopedPortTable table_;
  std::unique_ptr<sim::Simulator> simulator_;
  sim::PortPublication publication_;
  testing::ManualClock clock_;
  std::unique_ptr<MainForm> form_;
  uint64_t framesExpected_ = 0;
  QTimer closer_;
  int modalBoxes_ = 0;
};

TEST_F(NewUserSession, PairsRunsSendsToAPositionAndRunsToALimitPoint) {
  ChooseFromList(view().ComboBox2(), QStringLiteral("COM5"));
  ASSERT_TRUE(form_->Comm1().PortOpen());
  ChooseFromList(view().ComboBox1(), QStringLiteral("5"));
  ASSERT_EQ(state().ReceiverId, 5);

  // Learn pairs the motor in programming mode with receiver 5, channel 1.
  ClickOn(ControlId::Label_dui_ma);
  EXPECT_TRUE(view().Top(ControlId::Image_dui_ma_en) == 303);  // the pressed look is undone
  Run(750);
  ASSERT_TRUE(simulator_->motors()[0].pairedWith(5, 1));
  EXPECT_TRUE(view().Visible(ControlId::Image_Place_zhi_zhen));
  EXPECT_EQ(PointerPercent(), 0);

  // Down runs it towards the closed end; Up brings it back; Stop holds it.
  ClickOn(ControlId::Label_xia);
  Run(900);
  EXPECT_GT(MotorPosition(), 20);
  EXPECT_GT(PointerPercent(), 10);
  ClickOn(ControlId::Label_shang);
  Run(300);
  ClickOn(ControlId::Label_ting);
  Run(450);
  const double stopped = MotorPosition();
  Run(450);
  EXPECT_DOUBLE_EQ(MotorPosition(), stopped);

  // The slider: a press on the track at 30 % and its release send the motor there.
  QTest::mouseMove(&view(), QPoint(347 + 60, 160));
  const QPoint onTrack(347 + 60, 160);
  QTest::mousePress(&view(), Qt::LeftButton, {}, onTrack);
  QTest::mouseRelease(&view(), Qt::LeftButton, {}, onTrack);
  EXPECT_EQ(PointerPercent(), 30);
  Run(2500);
  EXPECT_NEAR(MotorPosition(), 30, 0.5);
  EXPECT_EQ(PointerPercent(), 30);
  EXPECT_EQ(view().Text(ControlId::Edit4), " 30 %");

  // A limit point stored at 30 %: after the next reply its button is lit and runs the motor
  // back there from wherever it stands.
  ASSERT_TRUE(simulator_->storeLimitPoint(0, 1));
  ClickOn(ControlId::Label_xia);
  Run(600);
  ClickOn(ControlId::Label_ting);
  Run(450);
  ASSERT_GT(MotorPosition(), 40);
  EXPECT_TRUE(view().Visible(ImageSelectXWD(1)));
  EXPECT_EQ(view().Cursor(Label_XWD(1)), TCursor::crHandPoint);
  ClickOn(Label_XWD(1));
  Run(2500);
  EXPECT_NEAR(MotorPosition(), 30, 0.5);
  EXPECT_EQ(modalBoxes_, 0);

  const QString dir = qEnvironmentVariable("RAVLO_TEST_ARTIFACTS", QDir::tempPath());
  QDir().mkpath(dir);
  view().grab().save(dir + QStringLiteral("/new-user-session.png"));
}

}  // namespace
}  // namespace ravlo
