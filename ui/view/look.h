#pragma once
// Colours and fonts of the window: the named system colours from the platform palette
// (fixed values where it has none) and the stand-in for the classic sans-serif faces.
#include <QColor>
#include <QFont>

#include "protocol/controls.h"
#include "ui/control_table.h"

namespace ravlo {

QColor ColorOf(TColor color);
// A font of the given character height in pixels.
QFont FontOf(const FontSpec& spec);
// The family that stands in for "MS Sans Serif" and "Microsoft Sans Serif".
QString SansSerifStandIn();

}  // namespace ravlo
