#include "panel/position_slider.h"

#include "protocol/status_replies.h"
#include "protocol/transmit_tick.h"

namespace ravlo {

namespace {

constexpr ControlId kPointer = ControlId::Image_Place_zhi_zhen;

void StartTracking(TControllerState& state) {
  state.Tracking = true;
  state.Dragging = true;
}

// Queues the go-to-position command for where the pointer stands. With the clamps, a
// target within 2 of either end goes all the way there.
void ReleaseOnTarget(PanelContext& ctx, bool clampEnds) {
  TControllerState& state = ctx.state;
  if (!state.Tracking) return;
  state.Dragging = false;
  uint8_t percent = PointerPercent(ctx.controls.Left(kPointer));
  if (clampEnds) {
    if (percent < 2) percent = 0;
    if (percent > 98) percent = 100;
  }
  QueueCommand(state, kCmdGoToPosition, percent);
}

// A press on the track or the bar puts the pointer on the pressed point.
void JumpTo(PanelContext& ctx, int x) {
  const int left = x > 200 ? kPointerLeftMax : kPointerLeftAtZero + x;
  ctx.controls.SetLeft(kPointer, left);
  StartTracking(ctx.state);
}

}  // namespace

uint8_t PointerPercent(int pointerLeft) {
  return uint8_t((pointerLeft - kPointerLeftAtZero) / 2);
}

void Image_Place_zhi_zhenMouseDown(PanelContext& ctx, int x) {
  ctx.state.DragAnchorX = x;
  StartTracking(ctx.state);
}

void Image_Place_zhi_zhenMouseMove(PanelContext& ctx, bool leftHeld, int x) {
  TControllerState& state = ctx.state;
  if (!leftHeld || x == state.DragAnchorX || !state.Tracking) return;
  // The pointer moves with the mouse, so x stays near the anchor. The logo does not move,
  // so there each move shifts the pointer by the whole distance from the press point.
  const int left = ctx.controls.Left(kPointer) + (x - state.DragAnchorX);
  // A move past either end is dropped, not cut to the end.
  if (left >= kPointerLeftMin && left <= kPointerLeftMax) ctx.controls.SetLeft(kPointer, left);
}

void Image_Place_zhi_zhenClick(PanelContext& ctx) {
  StartTracking(ctx.state);
}

void Image_Place_zhi_zhenMouseUp(PanelContext& ctx) {
  ReleaseOnTarget(ctx, true);
}

void Image_PlaceMouseDown(PanelContext& ctx, int x) {
  JumpTo(ctx, x);
}

void Image_PlaceMouseUp(PanelContext& ctx) {
  ReleaseOnTarget(ctx, true);
}

void Image_Place_enMouseDown(PanelContext& ctx, int x) {
  JumpTo(ctx, x);
}

void Image_Place_enMouseUp(PanelContext& ctx) {
  ReleaseOnTarget(ctx, false);
}

}  // namespace ravlo
