// Draws every picture of the main window and of the manual window into a folder as opaque
// 24-bit PNG files. The drawing is deterministic (no randomness, fixed fonts), so running it
// again gives the same files.
//
//   QT_QPA_PLATFORM=offscreen ravlo-picture-generator <output folder>
#include <QColor>
#include <QDir>
#include <QFont>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>
#include <QRadialGradient>
#include <QStringList>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>

namespace {

// ---------------------------------------------------------------------------------------------
// Small helpers

QColor Rgb(int r, int g, int b) {
  return QColor(r, g, b);
}
QColor Grey(int v) {
  return QColor(v, v, v);
}

// Blends each channel linearly and rounds to the nearest value; t outside 0..1 is clamped, so the
// result stays between a and b. Mix(Grey(52), Grey(67), 0.5) computes 59.5 and gives Grey(60).
// Alpha is ignored and the result is opaque.
QColor Mix(const QColor& a, const QColor& b, double t) {
  t = std::clamp(t, 0.0, 1.0);
  auto ch = [t](int x, int y) { return int(std::lround(x + (y - x) * t)); };
  return QColor(ch(a.red(), b.red()), ch(a.green(), b.green()), ch(a.blue(), b.blue()));
}

// A new QImage has undefined pixels, so the fill is needed even where later drawing covers most of
// the picture. RGB32 stores no transparency.
QImage NewImage(int w, int h, const QColor& fill) {
  QImage img(w, h, QImage::Format_RGB32);
  img.fill(fill);
  return img;
}

// Points outside the image are dropped, so the line and digit helpers built on this may run past
// an edge.
void SetPixel(QImage& img, int x, int y, const QColor& c) {
  if (x >= 0 && y >= 0 && x < img.width() && y < img.height()) img.setPixelColor(x, y, c);
}

// Both ends are included: 0 to 95 draws 96 pixels, and x0 greater than x1 draws nothing.
void HLine(QImage& img, int x0, int x1, int y, const QColor& c) {
  for (int x = x0; x <= x1; ++x) SetPixel(img, x, y, c);
}

void VLine(QImage& img, int x, int y0, int y1, const QColor& c) {
  for (int y = y0; y <= y1; ++y) SetPixel(img, x, y, c);
}

// Corners are included too, so equal y0 and y1 give a single row, as in the crossbar of the H.
void FillRect(QImage& img, int x0, int y0, int x1, int y1, const QColor& c) {
  for (int y = y0; y <= y1; ++y) HLine(img, x0, x1, y, c);
}

// Rows y0..y1 shading from `top` to `bottom`, between columns x0..x1.
void RowGradient(QImage& img, int x0, int x1, int y0, int y1, const QColor& top,
                 const QColor& bottom) {
  for (int y = y0; y <= y1; ++y) {
    // The first row gets exactly `top` and the last exactly `bottom`; rows 0..3 use t = 0, 1/3,
    // 2/3 and 1. A single row takes `top`, which avoids dividing zero by zero.
    const double t = y1 == y0 ? 0.0 : double(y - y0) / (y1 - y0);
    HLine(img, x0, x1, y, Mix(top, bottom, t));
  }
}

// Affects only what is drawn through this painter; the pixel helpers above write hard edges
// regardless.
void Antialiased(QPainter& p) {
  p.setRenderHint(QPainter::Antialiasing, true);
  p.setRenderHint(QPainter::TextAntialiasing, true);
}

// ---------------------------------------------------------------------------------------------
// Window chrome: three cells in a strip 96 x 17, strip-local columns 0..95 (window 515..610).
// The mouse labels lie at window 519-539 (Help), 546-566 (Minimise) and 569-604 (Close), so
// the cells are Help 0..27, Minimise 29..52 and Close 54..95, with one-pixel seams between.

enum class LitCell { None, Help, Min, Close };

constexpr int kStripWidth = 96;
constexpr int kStripHeight = 17;
// Each pair holds the first and last column, both included. The widths 28, 24 and 42 plus the
// seams at columns 28 and 53 add up to the 96 of the strip.
constexpr int kHelpCell[2] = {0, 27};
constexpr int kMinCell[2] = {29, 52};
constexpr int kCloseCell[2] = {54, 95};

const QColor kCellDark = Rgb(40, 44, 44);
const QColor kSeam = Rgb(64, 66, 66);
const QColor kCellShadow = Rgb(26, 28, 28);
const QColor kGlyphLight = Grey(214);

// Stops at row 15, because row 16 belongs to the shadow line under all three cells.
void FillCell(QImage& img, int ox, const int cell[2], const QColor& top, const QColor& bottom) {
  RowGradient(img, ox + cell[0], ox + cell[1], 0, kStripHeight - 2, top, bottom);
}

// Draws the chrome strip with its left edge at column ox of img.
void DrawChromeStrip(QImage& img, int ox, LitCell lit) {
  // Help and Minimise light up in a blue gradient, Close in one flat red.
  const QColor blueTop = Rgb(0, 87, 237), blueBottom = Rgb(24, 133, 215);
  const QColor red = Rgb(169, 0, 0);
  HLine(img, ox, ox + kStripWidth - 1, kStripHeight - 1, kCellShadow);
  VLine(img, ox + 28, 0, kStripHeight - 2, kSeam);
  VLine(img, ox + 53, 0, kStripHeight - 2, kSeam);
  // Passing the same colour as top and bottom makes the gradient flat, which is how an unlit cell
  // is drawn.
  FillCell(img, ox, kHelpCell, lit == LitCell::Help ? blueTop : kCellDark,
           lit == LitCell::Help ? blueBottom : kCellDark);
  FillCell(img, ox, kMinCell, lit == LitCell::Min ? blueTop : kCellDark,
           lit == LitCell::Min ? blueBottom : kCellDark);
  FillCell(img, ox, kCloseCell, lit == LitCell::Close ? red : kCellDark,
           lit == LitCell::Close ? red : kCellDark);

  // H, centred on the Help label (window 519..539 -> strip 4..24).
  const QColor h = lit == LitCell::Help ? Qt::white : kGlyphLight;
  // Two stems, each two pixels wide, in columns 10..11 and 17..18. The letter spans 10..18, whose
  // middle, 14, is also the middle of the label's columns 4..24.
  FillRect(img, ox + 10, 4, ox + 11, 12, h);
  FillRect(img, ox + 17, 4, ox + 18, 12, h);
  FillRect(img, ox + 12, 8, ox + 16, 8, h);
  // A short bar low in the Minimise cell (label 546..566 -> strip 31..51).
  const QColor m = lit == LitCell::Min ? Qt::white : kGlyphLight;
  FillRect(img, ox + 37, 11, ox + 45, 12, m);
  // X, centred on the Close label (569..604 -> strip 54..89).
  const QColor x = lit == LitCell::Close ? Qt::white : kGlyphLight;
  // Only the diagonals of the X need smoothing, so the painter is opened after the pixel work.
  QPainter p(&img);
  Antialiased(p);
  p.setPen(QPen(x, 1.8, Qt::SolidLine, Qt::FlatCap));
  // Painter coordinates run along pixel edges: columns 54..89 reach from 54.0 to 90.0, and their
  // middle, 72.0, lies halfway between 67.5 and 76.5.
  p.drawLine(QPointF(ox + 67.5, 4.0), QPointF(ox + 76.5, 13.0));
  p.drawLine(QPointF(ox + 76.5, 4.0), QPointF(ox + 67.5, 13.0));
}

// Draws the same strip as the background with one cell lit, so laying the picture over the window
// leaves the unlit cells looking unchanged.
QImage ChromeHover(LitCell lit) {
  QImage strip = NewImage(kStripWidth, kStripHeight, kCellDark);
  DrawChromeStrip(strip, 0, lit);
  // The Close picture's control starts one column further right (window x 516).
  if (lit == LitCell::Close) return strip.copy(1, 0, kStripWidth - 1, kStripHeight);
  return strip;
}

// ---------------------------------------------------------------------------------------------
// Background 616 x 538

QImage Background() {
  // These repeat kWindowWidth and kWindowHeight from ui/control_table.h and must agree with them,
  // since pictures are not stretched.
  const int w = 616, h = 538;
  QImage img = NewImage(w, h, Grey(52));

  // Title strip, rows 0..44, with a gloss along its top edge.
  for (int y = 0; y <= 44; ++y) {
    const QColor base = Mix(Rgb(68, 69, 69), Rgb(72, 72, 73), y / 44.0);
    QColor c = base;
    if (y == 0) {
      c = Grey(150);
    } else if (y < 10) {
      const double t = (y - 1) / 9.0;  // 0 at row 1, 1 at row 10
      // The gloss fades quickly at first and then levels out. Row 1 has t = 0 and is Grey(180);
      // row 4 has t = 1/3 and is already 5/9 of the way to the base colour.
      c = Mix(Grey(180), base, 1.0 - (1.0 - t) * (1.0 - t));
    }
    HLine(img, 0, w - 1, y, c);
  }
  // Four rows falling from light grey to near black form the edge between the title strip and the
  // inner panel, which begins at row 49.
  HLine(img, 0, w - 1, 45, Grey(112));
  HLine(img, 0, w - 1, 46, Grey(97));
  HLine(img, 0, w - 1, 47, Grey(31));
  HLine(img, 0, w - 1, 48, Grey(13));

  // Inner panel, slightly lighter towards the lower left.
  const int top = 49, bottom = h - 1;
  for (int y = top; y <= bottom; ++y) {
    for (int x = 0; x < w; ++x) {
      const double down = double(y - top) / (bottom - top);
      const double left = 1.0 - double(x) / (w - 1);
      // The product reaches 1 only in the bottom left corner, which becomes Grey(67); it is 0
      // along the top row and the right column, which stay Grey(52).
      img.setPixelColor(x, y, Mix(Grey(52), Grey(67), down * left));
    }
  }
  // Five-pixel bevel inside a black outer line.
  for (int i = 1; i <= 5; ++i) {
    // Odd and even rings alternate between two shades, and the left side is lighter than the right
    // and bottom. Each ring ends i rows above the bottom, which makes the corners meet in a mitre.
    const QColor light = i % 2 ? Rgb(93, 93, 94) : Rgb(83, 84, 84);
    const QColor dark = i % 2 ? Rgb(83, 84, 84) : Rgb(76, 77, 77);
    VLine(img, i, top, bottom - i, light);
    VLine(img, w - 1 - i, top, bottom - i, dark);
    HLine(img, i, w - 1 - i, bottom - i, dark);
  }
  // Drawn after the bevel and over the ends of the title rows, so one dark line closes the left,
  // right and bottom sides from the top row down.
  VLine(img, 0, 0, bottom, Grey(13));
  VLine(img, w - 1, 0, bottom, Grey(13));
  HLine(img, 0, w - 1, bottom, Grey(13));

  // The strip goes on last because it covers the title gloss. Column 515 is where strip column 0
  // falls in the window, so the hover pictures line up with it.
  DrawChromeStrip(img, 515, LitCell::None);
  return img;
}

// ---------------------------------------------------------------------------------------------
// Logo: the brand word in squarish strokes, spread over the whole width.

QImage Logo() {
  const int w = 325, h = 26;
  const QColor bg = Rgb(70, 72, 71);
  QImage img = NewImage(w, h, bg);
  QPainter p(&img);
  Antialiased(p);
  // Flat caps end strokes exactly at their coordinates, so stems stop on the baseline; the mitre
  // join gives the v a sharp point.
  QPen pen(Qt::white, 3.5, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin);
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);

