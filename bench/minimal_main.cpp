// ravlo-bench-minimal: the smallest Qt Widgets window of the panel's size, the yardstick for
// the panel's start-up time and memory.
#include <QApplication>
#include <QWidget>

#include "bench/first_paint.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QWidget window;
  window.setFixedSize(616, 538);
  ravlo::bench::FirstPaintReporter reporter(&window);
  window.show();
  return app.exec();
}
