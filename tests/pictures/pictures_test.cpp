// The compiled-in pictures: each loads from the program's resources, is opaque and has the size
// its controls expect, and the pictures that sit on one another meet without seams.
#include <gtest/gtest.h>

#include <QColor>
#include <QImage>
#include <QPainter>
#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ui/control_table.h"
#include "ui/pictures/pictures.h"

namespace ravlo {
namespace {

QImage Load(Picture picture) {
  return QImage(PictureResourcePath(picture));
}

TEST(Pictures, EachLoadsOpaqueAtTheSizeOfItsControls) {
  std::map<Picture, int> uses;
  for (const ControlSpec& spec : ControlTable()) {
    if (spec.kind != ControlKind::Picture) continue;
    SCOPED_TRACE(PictureFileName(spec.picture));
    ++uses[spec.picture];
    const QImage image = Load(spec.picture);
    ASSERT_FALSE(image.isNull());
    EXPECT_FALSE(image.hasAlphaChannel());
    // The filled bar is cut at its control's width; its bitmap reaches past the track.
    const int width = spec.picture == Picture::Bar ? 220 : spec.width;
    EXPECT_EQ(image.width(), width);
    EXPECT_EQ(image.height(), spec.height);
  }
  EXPECT_EQ(int(uses.size()), kPictureCount) << "every picture belongs to some control";
}

TEST(Pictures, ManualWindowPagesAndIcon) {
  const struct {
    const char* path;
    int width, height;
  } cases[] = {
      {kManualPageEnglish, 610, 400}, {kManualPageSecond, 610, 400}, {kManualIcon, 64, 64}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const QImage image(QString::fromLatin1(c.path));
    ASSERT_FALSE(image.isNull());
    EXPECT_FALSE(image.hasAlphaChannel());
    EXPECT_EQ(image.size(), QSize(c.width, c.height));
  }
}

// The window paints from the pixels packed at build time, not from the PNG files: painted
// the way the window paints them, they give back every PNG pixel for pixel, and the only
// ones that are not 8-bit indexed are those with more than 256 colours.
TEST(Pictures, PackedPixelsPaintExactlyAsTheirPngFiles) {
  struct Case {
    QString png;
    QImage packed;
  };
  std::vector<Case> cases;
  for (int p = int(Picture::Background); p < int(Picture::Count); ++p)
    cases.push_back({PictureResourcePath(Picture(p)), PictureImage(Picture(p))});
  cases.push_back({QString::fromLatin1(kManualIcon), ManualIconImage()});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.png.toStdString());
    const QImage png = QImage(c.png).convertToFormat(QImage::Format_RGB32);
    ASSERT_FALSE(c.packed.isNull());
    ASSERT_EQ(c.packed.size(), png.size());
    QImage painted(png.size(), QImage::Format_RGB32);
    painted.fill(Qt::magenta);
    QPainter(&painted).drawImage(0, 0, c.packed);
    EXPECT_EQ(painted, png);
    EXPECT_EQ(c.packed.convertToFormat(QImage::Format_RGB32), png);
    std::set<QRgb> colours;
    for (int y = 0; y < png.height(); ++y)
      for (int x = 0; x < png.width(); ++x) colours.insert(png.pixel(x, y));
    EXPECT_EQ(c.packed.format(),
              colours.size() <= 256 ? QImage::Format_Indexed8 : QImage::Format_RGB32);
  }
}

int Distance(QColor a, QColor b) {
  return std::max({std::abs(a.red() - b.red()), std::abs(a.green() - b.green()),
                   std::abs(a.blue() - b.blue())});
}

