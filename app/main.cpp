// Ravlo_Motor_Control: the control panel for radio-controlled motors.
#include <QApplication>
#include <QFileInfo>

#include "app/main_form.h"
#include "protocol/error_report.h"
#include "serial/serial_platform.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  const QString title = QString::fromStdString(
      ravlo::ApplicationTitle(QFileInfo(QString::fromLocal8Bit(argv[0])).fileName().toStdString()));
  QApplication::setApplicationName(title);
  ravlo::ApplyHintStyle();
  auto timers = ravlo::createEventLoopTimerSource();
  ravlo::MainForm form(*timers, ravlo::createSystemSerialPlatform(), title);
  form.Show();
  return app.exec();
}