  const double xTop = 7, base = 24;  // x-height band; stroke centres lie 1.75 px inside it
  // Half of the 3.5 pixel pen is 1.75: a horizontal stroke centred on t = 8.75 covers 7 to 10.5,
  // and one on b = 22.25 covers 20.5 to 24.
  const double t = xTop + 1.75, b = base - 1.75;
  const double r = 4;  // corner radius of the squarish bowls

  // Each glyph has the width it occupies and a function that draws it from a given left edge. The
  // functions capture the painter by reference, so they must run while p exists.
  struct Glyph {
    double width;
    std::function<void(double)> draw;
  };
  auto bowl = [&](double x0, double x1) {
    QPainterPath path;
    path.addRoundedRect(QRectF(x0, t, x1 - x0, b - t), r, r);
    p.drawPath(path);
  };
  const Glyph glyphs[] = {
      {18,
       [&](double x) {  // r
         p.drawLine(QPointF(x + 2, xTop), QPointF(x + 2, base));
         QPainterPath arm;
         arm.moveTo(x + 2, b);
         arm.lineTo(x + 2, t + r);
         // The control point sits on the square corner, so the stem bends into the arm with the
         // same radius r as the bowls.
         arm.quadTo(x + 2, t, x + 2 + r, t);
         arm.lineTo(x + 18, t);
         p.drawPath(arm);
       }},
      {26,
       [&](double x) {  // a: a squarish bowl closed by a stem on its right
         bowl(x + 2, x + 24);
         p.drawLine(QPointF(x + 24, t), QPointF(x + 24, base));
       }},
      {26,
       [&](double x) {  // v
         QPainterPath v;
         v.moveTo(x + 1, xTop);
         // The mitre join carries the tip below its vertex, so the vertex is set 1.5 above the
         // baseline.
         v.lineTo(x + 13, base - 1.5);
         v.lineTo(x + 25, xTop);
         p.drawPath(v);
       }},
      {4, [&](double x) { p.drawLine(QPointF(x + 2, 0), QPointF(x + 2, base)); }},  // l
      {26, [&](double x) { bowl(x + 2, x + 24); }},                                 // o
  };

