#pragma once
// The receive handler and the drawing routines of the position display and the limit-point
// buttons that both the replies and the watchdog use.
#include <cstdint>

#include "protocol/panel_context.h"

namespace ravlo {

constexpr int kPointerLeftAtZero = 339;  // pointer left edge = 339 + 2 x percent
constexpr int kBarWidthCap = 210;

// OnReceiveData of Comm1.
void Comm1ReceiveData(PanelContext& ctx);
// OnReceiveError and OnModemStateChange of Comm1: they do nothing.
void Comm1ReceiveError(PanelContext& ctx, uint32_t eventMask);
void Comm1ModemStateChange(PanelContext& ctx, uint32_t modemEvent);

// Limit-point button n (1..4) lit or unlit.
void SetLimitPointLit(Controls& controls, int n, bool lit);
// The four limit-point buttons, 1 to 4, from the limit-point bits of StatusByte.
void ShowLimitPointStatus(Controls& controls, uint8_t statusByte);
// Hides Edit4, Label4, Label8, Image_Place, Image_Place_en and Image_Place_zhi_zhen.
void HidePositionDisplay(Controls& controls);

}  // namespace ravlo
