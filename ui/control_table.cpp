/*
 * Describes the window's controls as one constant table and names the image file behind each
 * picture. Build stores every entry in the slot given by its id's numeric value, so the order of
 * distinct entries in the code does not affect the result, and a lookup is plain indexing. Small
 * helpers fill in the fields that are fixed for pictures, mouse labels and captions, while the
 * combo boxes and the edit field are written out in full. The table is built on the first request
 * and then shared.
 */
#include "ui/control_table.h"

#include <cassert>
#include <string>

namespace ravlo {
namespace {

using K = ControlKind;
using P = Picture;
using C = ControlId;
constexpr TColor kWhite = TColor::clWhite;

// Pictures carry no caption or hint. The shown flag is the starting state: resting pictures pass
// true, their hover and selected variants false.
ControlSpec Pic(C id, int l, int t, int w, int h, bool shown, P pic) {
  return {id, K::Picture, l, t, w, h, shown, pic, "", {}, TColor::clWindowText, TCursor::crDefault,
          ""};
}
// Mouse labels are shown from the start and have no picture of their own. The hint comes before
// the caption, so an entry with a caption but no hint must pass an empty string first.
ControlSpec Mouse(C id, int l, int t, int w, int h, TCursor cur, const char* hint = "",
                  const char* caption = "", FontSpec font = {}) {
  return {id, K::MouseLabel, l, t, w, h, true, P::None, caption, font, kWhite, cur, hint};
}
// Width and height are stored as 0: the table fixes only a caption's position, not its size.
ControlSpec Caption(C id, int l, int t, bool shown, const char* text, FontSpec font, TColor color) {
  return {id,    K::CaptionLabel,    l, t, 0, 0, shown, P::None, text, font,
          color, TCursor::crDefault, ""};
}

constexpr TCursor kHand = TCursor::crHandPoint;
constexpr TCursor kArrow = TCursor::crDefault;

// Indexed by channel number minus 1. The spaces belong to the text: two on each side of a single
// digit, one on each side of a two-digit number.
const char* const kChannelCaptions[16] = {"  1  ", "  2  ", "  3  ", "  4  ", "  5  ", "  6  ",
                                          "  7  ", "  8  ", "  9  ", " 10 ",  " 11 ",  " 12 ",
                                          " 13 ",  " 14 ",  " 15 ",  " 16 "};
// Left edges for channels 1 to 8, then 9 to 16. The steps vary between 28 and 30 pixels and the
// rows differ slightly (channel 2 is at 75, channel 10 at 74), so a single formula would not
// reproduce them.
const int kChannelLabelLeft[16] = {46, 75, 104, 133, 161, 191, 220, 249,
                                   46, 74, 103, 133, 161, 191, 219, 248};
const char* const kLimitCaptions[4] = {"  1  ", "  2  ", "  3  ", "  4  "};

std::array<ControlSpec, kControlCount> Build() {
  std::array<ControlSpec, kControlCount> t{};
  // The id is the index, without a range check, so it must be below kControlCount. A second entry
  // with the same id would replace the first.
  auto put = [&t](const ControlSpec& s) { t[size_t(s.id)] = s; };
  const FontSpec f13{13};

  put(Pic(C::Image_bei_jing, 0, 0, 616, 538, true, P::Background));
  put(Pic(C::Image_id_ch, 34, 152, 250, 200, true, P::ChannelPanel));
  put(Pic(C::Image_shang_dis, 420, 241, 70, 70, true, P::UpNormal));
  put(Pic(C::Image_xia_dis, 420, 417, 70, 70, true, P::DownNormal));
  // The three title bar hover pictures cover almost the same strip, x 515 to 611, though the
  // labels for Help, Min and Close each take only a part of it. Two shown together would overlap.
  put(Pic(C::Image_switch_en, 516, 0, 95, 17, false, P::SwitchHover));
  put(Pic(C::Image_min_en, 515, 0, 96, 17, false, P::MinHover));
  put(Pic(C::Image_help_en, 515, 0, 96, 17, false, P::HelpHover));
  put(Mouse(C::Label_help, 519, 0, 21, 16, kArrow, "Help"));
  put(Pic(C::Image_ting_zhi_dis, 420, 341, 70, 47, true, P::StopNormal));
  put(Pic(C::Image2, 33, 384, 250, 120, true, P::LimitPanel));
  put(Caption(C::Label3, 33, 91, true, "ID Select  ", f13, TColor::clSilver));
  put(Caption(C::Label2, 325, 93, true, "CommPort Select      ", f13, TColor::clSilver));
  // The glow surrounds the drop-down list placed further down: it spans x 391 to 581, the list 404
  // to 570.
  put(Pic(C::Image_COM_EN, 391, 75, 190, 50, false, P::SelectorGlow));
  put(Mouse(C::Label_COM_SELECTE, 395, 75, 183, 48, kArrow, "", "                "));
  put(Pic(C::Image_shan_ma_dis, 187, 304, 75, 30, true, P::KeyNormal));
  put(Caption(C::Label10, 97, 397, true, "Middle Limit Point    ", f13, TColor::clGray));
  put(Caption(C::Label9, 129, 159, true, "Channel Select    ", f13, TColor::clSilver));
  put(Pic(C::Image_id_select, 87, 75, 190, 50, false, P::SelectorGlow));
  put(Mouse(C::Label_id_select, 91, 76, 183, 48, kArrow));
  // Both states of a key share one rectangle, so switching them does not move the key. The mouse
  // label lies inside it: 56 to 127 across, within 54 to 129.
  put(Pic(C::Image_dui_ma_dis, 54, 303, 75, 30, true, P::KeyNormal));
  put(Pic(C::Image_dui_ma_en, 54, 303, 75, 30, false, P::KeyHover));
  put(Pic(C::Image_shan_ma_en, 187, 304, 75, 30, false, P::KeyHover));
  put(Caption(C::Label_dui_ma_b, 75, 310, true, "Learn   ", FontSpec{11}, kWhite));
  put(Caption(C::Label_shan_ma_b, 209, 310, true, "Delete   ", FontSpec{11}, kWhite));
  put(Mouse(C::Label_dui_ma, 56, 305, 71, 24, kHand));
  put(Mouse(C::Label_shan_ma, 189, 305, 71, 24, kHand));
  // The hover pictures of Stop, Down and Up sit 2 pixels higher than their resting ones, here 339
  // against 341, so the two sets of coordinates are not interchangeable.
  put(Pic(C::Image_ting_zhi_en, 420, 339, 70, 47, false, P::StopHover));
  put(Pic(C::Image_xia_en, 420, 415, 70, 70, false, P::DownHover));
  put(Mouse(C::Label_ting, 417, 339, 73, 52, kHand, "STOP"));
  put(Mouse(C::Label_xia, 419, 415, 72, 74, kHand, "DOWN"));
  put(Pic(C::Image_shang_en, 420, 239, 70, 70, false, P::UpHover));
  put(Mouse(C::Label_shang, 419, 238, 72, 74, kHand, "UP"));
  put(Pic(C::Image_quan_pin_dis, 53, 258, 210, 30, true, P::FullRangeNormal));
  put(Pic(C::Image_quan_pin_en, 53, 258, 210, 30, false, P::FullRangeHover));
  put(Caption(C::Label6, 133, 266, true, "Full Range     ", FontSpec{12, true}, kWhite));
  put(Mouse(C::Label_quan_ping, 55, 255, 207, 37, kHand));
  put(Mouse(C::Label_min, 546, 0, 21, 16, kArrow, "Min"));
  put(Mouse(C::Label_switch, 569, 0, 36, 16, kArrow, "Close"));

  for (int n = 1; n <= 16; ++n) {
    // Splits the channels into two rows of eight: channel 10 gives k = 1 and row = 1, so its
    // pictures start at x = 44 + 29 = 73, y = 224.
    const int k = (n - 1) % 8, row = (n - 1) / 8;
    const int left = 44 + 29 * k;
    put(Pic(ImageCH(n), left, row ? 224 : 200, 28, 20, true, P::ChannelNormal));
    put(Pic(ImageEnCH(n), left, row ? 224 : 200, 28, 20, false, P::ChannelHover));
    // In the first row the selected picture is 1 pixel lower than the other two, 201 against 200;
    // in the second row all three are at 224.
    put(Pic(ImageSelectCH(n), left, row ? 224 : 201, 28, 20, false, P::ChannelSelected));
    put(Mouse(Label_ch(n), kChannelLabelLeft[n - 1], row ? 226 : 202, 25, 16, kHand, "",
              kChannelCaptions[n - 1], FontSpec{13, true}));
  }
  for (int n = 1; n <= 4; ++n) {
    // Buttons are 38 wide and start every 56 pixels, leaving gaps of 18; the third starts at 55 +
    // 112 = 167.
    const int left = 55 + 56 * (n - 1);
    put(Pic(Image_XWD(n), left, n == 1 ? 448 : 447, 38, 30, true, P::LimitNormal));
    put(Pic(ImageSelectXWD(n), left, 448, 38, 30, false, P::LimitSelected));
    put(Pic(ImageEnXWD(n), left, 448, 38, 30, false, P::LimitHover));
    put(Mouse(Label_XWD(n), left, 447, 37, 29, kHand, "", kLimitCaptions[n - 1], FontSpec{24}));
  }

  // The position display starts hidden as a group: these two captions, the track, bar and pointer,
  // and Edit4 below.
  put(Caption(C::Label4, 313, 163, false, "Open  ", f13, TColor::clSilver));
  put(Caption(C::Label8, 564, 163, false, "Close  ", f13, TColor::clSilver));
  put(Pic(C::Image_Place, 347, 153, 200, 38, false, P::Track));
  put(Pic(C::Image_Place_en, 347, 170, 200, 4, false, P::Bar));
  // The pointer is 15 wide, so at x = 339 its middle pixel is 346, just left of the track and bar,
  // which start at 347.
  put(Pic(C::Image_Place_zhi_zhen, 339, 164, 15, 17, false, P::Pointer));
  put(Pic(C::Image_logo, 22, 13, 325, 26, true, P::Logo));
  put({C::ComboBox2, K::DropDownList, 404, 86, 166, 28, true, P::None, "",
       FontSpec{16, false, false, FontFace::MicrosoftSansSerif}, kWhite, kArrow, ""});
  put({C::ComboBox1, K::ComboBox, 98, 86, 168, 28, true, P::None, "", FontSpec{16}, kWhite, kArrow,
       ""});
  put({C::Edit4, K::Edit, 505, 199, 41, 19, false, P::None, "", FontSpec{11, true},
       TColor::clWindowText, kArrow, ""});

  // Checks that slot i holds the id with value i, which exposes an id that was given no entry
  // unless the slot's default id happens to match. With NDEBUG defined the check disappears.
  for (int i = 0; i < kControlCount; ++i) assert(t[size_t(i)].id == ControlId(i));
  return t;
}

}  // namespace

const std::array<ControlSpec, kControlCount>& ControlTable() {
  // Initialised once, even if several threads make the first call together; the returned reference
  // stays valid until static objects are destroyed at exit.
  static const std::array<ControlSpec, kControlCount> table = Build();
  return table;
}

// Returns a bare file name without a directory, as a string literal that the caller must not free.
// None, Count and values outside the enumeration give an empty string. Without a default label,
// compilers that warn about unhandled enumerators can point out a picture added without a name.
const char* PictureFileName(Picture picture) {
  switch (picture) {
    case P::None:
      return "";
    case P::Background:
      return "background.png";
    case P::Logo:
      return "logo.png";
    case P::HelpHover:
      return "chrome_help_hover.png";
    case P::MinHover:
      return "chrome_min_hover.png";
    case P::SwitchHover:
      return "chrome_close_hover.png";
    case P::SelectorGlow:
      return "selector_glow.png";
    case P::ChannelPanel:
      return "channel_panel.png";
    case P::LimitPanel:
      return "limit_panel.png";
    case P::UpNormal:
      return "up_normal.png";
    case P::UpHover:
      return "up_hover.png";
    case P::DownNormal:
      return "down_normal.png";
    case P::DownHover:
      return "down_hover.png";
    case P::StopNormal:
      return "stop_normal.png";
    case P::StopHover:
      return "stop_hover.png";
    case P::FullRangeNormal:
      return "full_range_normal.png";
    case P::FullRangeHover:
      return "full_range_hover.png";
    case P::KeyNormal:
      return "key_normal.png";
    case P::KeyHover:
      return "key_hover.png";
    case P::ChannelNormal:
      return "channel_normal.png";
    case P::ChannelHover:
      return "channel_hover.png";
    case P::ChannelSelected:
      return "channel_selected.png";
    case P::LimitNormal:
      return "limit_normal.png";
    case P::LimitSelected:
      return "limit_selected.png";
    case P::LimitHover:
      return "limit_hover.png";
    case P::Track:
      return "track.png";
    case P::Bar:
      return "bar.png";
    case P::Pointer:
      return "pointer.png";
    case P::Count:
      break;
  }
  return "";
}

}  // namespace ravlo