  double total = 0;
  for (const Glyph& g : glyphs) total += g.width;
  const double margin = 6;
  // Five glyphs leave four gaps. The widths add up to 100, so each gap is (325 - 12 - 100) / 4 =
  // 53.25, and the last glyph ends at 319, six pixels from the right edge.
  const double gap = (w - 2 * margin - total) / 4.0;
  double x = margin;
  for (const Glyph& g : glyphs) {
    g.draw(x);
    x += g.width + gap;
  }
  return img;
}

// ---------------------------------------------------------------------------------------------
// Selector hover frame: blue panel whose edges fade over 14 px into the window's dark grey.

QImage SelectorGlow() {
  const int w = 190, h = 50, fade = 14;
  const QColor blue = Rgb(29, 128, 205), grey = Rgb(52, 53, 55);
  QImage img = NewImage(w, h, grey);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // Distance from the solid core rectangle, rounded at the corners.
      const double dx = std::max({0.0, double(fade - x), double(x - (w - 1 - fade))});
      const double dy = std::max({0.0, double(fade - y), double(y - (h - 1 - fade))});
      const double d = std::sqrt(dx * dx + dy * dy);
      // t is 1 in the core and falls to 0 at 14 pixels or more from it; the clamp is needed in the
      // corners, where d reaches about 19.8.
      const double t = std::clamp(1.0 - d / fade, 0.0, 1.0);
      // The smoothstep curve flattens at both ends, so neither the core nor the outer border shows
      // a line. Halfway, at d = 7, it gives t = 0.5, an even mix of grey and blue.
      img.setPixelColor(x, y, Mix(grey, blue, t * t * (3 - 2 * t)));
    }
  }
  return img;
}

// ---------------------------------------------------------------------------------------------
// Panels

