#include "bridge/web/qr_svg.h"

#include <qrencode.h>

#include <cstdio>
#include <memory>

namespace ravlo::bridge::web {

std::string QrSvg(const std::string& text) {
  // Case-sensitive, 8-bit mode hints: libqrencode still uses the alphanumeric mode for runs
  // that fit it (a Matter payload is all digits, capitals, "-", "." and ":").
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1), &QRcode_free);
  if (!code) return "";
  constexpr int kQuiet = 4;
  const int width = code->width;
  const int side = width + 2 * kQuiet;
  char head[160];
  std::snprintf(head, sizeof head,
                "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 %d %d\"", side, side);
  std::string svg = head;
  svg += " shape-rendering=\"crispEdges\"><rect width=\"100%\" height=\"100%\" fill=\"#fff\"/>";
  svg += "<path fill=\"#000\" d=\"";
  // One run of dark modules in a row is one rectangle.
  for (int y = 0; y < width; ++y) {
    const unsigned char* row = code->data + size_t(y) * size_t(width);
    for (int x = 0; x < width;) {
      if (!(row[x] & 1)) {
        ++x;
        continue;
      }
      int end = x;
      while (end < width && (row[end] & 1)) ++end;
      char run[64];
      std::snprintf(run, sizeof run, "M%d %dh%dv1h-%dz", x + kQuiet, y + kQuiet, end - x, end - x);
      svg += run;
      x = end;
    }
  }
  svg += "\"/></svg>\n";
  return svg;
}

}  // namespace ravlo::bridge::web
