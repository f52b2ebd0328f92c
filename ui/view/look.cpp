#include "ui/view/look.h"

#include <QFontDatabase>
#include <QGuiApplication>
#include <QPalette>

namespace ravlo {

QString SansSerifStandIn() {
  // Liberation Sans has the metrics of the classic Windows sans-serif faces; DejaVu Sans is
  // the fallback every Debian machine has.
  static const QString family = [] {
    const QStringList families = QFontDatabase::families();
    for (const char* name :
         {"MS Sans Serif", "Microsoft Sans Serif", "Liberation Sans", "Arimo", "DejaVu Sans"}) {
      if (families.contains(QString::fromLatin1(name))) return QString::fromLatin1(name);
    }
    return QString::fromLatin1("Sans Serif");
  }();
  return family;
}

QFont FontOf(const FontSpec& spec) {
  QFont font(SansSerifStandIn());
  font.setPixelSize(spec.pixelHeight);
  font.setBold(spec.bold);
  font.setItalic(spec.italic);
  font.setStyleStrategy(QFont::PreferAntialias);
  return font;
}

QColor ColorOf(TColor color) {
  const QPalette palette = QGuiApplication::palette();
  switch (color) {
    case TColor::clWhite:
      return QColor(255, 255, 255);
    case TColor::clSilver:
      return QColor(192, 192, 192);
    case TColor::clGray:
      return QColor(128, 128, 128);
    case TColor::clBtnFace:
      return palette.color(QPalette::Active, QPalette::Button);
    case TColor::clWindowText:
      return palette.color(QPalette::Active, QPalette::WindowText);
    case TColor::clHighlight:
      return palette.color(QPalette::Active, QPalette::Highlight);
    case TColor::clWindow:
      return palette.color(QPalette::Active, QPalette::Base);
    // The palette has no border or caption-gradient roles: the classic desktop values.
    case TColor::clActiveBorder:
      return QColor(180, 180, 180);
    case TColor::clGradientActiveCaption:
      return QColor(185, 209, 234);
  }
  return QColor(0, 0, 0);
}

}  // namespace ravlo