void PanelBevels(QImage& img) {
  // Takes its size from the image so that both panels can share it, and overwrites the outermost
  // columns and rows, so it must follow the panel's own fills.
  const int w = img.width(), h = img.height();
  VLine(img, 0, 0, h - 1, Grey(26));
  VLine(img, 1, 0, h - 2, Grey(78));
  VLine(img, w - 1, 0, h - 1, Grey(26));
  VLine(img, w - 2, 0, h - 2, Grey(66));
  HLine(img, 0, w - 1, h - 1, Grey(26));
  HLine(img, 1, w - 2, h - 2, Grey(66));
}

QImage ChannelPanel() {
  QImage img = NewImage(250, 200, Grey(47));
  HLine(img, 0, 249, 0, Grey(181));
  // The two gradients meet at Grey(84) in rows 14 and 15, so the header shades on without a step
  // but a little differently in each half.
  RowGradient(img, 0, 249, 1, 14, Grey(98), Grey(84));
  RowGradient(img, 0, 249, 15, 29, Grey(84), Grey(72));
  HLine(img, 0, 249, 30, Grey(22));
  PanelBevels(img);
  // PanelBevels has just darkened the ends of row 0. This restores the highlight in columns 1 to
  // 248 and leaves the two corner pixels dark.
  HLine(img, 1, 248, 0, Grey(181));
  return img;
}

QImage LimitPanel() {
  // Rows 0 to 2 keep the body grey above the highlight in row 3; the flat dark header lies in rows
  // 4 to 42.
  QImage img = NewImage(250, 120, Grey(47));
  HLine(img, 0, 249, 3, Grey(127));
  FillRect(img, 0, 4, 249, 42, Grey(38));
  HLine(img, 0, 249, 43, Grey(30));
  PanelBevels(img);
  return img;
}

// ---------------------------------------------------------------------------------------------
// Glass keys: Full Range, Learn and Delete, channel keys, limit-point keys.

struct KeyLook {
  QColor body;
  QColor bandTop, bandBottom;  // the lighter band over the top third
  QColor bottomLine;
};

// Paints from the body outwards, each step covering part of the one before. The four corner pixels
// are not painted at all and keep `around`, which therefore has to match what lies behind the key.
QImage GlassKey(int w, int h, const KeyLook& look, const QColor& around) {
  QImage img = NewImage(w, h, around);
  // Integer division: a key 30 high gets a band down to row 10, one 20 high down to row 6.
  const int band = h / 3;
  FillRect(img, 1, 1, w - 2, h - 2, look.body);
  RowGradient(img, 1, w - 2, 1, band, look.bandTop, look.bandBottom);
  // Soften the lower edge of the band into the body.
  HLine(img, 1, w - 2, band + 1, Mix(look.bandBottom, look.body, 0.6));
  HLine(img, 1, w - 2, h - 2, look.bottomLine);
  // Dark rim with cut corners.
  const QColor rim = Mix(look.body, Grey(0), 0.55);
  HLine(img, 1, w - 2, 0, rim);
  HLine(img, 1, w - 2, h - 1, rim);
  VLine(img, 0, 1, h - 2, rim);
  VLine(img, w - 1, 1, h - 2, rim);
  // The top row of the band catches the light.
  HLine(img, 2, w - 3, 1, Mix(look.bandTop, Qt::white, 0.25));
  return img;
}

// The same grey as the body of both panels, so the untouched corners of a key disappear into the
// panel.
const QColor kPanelGrey = Grey(47);

const KeyLook kDarkKey{Grey(32), Grey(136), Grey(82), Grey(72)};
const KeyLook kBlueKey{Rgb(13, 91, 174), Rgb(112, 170, 230), Rgb(45, 122, 204), Rgb(80, 150, 222)};

// Also used for the limit-point keys at rest, so changing it alters both sets.
const KeyLook kChannelNormal{Grey(35), Grey(132), Grey(84), Grey(70)};
const KeyLook kChannelHover{Rgb(0, 106, 201), Rgb(110, 175, 235), Rgb(40, 135, 220),
                            Rgb(70, 150, 230)};
const KeyLook kChannelSelected{Rgb(189, 0, 0), Rgb(247, 178, 186), Rgb(222, 104, 116),
                               Rgb(226, 70, 70)};
const KeyLook kLimitSelected{Rgb(4, 74, 200), Rgb(108, 158, 236), Rgb(40, 108, 216),
                             Rgb(70, 130, 230)};
const KeyLook kLimitHover{Rgb(167, 0, 0), Rgb(240, 170, 178), Rgb(212, 96, 106), Rgb(214, 64, 64)};

// ---------------------------------------------------------------------------------------------
// Motion buttons: circular glass Up and Down, rectangular glass Stop.

const QColor kMotionGround = Grey(55);

// One look gives both the shading and the glyph colour; RoundButton also mixes its arrow outline
// and glow from these fields.
struct GlassLook {
  QColor top, bottom;  // body shading, the bottom being the lit edge
  QColor glyph;
};

const GlassLook kGreyGlass{Rgb(74, 75, 79), Rgb(176, 177, 182), Grey(206)};
const GlassLook kBlueGlass{Rgb(64, 75, 99), Rgb(168, 190, 228), Qt::white};

