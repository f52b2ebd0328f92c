#pragma once
// The window pictures compiled into the program as Qt resources under ":/pictures/".
// Linking ravlo_pictures is enough to make them loadable; nothing is read from disk.
#include <QString>

#include "ui/control_table.h"

namespace ravlo {

// ":/pictures/background.png" and the like; empty for Picture::None.
QString PictureResourcePath(Picture picture);

// The manual window's two pages (610 x 400) and its icon (64 x 64).
inline constexpr const char* kManualPageEnglish = ":/pictures/manual_en.png";
inline constexpr const char* kManualPageSecond = ":/pictures/manual_cn.png";
inline constexpr const char* kManualIcon = ":/pictures/manual_icon.png";

// Registers the resources again; only needed where a linker dropped them (never with CMake
// builds of this project, which link the resource objects directly). Safe to call twice.
void InitPictureResources();

}  // namespace ravlo
