#include "ui/pictures/pictures.h"

#include <QtCore/qglobal.h>

// Outside the namespace: Q_INIT_RESOURCE names a global function.
static void RegisterPictures() {
  Q_INIT_RESOURCE(pictures);
}

namespace ravlo {

QString PictureResourcePath(Picture picture) {
  if (picture == Picture::None || picture == Picture::Count) return {};
  return QStringLiteral(":/pictures/") + QString::fromLatin1(PictureFileName(picture));
}

void InitPictureResources() {
  RegisterPictures();
}

}  // namespace ravlo
