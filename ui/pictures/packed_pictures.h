#pragma once
// The window pictures as ravlo-picture-packer writes them at build time: each one's pixels as
// read-only arrays in the program, ready to paint from (see PictureImage).

namespace ravlo {

struct PackedPicture {
  const char* fileName;  // "background.png"
  int width, height;
  int bytesPerLine;
  // 8-bit indexes into colours where the picture has at most 256 colours, else opaque
  // 32-bit RGB words (0xffRRGGBB) and no colours.
  const void* pixels;
  const unsigned* colours;
  int colourCount;
};

extern const PackedPicture kPackedPictures[];
extern const int kPackedPictureCount;

}  // namespace ravlo
