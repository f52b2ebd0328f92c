#pragma once
// Every control of the main window, in stacking order from the bottom to the top.
// The windowed controls (the two lists and the readout box) come last and always lie above
// every picture and label.
#include <cstdint>

namespace ravlo {

enum class ControlId : uint16_t {
  Image_bei_jing,
  Image_id_ch,
  Image_shang_dis,
  Image_xia_dis,
  Image_switch_en,
  Image_min_en,
  Image_help_en,
  Label_help,
  Image_ting_zhi_dis,
  Image2,
  Label3,
  Label2,
  Image_COM_EN,
  Label_COM_SELECTE,
  Image_shan_ma_dis,
  Label10,
  Label9,
  Image_id_select,
  Label_id_select,
  Image_dui_ma_dis,
  Image_dui_ma_en,
  Image_shan_ma_en,
  Label_dui_ma_b,
  Label_shan_ma_b,
  Label_dui_ma,
  Label_shan_ma,
  Image_ting_zhi_en,
  Image_xia_en,
  Label_ting,
  Label_xia,
  Image_shang_en,
  Label_shang,
  Image_quan_pin_dis,
  Image_quan_pin_en,
  Label6,
  Label_quan_ping,
  Label_min,
  Label_switch,
  // channel family: 16 normal, 16 hover, 16 selected pictures, then 16 mouse labels
  ImageCH1,
  ImageEnCH1 = ImageCH1 + 16,
  ImageSelectCH1 = ImageEnCH1 + 16,
  Label_ch1 = ImageSelectCH1 + 16,
  // limit-point family: button 1's four controls, then normal 2..4, selected 2..4,
  // hover 2..4, and the mouse labels of 3, 4 and 2
  Image_XWD1 = Label_ch1 + 16,
  ImageSelectXWD1,
  ImageEnXWD1,
  Label_XWD1,
  Image_XWD2,
  Image_XWD3,
  Image_XWD4,
  ImageSelectXWD2,
  ImageSelectXWD3,
  ImageSelectXWD4,
  ImageEnXWD2,
  ImageEnXWD3,
  ImageEnXWD4,
  Label_XWD3,
  Label_XWD4,
  Label_XWD2,
  Label4,
  Label8,
  Image_Place,
  Image_Place_en,
  Image_Place_zhi_zhen,
  Image_logo,
  ComboBox2,
  ComboBox1,
  Edit4,
  Count
};

constexpr int kControlCount = static_cast<int>(ControlId::Count);

// Channel n (1..16) and limit point n (1..4) controls.
constexpr ControlId ImageCH(int n) {
  return ControlId(int(ControlId::ImageCH1) + n - 1);
}
constexpr ControlId ImageEnCH(int n) {
  return ControlId(int(ControlId::ImageEnCH1) + n - 1);
}
constexpr ControlId ImageSelectCH(int n) {
  return ControlId(int(ControlId::ImageSelectCH1) + n - 1);
}
constexpr ControlId Label_ch(int n) {
  return ControlId(int(ControlId::Label_ch1) + n - 1);
}

constexpr ControlId Image_XWD(int n) {
  return n == 1 ? ControlId::Image_XWD1 : ControlId(int(ControlId::Image_XWD2) + n - 2);
}
constexpr ControlId ImageSelectXWD(int n) {
  return n == 1 ? ControlId::ImageSelectXWD1 : ControlId(int(ControlId::ImageSelectXWD2) + n - 2);
}
constexpr ControlId ImageEnXWD(int n) {
  return n == 1 ? ControlId::ImageEnXWD1 : ControlId(int(ControlId::ImageEnXWD2) + n - 2);
}
constexpr ControlId Label_XWD(int n) {
  switch (n) {
    case 1:
      return ControlId::Label_XWD1;
    case 2:
      return ControlId::Label_XWD2;
    case 3:
      return ControlId::Label_XWD3;
    default:
      return ControlId::Label_XWD4;
  }
}

// The control's name as the window knows it ("Label_ch7").
const char* ControlName(ControlId id);

}  // namespace ravlo