// White that fades from alpha 120 to 8 down the band. It leaves the painter with no pen and the
// gradient as brush, so the caller must set its own brush before drawing on.
void GlassHighlight(QPainter& p, const QRectF& band) {
  QLinearGradient g(band.topLeft(), band.bottomLeft());
  g.setColorAt(0.0, QColor(255, 255, 255, 120));
  g.setColorAt(1.0, QColor(255, 255, 255, 8));
  p.setPen(Qt::NoPen);
  p.setBrush(g);
  p.drawEllipse(band);
}

QImage RoundButton(bool up, const GlassLook& look) {
  QImage img = NewImage(70, 70, kMotionGround);
  QPainter p(&img);
  Antialiased(p);
  const QPointF c(35, 35);
  p.setPen(Qt::NoPen);
  p.setBrush(Grey(24));
  // The dark disc is two pixels larger in radius than the glass drawn over it, which leaves a ring
  // around the button.
  p.drawEllipse(c, 33.5, 33.5);
  QLinearGradient body(0, 3, 0, 67);
  body.setColorAt(0.0, look.top);
  // Just over halfway down, only 35 percent of the change has happened, so most of the brightening
  // falls in the lower part.
  body.setColorAt(0.55, Mix(look.top, look.bottom, 0.35));
  body.setColorAt(1.0, look.bottom);
  p.setBrush(body);
  p.drawEllipse(c, 31.5, 31.5);
  // The lit edge: a glow rising from the bottom of the glass.
  QRadialGradient glow(QPointF(35, 70), 34);
  // The glow is centred at y = 70, below the glass, and with radius 34 dies out at y = 36, about
  // mid-height. Drawing it through the same ellipse keeps it off the ring.
  glow.setColorAt(0.0, QColor(look.bottom.red(), look.bottom.green(), look.bottom.blue(), 150));
  glow.setColorAt(1.0, QColor(look.bottom.red(), look.bottom.green(), look.bottom.blue(), 0));
  p.setBrush(glow);
  p.drawEllipse(c, 31.5, 31.5);
  GlassHighlight(p, QRectF(12, 6, 46, 26));

  // Thick arrow: a broad head over a shaft.
  QPolygonF arrow;
  // The sign mirrors the arrow about the centre line, so one list of points serves both buttons:
  // the tip at dy = -19 lands on y = 16 for Up and y = 54 for Down.
  const double s = up ? 1 : -1;
  auto pt = [&](double dx, double dy) { arrow << QPointF(35 + dx, 35 + s * dy); };
  pt(0, -19);
  pt(17, -1);
  pt(7, -1);
  pt(7, 17);
  pt(-7, 17);
  pt(-7, -1);
  pt(-17, -1);
  p.setPen(QPen(Mix(look.top, Grey(0), 0.5), 1.0));
  p.setBrush(look.glyph);
  p.drawPolygon(arrow);
  return img;
}

QImage StopButton(const GlassLook& look) {
  QImage img = NewImage(70, 47, kMotionGround);
  QPainter p(&img);
  Antialiased(p);
  p.setPen(Qt::NoPen);
  p.setBrush(Grey(24));
  // The dark outer shape starts at 0.5 and the glass at 2, which leaves a rim of 1.5 pixels all
  // round.
  p.drawRoundedRect(QRectF(0.5, 0.5, 69, 46), 9, 9);
  QLinearGradient body(0, 2, 0, 45);
  body.setColorAt(0.0, look.top);
  body.setColorAt(1.0, look.bottom);
  p.setBrush(body);
  p.drawRoundedRect(QRectF(2, 2, 66, 43), 8, 8);
  // The ellipse begins eight pixels above the picture, so only its lower part shows, as a broad
  // curved sheen.
  GlassHighlight(p, QRectF(6, -8, 58, 28));

  // The glyph: a bar with upright end caps, split in the middle, and its faint reflection.
  auto glyph = [&](double baseY, double dir, const QColor& c) {
    p.setBrush(c);
    // baseY is the edge that the bar and caps share. Upright, with baseY 33, the bar fills 30 to
    // 33 and the caps 23 to 33; mirrored, with baseY 12, they hang down from it, 12 to 15 and 12
    // to 22.
    const double barTop = dir > 0 ? baseY - 3 : baseY;
    p.drawRect(QRectF(17, barTop, 17, 3));
    p.drawRect(QRectF(36, barTop, 17, 3));
    const double capTop = dir > 0 ? baseY - 10 : baseY;
    p.drawRect(QRectF(17, capTop, 3, 10));
    p.drawRect(QRectF(50, capTop, 3, 10));
  };
  glyph(33, 1, Qt::white);
  // The same shape upside down and nearly transparent, so the glass stays visible through it.
  glyph(12, -1, QColor(255, 255, 255, 34));
  return img;
}

// ---------------------------------------------------------------------------------------------
// Position display: track, filled bar, pointer.