// A hover strip differs from the background only in its own lit cell, and that cell covers
// the whole of its button's mouse label and none of the neighbours' labels.
TEST(Pictures, ChromeHoverStripLightsOnlyTheCellUnderItsLabel) {
  const QImage background = Load(Picture::Background);
  const struct {
    ControlId strip, label;
  } cases[] = {{ControlId::Image_help_en, ControlId::Label_help},
               {ControlId::Image_min_en, ControlId::Label_min},
               {ControlId::Image_switch_en, ControlId::Label_switch}};
  const ControlId labels[] = {ControlId::Label_help, ControlId::Label_min, ControlId::Label_switch};
  for (const auto& c : cases) {
    const ControlSpec& strip = Spec(c.strip);
    SCOPED_TRACE(PictureFileName(strip.picture));
    const QImage image = Load(strip.picture);
    ASSERT_FALSE(image.isNull());
    int firstLit = kWindowWidth, lastLit = -1;
    for (int x = 0; x < image.width(); ++x) {
      for (int y = 0; y < image.height(); ++y) {
        if (image.pixel(x, y) != background.pixel(strip.left + x, strip.top + y)) {
          firstLit = std::min(firstLit, strip.left + x);
          lastLit = std::max(lastLit, strip.left + x);
        }
      }
    }
    for (ControlId id : labels) {
      const ControlSpec& label = Spec(id);
      const int left = label.left, right = label.left + label.width - 1;
      if (id == c.label) {
        EXPECT_LE(firstLit, left);
        EXPECT_GE(lastLit, right);
        // Every pixel under the label changes when the cell lights up.
        for (int x = left; x <= right; ++x)
          for (int y = label.top; y < label.top + label.height; ++y)
            ASSERT_NE(image.pixel(x - strip.left, y - strip.top), background.pixel(x, y))
                << "at " << x << "," << y;
      } else {
        EXPECT_TRUE(lastLit < left || firstLit > right) << "lit cell reaches a neighbour";
      }
    }
  }
}

// Buttons and the logo have no frame of their own at their corners: there they show the
// ground they sit on, so no seam shows around them.
TEST(Pictures, ButtonCornersMatchTheGroundBeneath) {
  const ControlId onGround[] = {ControlId::Image_logo,
                                ControlId::Image_shang_dis,
                                ControlId::Image_shang_en,
                                ControlId::Image_xia_dis,
                                ControlId::Image_xia_en,
                                ControlId::Image_ting_zhi_dis,
                                ControlId::Image_ting_zhi_en,
                                ControlId::Image_quan_pin_dis,
                                ControlId::Image_quan_pin_en,
                                ControlId::Image_dui_ma_dis,
                                ControlId::Image_dui_ma_en,
                                ImageCH(1),
                                ImageEnCH(9),
                                ImageSelectCH(16),
                                Image_XWD(1),
                                ImageSelectXWD(2),
                                ImageEnXWD(4)};
  // What lies beneath a button: the background and the panels stacked below it.
  for (ControlId id : onGround) {
    const ControlSpec& spec = Spec(id);
    SCOPED_TRACE(int(id));
    const QImage image = Load(spec.picture);
    QImage ground(kWindowWidth, kWindowHeight, QImage::Format_RGB32);
    ground.fill(Qt::magenta);
    {
      QPainter painter(&ground);
      for (const ControlSpec& below : ControlTable()) {
        if (&below == &spec) break;
        const bool panel = below.picture == Picture::Background ||
                           below.picture == Picture::ChannelPanel ||
                           below.picture == Picture::LimitPanel;
        if (below.kind == ControlKind::Picture && panel)
          painter.drawImage(below.left, below.top, Load(below.picture));
      }
    }
    const int w = spec.width, h = spec.height;
    for (QPoint corner : {QPoint(0, 0), QPoint(w - 1, 0), QPoint(0, h - 1), QPoint(w - 1, h - 1)}) {
      const QColor mine = image.pixelColor(corner);
      const QColor beneath = ground.pixelColor(spec.left + corner.x(), spec.top + corner.y());
      EXPECT_LE(Distance(mine, beneath), 6) << "corner " << corner.x() << "," << corner.y();
    }
  }
}

// The pointer rides on the track: the corners beside its point show the track's grey below
// the groove, and the filled bar lies inside the groove's black rows.
TEST(Pictures, PointerAndBarFitTheTrack) {
  const QImage track = Load(Picture::Track);
  const QImage pointer = Load(Picture::Pointer);
  const ControlSpec& trackSpec = Spec(ControlId::Image_Place);
  const ControlSpec& pointerSpec = Spec(ControlId::Image_Place_zhi_zhen);
  const ControlSpec& barSpec = Spec(ControlId::Image_Place_en);
  const int pointerBottom = pointerSpec.top + pointerSpec.height - 1 - trackSpec.top;
  const QColor trackGrey = track.pixelColor(5, pointerBottom);  // between two ticks
  EXPECT_EQ(pointer.pixelColor(0, pointerSpec.height - 1), trackGrey);
  EXPECT_EQ(pointer.pixelColor(pointerSpec.width - 1, pointerSpec.height - 1), trackGrey);
  for (int y = barSpec.top; y < barSpec.top + barSpec.height; ++y)
    EXPECT_EQ(track.pixelColor(100, y - trackSpec.top), QColor(Qt::black)) << "row " << y;
}

}  // namespace
}  // namespace ravlo
