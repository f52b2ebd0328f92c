#pragma once
// The window pictures, compiled into the program twice over: as PNG files in Qt resources under
// ":/pictures/" (the manual window's pages are read from there) and, for the main window and
// the manual window's icon, as pixels ready to paint from. Linking ravlo_pictures is enough;
// nothing is read from disk.
#include <QImage>
#include <QString>

#include "ui/control_table.h"

namespace ravlo {

// ":/pictures/background.png" and the like; empty for Picture::None.
QString PictureResourcePath(Picture picture);

// A main window picture as an image over the program's own read-only pixels: nothing is
// decoded or copied, and its memory is only touched where it is painted. Pictures of at most
// 256 colours are 8-bit indexed, the others 32-bit RGB; both are opaque. Null for
// Picture::None.
QImage PictureImage(Picture picture);
// The manual window's icon (64 x 64), the same way.
QImage ManualIconImage();

// The manual window's two pages (610 x 400) and its icon (64 x 64).
inline constexpr const char* kManualPageEnglish = ":/pictures/manual_en.png";
inline constexpr const char* kManualPageSecond = ":/pictures/manual_cn.png";
inline constexpr const char* kManualIcon = ":/pictures/manual_icon.png";

// Registers the resources again; only needed where a linker dropped them (never with CMake
// builds of this project, which link the resource objects directly). Safe to call twice.
void InitPictureResources();

}  // namespace ravlo
