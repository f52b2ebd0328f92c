#pragma once
// The position slider: dragging the pointer (the logo shares its handlers), pressing on the
// track or on the filled bar, and the go-to-position command queued at the release.
// No command gate and no message: the timer sends only while a port is open and ready.
#include <cstdint>

#include "protocol/panel_context.h"

namespace ravlo {

constexpr int kPointerLeftMin = 340;  // a drag never puts the pointer's left edge below this
constexpr int kPointerLeftMax = 539;  // nor above this (100 %)

// The percentage the pointer's left edge shows: (left - 339) / 2, truncated, in one byte.
uint8_t PointerPercent(int pointerLeft);

// The pointer Image_Place_zhi_zhen and the logo Image_logo. x is in the pressed control's
// own coordinates.
void Image_Place_zhi_zhenMouseDown(PanelContext& ctx, int x);
void Image_Place_zhi_zhenMouseMove(PanelContext& ctx, bool leftHeld, int x);
void Image_Place_zhi_zhenClick(PanelContext& ctx);
void Image_Place_zhi_zhenMouseUp(PanelContext& ctx);

// The track Image_Place (its mouse-move is a hover handler: it shows Edit4).
void Image_PlaceMouseDown(PanelContext& ctx, int x);
void Image_PlaceMouseUp(PanelContext& ctx);

// The filled bar Image_Place_en: its release sends the percentage without the end clamps.
void Image_Place_enMouseDown(PanelContext& ctx, int x);
void Image_Place_enMouseUp(PanelContext& ctx);

}  // namespace ravlo
