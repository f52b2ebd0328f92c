// ravlo-bench-widgets: the second yardstick for the panel's start-up time and memory. A window
// of the panel's size with the same kinds of widgets and the same text, but no pictures: the
// receiver ID box (editable, "Group" and 1 to 99) and the port list ("OFF" and COM1 to COM16)
// with the panel's row counts, the hidden readout box, and one label for every caption the
// panel shows at start, with its font, colour and place from the control table. Plain Qt
// widgets in the Fusion style, as a developer would build the window without pictures.
#include <QApplication>
#include <QComboBox>
#include <QFont>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QStringList>
#include <QWidget>
#include <string>

#include "bench/first_paint.h"
#include "ui/control_table.h"

namespace {

using ravlo::ControlKind;
using ravlo::ControlSpec;

QFont FontFor(const ravlo::FontSpec& spec) {
  QFont font;
  font.setFamilies({QStringLiteral("MS Sans Serif"), QStringLiteral("Microsoft Sans Serif"),
                    QStringLiteral("Liberation Sans"), QStringLiteral("Arimo"),
                    QStringLiteral("DejaVu Sans")});
  font.setPixelSize(spec.pixelHeight);
  font.setBold(spec.bold);
  font.setItalic(spec.italic);
  return font;
}

QColor ColorFor(ravlo::TColor color) {
  switch (color) {
    case ravlo::TColor::clWhite:
      return QColor(255, 255, 255);
    case ravlo::TColor::clSilver:
      return QColor(192, 192, 192);
    case ravlo::TColor::clGray:
      return QColor(128, 128, 128);
    default:
      return QColor(0, 0, 0);
  }
}

void Place(QWidget* widget, const ControlSpec& spec) {
  widget->setGeometry(spec.left, spec.top, spec.width, spec.height);
  widget->setFont(FontFor(spec.font));
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setStyle(QStringLiteral("Fusion"));
  QWidget window;
  window.setFixedSize(ravlo::kWindowWidth, ravlo::kWindowHeight);

  // Every label with a caption that is not blank; the ones the panel hides at start are hidden.
  for (const ControlSpec& spec : ravlo::ControlTable()) {
    if (spec.kind != ControlKind::CaptionLabel && spec.kind != ControlKind::MouseLabel) continue;
    const std::string caption = spec.caption;
    if (caption.find_first_not_of(' ') == std::string::npos) continue;
    auto* label = new QLabel(QString::fromLatin1(spec.caption), &window);
    Place(label, spec);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, ColorFor(spec.color));
    label->setPalette(palette);
    if (spec.kind == ControlKind::CaptionLabel) label->adjustSize();
    // The panel moves the port list's caption left at creation.
    if (spec.id == ravlo::ControlId::Label2) label->move(287, spec.top);
    label->setVisible(spec.visibleAtStart);
  }

  auto* ports = new QComboBox(&window);
  Place(ports, ravlo::Spec(ravlo::ControlId::ComboBox2));
  ports->setMaxVisibleItems(9);
  QStringList portNames{QStringLiteral("OFF")};
  for (int i = 1; i <= 16; ++i) portNames << QStringLiteral("COM%1").arg(i);
  ports->addItems(portNames);

  auto* ids = new QComboBox(&window);
  ids->setEditable(true);
  ids->setInsertPolicy(QComboBox::NoInsert);
  ids->setCompleter(nullptr);
  Place(ids, ravlo::Spec(ravlo::ControlId::ComboBox1));
  ids->setMaxVisibleItems(16);
  QStringList idTexts{QStringLiteral("Group")};
  for (int i = 1; i <= 99; ++i) idTexts << QString::number(i);
  ids->addItems(idTexts);

  auto* readout = new QLineEdit(&window);
  Place(readout, ravlo::Spec(ravlo::ControlId::Edit4));
  readout->setVisible(false);

  ravlo::bench::FirstPaintReporter reporter(&window);
  window.show();
  return app.exec();
}