// 5 x 8 digits for the scale, one string per row, '#' lit.
const char* const kDigitRows[10][8] = {
    {".###.", "#...#", "#..##", "#.#.#", "##..#", "#...#", "#...#", ".###."},  // 0
    {"..#..", ".##..", "..#..", "..#..", "..#..", "..#..", "..#..", ".###."},  // 1
    {".###.", "#...#", "....#", "...#.", "..#..", ".#...", "#....", "#####"},  // 2
    {".###.", "#...#", "....#", "..##.", "....#", "....#", "#...#", ".###."},  // 3
    {"...#.", "..##.", ".#.#.", "#..#.", "#####", "...#.", "...#.", "...#."},  // 4
    {"#####", "#....", "####.", "....#", "....#", "....#", "#...#", ".###."},  // 5
    {"..##.", ".#...", "#....", "####.", "#...#", "#...#", "#...#", ".###."},  // 6
    {"#####", "....#", "...#.", "...#.", "..#..", "..#..", ".#...", ".#..."},  // 7
    {".###.", "#...#", "#...#", ".###.", "#...#", "#...#", "#...#", ".###."},  // 8
    {".###.", "#...#", "#...#", "#...#", ".####", "....#", "...#.", ".##.."},  // 9
};

// text may hold only the digits 0 to 9, because each character indexes the table unchecked. Digits
// advance by six pixels, five for the glyph and one for the gap.
void DrawNumber(QImage& img, int left, int top, const char* text, const QColor& c) {
  for (int i = 0; text[i]; ++i) {
    const auto& rows = kDigitRows[text[i] - '0'];
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 5; ++x)
        if (rows[y][x] == '#') SetPixel(img, left + 6 * i + x, top + y, c);
  }
}

QImage Track() {
  const int w = 200, h = 38;
  const QColor above = Grey(54), below = Grey(74), mark = Grey(150);
  QImage img = NewImage(w, h, above);
  FillRect(img, 0, 24, w - 1, h - 1, below);
  // Rows 15 to 23 form the groove: a light line, six black rows, then two lighter lines that lead
  // to the lower ground.
  HLine(img, 0, w - 1, 15, Grey(112));
  FillRect(img, 0, 16, w - 1, 21, Grey(0));
  HLine(img, 0, w - 1, 22, Grey(128));
  HLine(img, 0, w - 1, 23, Grey(100));

  // Each step of 20 on the scale is 40 pixels, but the last tick is at 199 because column 200 lies
  // outside the picture.
  const int longTicks[6] = {0, 40, 80, 120, 160, 199};
  const char* const labels[6] = {"0", "20", "40", "60", "80", "100"};
  for (int i = 0; i < 6; ++i) {
    const int tick = longTicks[i];
    // The gap after the last digit does not count: "20" is 11 pixels wide and "100" is 17.
    const int textWidth = 6 * int(std::strlen(labels[i])) - 1;
    // Centres the label on its tick but keeps it inside the picture: "40" at 80 starts at 75, "0"
    // would start at -2 and moves to 0, and "100" would start at 191 and moves to 183.
    const int left = std::clamp(tick - textWidth / 2, 0, w - textWidth);
    DrawNumber(img, left, 1, labels[i], mark);
    VLine(img, tick, 24, 36, mark);
  }
  // Short ticks stand every 5 units of the scale, from 10 to 190; multiples of 40 are skipped
  // because they already carry a long one.
  for (int x = 10; x < w - 1; x += 10)
    if (x % 40 != 0) VLine(img, x, 24, 29, mark);
  return img;
}

QImage Bar() {
  QImage img = NewImage(220, 4, Qt::black);
  // Shading runs only from row to row, so the bar looks the same wherever it is cut off on the
  // right.
  RowGradient(img, 0, 219, 0, 3, Rgb(30, 68, 133), Rgb(49, 126, 253));
  return img;
}

QImage Pointer() {
  const int w = 15, h = 17;
  // The pointer is an opaque rectangle, so whatever lies outside its shape is painted in the
  // track's colours. These two must match `above` and `below` in Track.
  const QColor trackAbove = Grey(54), trackBelow = Grey(74);
  QImage img = NewImage(w, h, trackBelow);
  for (int y = 0; y <= 4; ++y) HLine(img, 0, w - 1, y, Mix(Grey(84), Grey(229), y / 4.0));
  FillRect(img, 0, 5, w - 1, 12, Grey(30));
  VLine(img, 0, 5, 12, Grey(16));
  VLine(img, w - 1, 5, 12, Grey(16));
  // Rows 13..16 narrow to the point at the bottom middle.
  const int halfWidth[4] = {6, 4, 2, 0};
  for (int i = 0; i < 4; ++i) HLine(img, 7 - halfWidth[i], 7 + halfWidth[i], 13 + i, Grey(30));
  SetPixel(img, 0, 0, trackAbove);
  SetPixel(img, w - 1, 0, trackAbove);
  return img;
}

// ---------------------------------------------------------------------------------------------
// Manual pages and icon

const QColor kPageGrey = Rgb(46, 47, 49);

struct Page {
  QString heading;
  QStringList points;
  QString fontFamily;
};

Page EnglishPage() {
  // Adjacent literals join into one string, so it is the comma that starts a new point; ManualPage
  // adds the numbers.
  return {"User Manual",
          {"Choose the COM port first. A computer without a serial port can use a USB-to-serial "
           "converter; if the converter's port number is not one that the program offers, "
           "change it in the computer's device settings to port 3, 4 or 5.",
           "There are 100 ID numbers with 16 channels each. Full Range controls all devices "
           "connected to the port at once.",
           "To program a motor into an ID and channel, choose the ID and the channel, put the "
           "motor into programming mode and press the Learn button.",
           "To delete a code, choose the ID and channel that the motor was programmed into, put "
           "the motor into programming mode and press the Delete button.",
           "Once a middle limit position has been set for a motor, its Middle Limit Point "
           "button shows in blue; pressing it runs the motor to that position from wherever it "
           "stands.",
           "The direction of motion is shown only when the motor's end limits have been set."},
          "Liberation Sans"};
}

