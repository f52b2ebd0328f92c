/*
 * Finds pictures by file name in the table generated at build time and wraps their pixel arrays in
 * QImages, while resource paths are built from the same names.
 */
#include "ui/pictures/pictures.h"

#include <QtCore/qglobal.h>
#include <QList>
#include <cstring>

#include "ui/pictures/packed_pictures.h"

// Outside the namespace: Q_INIT_RESOURCE names a global function.
static void RegisterPictures() {
  Q_INIT_RESOURCE(pictures);
}

namespace ravlo {
namespace {

// Compares names exactly, one by one; a name missing from the table gives a null image.
QImage PackedImage(const char* fileName) {
  for (int i = 0; i < kPackedPictureCount; ++i) {
    const PackedPicture& p = kPackedPictures[i];
    if (std::strcmp(p.fileName, fileName) != 0) continue;
    const auto* pixels = static_cast<const uchar*>(p.pixels);
    if (!p.colours) return QImage(pixels, p.width, p.height, p.bytesPerLine, QImage::Format_RGB32);
    // Indexed rows are padded to four bytes, so a 610-pixel row takes 612 and the stride must be
    // passed.
    QImage image(pixels, p.width, p.height, p.bytesPerLine, QImage::Format_Indexed8);
    image.setColorTable(QList<QRgb>(p.colours, p.colours + p.colourCount));
    return image;
  }
  return {};
}

}  // namespace

QString PictureResourcePath(Picture picture) {
  // Neither value stands for a picture, so PictureFileName is not asked about them.
  if (picture == Picture::None || picture == Picture::Count) return {};
  return QStringLiteral(":/pictures/") + QString::fromLatin1(PictureFileName(picture));
}

QImage PictureImage(Picture picture) {
  if (picture == Picture::None || picture == Picture::Count) return {};
  return PackedImage(PictureFileName(picture));
}

QImage ManualIconImage() {
  return PackedImage("manual_icon.png");
}

void InitPictureResources() {
  RegisterPictures();
}

}  // namespace ravlo
