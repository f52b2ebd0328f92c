// Packs window pictures into a C++ source file, at build time, in the form the window paints
// them from without decoding anything: 8-bit indexes into a colour table where a picture has
// at most 256 colours (all but the round buttons), opaque 32-bit RGB words otherwise. The
// program wraps each one in a QImage over its own read-only data, so a picture costs no
// decoding and no copy at start-up, and memory only where it is painted.
//
//   ravlo-picture-packer OUTPUT.cpp PICTURE.png...
#include <QFileInfo>
#include <QImage>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Packed {
  std::string fileName;
  std::string symbol;  // stem of the array names
  int width = 0, height = 0, bytesPerLine = 0;
  std::vector<unsigned> colours;  // empty: the pixels are 32-bit words
};

// "full_range_normal.png" -> "FullRangeNormal".
std::string Symbol(const std::string& fileName) {
  std::string out;
  bool upper = true;
  for (char c : fileName.substr(0, fileName.find('.'))) {
    if (c == '_') {
      upper = true;
    } else {
      out += upper && c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c;
      upper = false;
    }
  }
  return out;
}

// Writes the pixels of one picture as arrays; false if it cannot be read or is not opaque.
bool Pack(const char* path, Packed& p, std::ostream& out) {
  const QImage read(QString::fromLocal8Bit(path));
  if (read.isNull() || read.hasAlphaChannel()) {
    std::fprintf(stderr, "ravlo-picture-packer: %s is not an opaque picture\n", path);
    return false;
  }
  const QImage image = read.convertToFormat(QImage::Format_RGB32);
  p.fileName = QFileInfo(QString::fromLocal8Bit(path)).fileName().toStdString();
  p.symbol = Symbol(p.fileName);
  p.width = image.width();
  p.height = image.height();

  std::map<unsigned, int> index;
  for (int y = 0; y < p.height; ++y) {
    const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
    for (int x = 0; x < p.width; ++x) {
      if (index.size() <= 256 && index.emplace(line[x], int(index.size())).second)
        p.colours.push_back(line[x]);
    }
  }
  const bool indexed = index.size() <= 256;
  if (!indexed) p.colours.clear();

  char number[16];
  int column = 0;
  auto put = [&](const char* text) {
    out << text;
    if (++column == 16) {
      out << '\n';
      column = 0;
    }
  };
  if (indexed) {
    // Every line padded to whole 32-bit words, as QImage wants its lines.
    p.bytesPerLine = (p.width + 3) / 4 * 4;
    out << "alignas(4) const unsigned char k" << p.symbol << "Pixels[] = {\n";
    for (int y = 0; y < p.height; ++y) {
      const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
      for (int x = 0; x < p.bytesPerLine; ++x) {
        std::snprintf(number, sizeof number, "%d,", x < p.width ? index[line[x]] : 0);
        put(number);
      }
    }
    out << "};\nconst unsigned k" << p.symbol << "Colours[] = {\n";
    column = 0;
    for (unsigned c : p.colours) {
      std::snprintf(number, sizeof number, "0x%08xu,", c);
      put(number);
    }
    out << "};\n";
  } else {
    p.bytesPerLine = p.width * 4;
    out << "const unsigned k" << p.symbol << "Pixels[] = {\n";
    for (int y = 0; y < p.height; ++y) {
      const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
      for (int x = 0; x < p.width; ++x) {
        std::snprintf(number, sizeof number, "0x%08xu,", line[x]);
        put(number);
      }
    }
    out << "};\n";
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s OUTPUT.cpp PICTURE.png...\n", argv[0]);
    return 2;
  }
  std::ostringstream arrays;
  std::vector<Packed> pictures;
  for (int i = 2; i < argc; ++i) {
    Packed p;
    if (!Pack(argv[i], p, arrays)) return 1;
    pictures.push_back(p);
  }

  std::ostringstream out;
  out << "// Made at build time by ravlo-picture-packer from the PNG files in ui/pictures.\n"
         "#include \"ui/pictures/packed_pictures.h\"\n\n"
         "namespace ravlo {\nnamespace {\n\n"
      << arrays.str() << "\n}  // namespace\n\nconst PackedPicture kPackedPictures[] = {\n";
  for (const Packed& p : pictures) {
    out << "    {\"" << p.fileName << "\", " << p.width << ", " << p.height << ", "
        << p.bytesPerLine << ", k" << p.symbol << "Pixels, ";
    if (p.colours.empty())
      out << "nullptr, 0},\n";
    else
      out << "k" << p.symbol << "Colours, " << p.colours.size() << "},\n";
  }
  out << "};\nconst int kPackedPictureCount = " << pictures.size()
      << ";\n\n}  // namespace ravlo\n";

  // Rewritten only when it changes, so an unchanged picture set compiles nothing again.
  const std::string text = out.str();
  {
    std::ifstream old(argv[1], std::ios::binary);
    std::stringstream current;
    current << old.rdbuf();
    if (old && current.str() == text) return 0;
  }
  std::ofstream file(argv[1], std::ios::binary);
  file << text;
  file.close();
  if (!file) {
    std::fprintf(stderr, "ravlo-picture-packer: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