// The page asks for this family by name and main looks for the same name among the installed
// fonts, so both depend on the exact spelling.
const char* const kCjkFamily = "Droid Sans Fallback";

// Without the font the English text is used under a different heading, so the second manual file
// is still written with readable content.
Page SecondPage(bool haveCjk) {
  if (!haveCjk) {
    Page page = EnglishPage();
    page.heading = "User Manual (second language page)";
    return page;
  }
  return {QString::fromUtf8("使用说明"),
          {QString::fromUtf8("首先选择串口。电脑没有串口时可以使用USB转串口线，"
                             "并把端口号改为程序提供的COM3、COM4或COM5。"),
           QString::fromUtf8("共有100个ID号，每个ID有16个通道；“全频”控制接在该串口上的所有设备。"),
           QString::fromUtf8("对码：选择ID和通道，让电机进入编程状态，然后按“对码”键。"),
           QString::fromUtf8("删码：选择电机所在的ID和通道，让电机进入编程状态，然后按“删码”键。"),
           QString::fromUtf8("电机设好中间限位点后，对应的按钮显示为蓝色，按下后电机"
                             "从当前位置运行到该限位点。"),
           QString::fromUtf8("位置指示：设好电机的上下限位后才显示运行方向；"
                             "拖动滑块可让电机运行到所选位置。")},
          kCjkFamily};
}

QImage ManualPage(const Page& page) {
  const int w = 610, h = 400;
  QImage img = NewImage(w, h, kPageGrey);
  // The header gradient ends in the page colour at row 47, so it runs into the page without an
  // edge above the two blue lines.
  RowGradient(img, 0, w - 1, 0, 47, Rgb(62, 63, 66), kPageGrey);
  HLine(img, 24, w - 25, 48, Rgb(29, 128, 205));
  HLine(img, 24, w - 25, 49, Rgb(22, 96, 156));

  QPainter p(&img);
  Antialiased(p);
  QFont heading(page.fontFamily);
  // The size is in pixels, not points, so the layout does not depend on the screen resolution Qt
  // reports.
  heading.setPixelSize(20);
  heading.setBold(true);
  // Keeps Qt from borrowing glyphs that the family lacks from some other font.
  heading.setStyleStrategy(QFont::NoFontMerging);
  p.setFont(heading);
  p.setPen(Qt::white);
  p.drawText(QRect(24, 10, w - 48, 34), Qt::AlignLeft | Qt::AlignVCenter, page.heading);

  QFont body(page.fontFamily);
  body.setPixelSize(13);
  QFont number = body;
  number.setBold(true);
  // Points are indented past their numbers and stop 28 pixels before the right edge, which leaves
  // lines of 530 pixels.
  const int textLeft = 52, textWidth = w - textLeft - 28;
  int y = 64;
  for (int i = 0; i < page.points.size(); ++i) {
    p.setFont(number);
    p.setPen(Rgb(120, 180, 240));
    p.drawText(QRect(24, y, 24, 20), Qt::AlignLeft | Qt::AlignTop, QString::number(i + 1) + ".");
    p.setFont(body);
    p.setPen(Grey(224));
    // drawText stores the area the wrapped text took up here, and the next point is placed below
    // it, however many lines there were.
    QRect bounds;
    p.drawText(QRect(textLeft, y, textWidth, h - y),
               Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, page.points[i], &bounds);
    // bottom() is the last row inside the rectangle, so adding 20 leaves 19 empty rows between
    // points.
    y = bounds.bottom() + 20;
  }
  // y already includes the gap after the last point, so the message appears once the text ends
  // below row 380. The page is returned and saved all the same.
  if (y > h) std::fprintf(stderr, "manual page overflows by %d px\n", y - h);
  return img;
}

QImage ManualIcon() {
  const int s = 64;
  QImage img = NewImage(s, s, Grey(52));
  QPainter p(&img);
  Antialiased(p);
  p.setPen(Qt::NoPen);
  p.setBrush(Grey(24));
  p.drawRoundedRect(QRectF(1, 1, 62, 62), 10, 10);
  p.setBrush(Rgb(66, 67, 68));
  p.drawRoundedRect(QRectF(3, 3, 58, 58), 8, 8);

  // The tube with its motor head at the right end.
  QLinearGradient tube(0, 8, 0, 18);
  // The gradient's coordinates belong to the picture, not the shape, so 8 to 18 has to match the
  // top and bottom of the tube.
  tube.setColorAt(0.0, Grey(200));
  tube.setColorAt(1.0, Grey(110));
  p.setBrush(tube);
  p.drawRoundedRect(QRectF(8, 8, 38, 10), 4, 4);
  QLinearGradient motor(0, 7, 0, 19);
  motor.setColorAt(0.0, Rgb(110, 180, 240));
  motor.setColorAt(1.0, Rgb(20, 100, 190));
  p.setBrush(motor);
  // Starts two pixels before the tube's end at 46 and is drawn after it, so the motor covers the
  // rounded tip.
  p.drawRoundedRect(QRectF(44, 7, 13, 12), 3, 3);

  // Slats of the blind hanging from the tube, and its bottom rail.
  for (int i = 0; i < 6; ++i) {
    // i / 5.0 runs from 0 to 1, darkening the slats from top to bottom. They start at 21 and lie 5
    // apart, so the last ends at 49.5, just above the rail at 51.
    p.setBrush(Mix(Grey(205), Grey(160), i / 5.0));
    p.drawRect(QRectF(10, 21 + 5 * i, 34, 3.5));
  }
  p.setBrush(Rgb(29, 128, 205));
  p.drawRect(QRectF(9, 51, 36, 4));

  // Up and down marks beside the blind.
  p.setBrush(Qt::white);
  // Both triangles are centred on x = 51, one pointing up from its base at 32 and the other down
  // from its base at 45.
  p.drawPolygon(QPolygonF({QPointF(51, 25), QPointF(56, 32), QPointF(46, 32)}));
  p.drawPolygon(QPolygonF({QPointF(51, 52), QPointF(56, 45), QPointF(46, 45)}));
  return img;
}

