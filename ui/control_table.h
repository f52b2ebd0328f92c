#pragma once
// The main window as data: every control with its kind, place, size, visibility at start,
// picture, caption, font, colour, cursor and hint, in stacking order (bottom first).
// The Qt view builds the window from this table; tests read it.
#include <array>

#include "protocol/control_id.h"
#include "protocol/controls.h"

namespace ravlo {

enum class ControlKind {
  Picture,       // a bitmap drawn opaque at its top-left corner, never stretched
  MouseLabel,    // transparent label with a blank or numeric caption that takes the mouse
  CaptionLabel,  // transparent label that shows text and sizes itself to it
  ComboBox,      // drop-down combo box with an editable text field (windowed)
  DropDownList,  // drop-down list without an edit field (windowed)
  Edit,          // one-line edit box (windowed)
};

// The 27 pictures of the main window.
enum class Picture {
  None,
  Background,
  Logo,
  HelpHover,
  MinHover,
  SwitchHover,
  SelectorGlow,
  ChannelPanel,
  LimitPanel,
  UpNormal,
  UpHover,
  DownNormal,
  DownHover,
  StopNormal,
  StopHover,
  FullRangeNormal,
  FullRangeHover,
  KeyNormal,  // Learn and Delete
  KeyHover,
  ChannelNormal,
  ChannelHover,
  ChannelSelected,
  LimitNormal,
  LimitSelected,
  LimitHover,
  Track,
  Bar,
  Pointer,
  Count
};
constexpr int kPictureCount = int(Picture::Count) - 1;

// File name of a picture under ui/pictures ("background.png").
const char* PictureFileName(Picture picture);

enum class FontFace { MsSansSerif, MicrosoftSansSerif };

struct FontSpec {
  int pixelHeight = 11;
  bool bold = false;
  bool italic = false;
  FontFace face = FontFace::MsSansSerif;
};

struct ControlSpec {
  ControlId id;
  ControlKind kind;
  int left, top;
  int width, height;  // 0 x 0 for a caption label: it sizes itself to its text
  bool visibleAtStart;
  Picture picture;
  const char* caption;  // label captions (blanks included); empty for others
  FontSpec font;
  TColor color;  // font colour of a label or a windowed control's text
  TCursor cursor;
  const char* hint;  // tooltip, or empty
};

constexpr int kWindowWidth = 616;
constexpr int kWindowHeight = 538;
constexpr int kWindowLeft = 240;  // where start-up puts the window
constexpr int kWindowTop = 114;

const std::array<ControlSpec, kControlCount>& ControlTable();
inline const ControlSpec& Spec(ControlId id) {
  return ControlTable()[size_t(id)];
}

}  // namespace ravlo
