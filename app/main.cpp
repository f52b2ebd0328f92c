// Ravlo_Motor_Control: the control panel for radio-controlled motors.
#include <QApplication>
#include <QFileInfo>
#include <cstdio>
#include <cstring>

#include "app/main_form.h"
#include "protocol/error_report.h"
#include "protocol/version.h"
#include "serial/serial_platform.h"

int main(int argc, char** argv) {
  // The one option, answered before Qt looks for a display; any other argument is ignored.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0) {
      std::fputs("Ravlo_Motor_Control " RAVLO_VERSION "\n", stdout);
      return 0;
    }
  }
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