// ---------------------------------------------------------------------------------------------

bool Save(const QImage& img, const QDir& dir, const char* name) {
  // Reports a failed write and returns false instead of stopping, so the caller can go on with the
  // other pictures.
  const QString path = dir.filePath(QString::fromLatin1(name));
  // Opaque 24-bit RGB, no alpha channel.
  if (!img.convertToFormat(QImage::Format_RGB888).save(path, "PNG")) {
    std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // Must come before the application object, which picks its platform plugin as it is constructed.
  // A value set by the user is kept.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  // Needed before fonts can be listed or text drawn. It also removes the options Qt recognises
  // from argc and argv, so the count below is checked after it.
  QGuiApplication app(argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <output folder>\n", argv[0]);
    return 2;
  }
  const QDir dir(QString::fromLocal8Bit(argv[1]));
  // The folder is not created here. Wrong usage and a missing folder exit with 2, a failed write
  // with 1.
  if (!dir.exists()) {
    std::fprintf(stderr, "no such folder: %s\n", argv[1]);
    return 2;
  }
  const bool haveCjk = QFontDatabase::families().contains(QString::fromLatin1(kCjkFamily));

  // Stop is shaded the other way round from the round buttons, light at the top and dark at the
  // bottom, so it has looks of its own.
  const GlassLook greyStop{Rgb(146, 147, 153), Rgb(62, 63, 68), Grey(240)};
  const GlassLook blueStop{Rgb(94, 115, 157), Rgb(38, 50, 78), Qt::white};

  struct Item {
    const char* name;
    QImage image;
  };
  // Every picture is drawn while this array is initialised, before the first one is saved. The
  // sizes given here are final, since the window shows pictures unstretched.
  const Item items[] = {
      {"background.png", Background()},
      {"logo.png", Logo()},
      {"chrome_help_hover.png", ChromeHover(LitCell::Help)},
      {"chrome_min_hover.png", ChromeHover(LitCell::Min)},
      {"chrome_close_hover.png", ChromeHover(LitCell::Close)},
      {"selector_glow.png", SelectorGlow()},
      {"channel_panel.png", ChannelPanel()},
      {"limit_panel.png", LimitPanel()},
      {"up_normal.png", RoundButton(true, kGreyGlass)},
      {"up_hover.png", RoundButton(true, kBlueGlass)},
      {"down_normal.png", RoundButton(false, kGreyGlass)},
      {"down_hover.png", RoundButton(false, kBlueGlass)},
      {"stop_normal.png", StopButton(greyStop)},
      {"stop_hover.png", StopButton(blueStop)},
      {"full_range_normal.png", GlassKey(210, 30, kDarkKey, kPanelGrey)},
      {"full_range_hover.png", GlassKey(210, 30, kBlueKey, kPanelGrey)},
      {"key_normal.png", GlassKey(75, 30, kDarkKey, kPanelGrey)},
      {"key_hover.png", GlassKey(75, 30, kBlueKey, kPanelGrey)},
      {"channel_normal.png", GlassKey(28, 20, kChannelNormal, kPanelGrey)},
      {"channel_hover.png", GlassKey(28, 20, kChannelHover, kPanelGrey)},
      {"channel_selected.png", GlassKey(28, 20, kChannelSelected, kPanelGrey)},
      {"limit_normal.png", GlassKey(38, 30, kChannelNormal, kPanelGrey)},
      {"limit_selected.png", GlassKey(38, 30, kLimitSelected, kPanelGrey)},
      {"limit_hover.png", GlassKey(38, 30, kLimitHover, kPanelGrey)},
      {"track.png", Track()},
      {"bar.png", Bar()},
      {"pointer.png", Pointer()},
      {"manual_en.png", ManualPage(EnglishPage())},
      {"manual_cn.png", ManualPage(SecondPage(haveCjk))},
      {"manual_icon.png", ManualIcon()},
  };
  bool ok = true;
  // Save stands to the left of && so that it runs for every item; the other way round, the first
  // failure would skip all the remaining files.
  for (const Item& item : items) ok = Save(item.image, dir, item.name) && ok;
  return ok ? 0 : 1;
}
