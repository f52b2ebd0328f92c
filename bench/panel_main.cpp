// ravlo-bench-panel: the control panel started exactly as the program starts it, plus a
// report of its first painted frame. With "--choose COMn --id N" it then picks the port and
// the receiver ID from their lists, as a user would, so status queries flow.
#include <QApplication>
#include <QComboBox>
#include <QFileInfo>
#include <cstdio>
#include <cstring>
#include <string>

#include "app/main_form.h"
#include "bench/first_paint.h"
#include "protocol/error_report.h"
#include "serial/serial_platform.h"

int main(int argc, char** argv) {
  QString port;
  int id = -1;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--choose") == 0) port = QString::fromLocal8Bit(argv[i + 1]);
    if (std::strcmp(argv[i], "--id") == 0) id = std::atoi(argv[i + 1]);
  }

  QApplication app(argc, argv);
  const QString title = QString::fromStdString(
      ravlo::ApplicationTitle(QFileInfo(QString::fromLocal8Bit(argv[0])).fileName().toStdString()));
  QApplication::setApplicationName(title);
  ravlo::ApplyHintStyle();
  auto timers = ravlo::createEventLoopTimerSource();
  ravlo::MainForm form(*timers, ravlo::createSystemSerialPlatform(), title);

  auto choose = [&form, &port, id] {
    if (port.isEmpty()) return;
    QComboBox* ports = form.View().ComboBox2();
    const int index = ports->findText(port);
    if (index >= 0) {
      ports->setCurrentIndex(index);
      emit ports->activated(index);
    }
    QComboBox* ids = form.View().ComboBox1();
    if (id >= 0 && id < ids->count()) {
      ids->setCurrentIndex(id);
      emit ids->activated(id);
    }
    std::printf("chosen %s %s\n", form.Comm1().PortOpen() ? "open" : "closed",
                port.toLocal8Bit().constData());
    std::fflush(stdout);
  };
  ravlo::bench::FirstPaintReporter reporter(&form.View(), choose);
  form.Show();
  return app.exec();
}
