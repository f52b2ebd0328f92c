#pragma once
// The picture buttons of the panel as tables: one row per button, so that one routine serves
// each family (sixteen channels, three motion buttons, two pairing buttons, four limit points).
#include <array>
#include <cstdint>

#include "protocol/control_id.h"
#include "protocol/controller_state.h"

namespace ravlo {

struct ChannelButton {
  int number;  // 1..16
  ControlId label, normal, hover, selected;
  bool highByte;     // channels 9 to 16 live in the high byte of the mask
  uint8_t bitValue;  // bit within its byte

  TChannelMask MaskBit() const { return TChannelMask(highByte ? bitValue << 8 : bitValue); }
};

struct MotionButton {
  ControlId label, normal, hover;
  uint8_t parameter;
};

struct PairingButton {
  ControlId label, normal, hover, caption;
  uint8_t parameter;
};

struct LimitPointButton {
  int number;  // 1..4, also the command's parameter
  ControlId label, normal, selected, hover;
  uint8_t statusBit;  // limit-point bit of StatusByte
};

constexpr ChannelButton MakeChannelButton(int n) {
  return {n,
          Label_ch(n),
          ImageCH(n),
          ImageEnCH(n),
          ImageSelectCH(n),
          n > 8,
          uint8_t(1u << ((n - 1) % 8))};
}

inline constexpr std::array<ChannelButton, 16> kChannelButtons = [] {
  std::array<ChannelButton, 16> table{};
  for (int n = 1; n <= 16; ++n) table[size_t(n - 1)] = MakeChannelButton(n);
  return table;
}();

inline constexpr MotionButton kUpButton{ControlId::Label_shang, ControlId::Image_shang_dis,
                                        ControlId::Image_shang_en, kParamUp};
inline constexpr MotionButton kStopButton{ControlId::Label_ting, ControlId::Image_ting_zhi_dis,
                                          ControlId::Image_ting_zhi_en, kParamStop};
inline constexpr MotionButton kDownButton{ControlId::Label_xia, ControlId::Image_xia_dis,
                                          ControlId::Image_xia_en, kParamDown};

inline constexpr PairingButton kLearnButton{ControlId::Label_dui_ma, ControlId::Image_dui_ma_dis,
                                            ControlId::Image_dui_ma_en, ControlId::Label_dui_ma_b,
                                            kParamLearn};
inline constexpr PairingButton kDeleteButton{ControlId::Label_shan_ma, ControlId::Image_shan_ma_dis,
                                             ControlId::Image_shan_ma_en,
                                             ControlId::Label_shan_ma_b, kParamDelete};

constexpr LimitPointButton MakeLimitPointButton(int n) {
  return {
      n, Label_XWD(n), Image_XWD(n), ImageSelectXWD(n), ImageEnXWD(n), uint8_t(0x04u << (n - 1))};
}

inline constexpr std::array<LimitPointButton, 4> kLimitPointButtons = {
    MakeLimitPointButton(1), MakeLimitPointButton(2), MakeLimitPointButton(3),
    MakeLimitPointButton(4)};

}  // namespace ravlo
