/*
 * Turns mouse-moves into picture swaps, caption colours, stacking changes and enabled lists. A
 * button's handler lights its own look, while the background handler puts the whole window to rest
 * and the channel panel handler resets just its own area. The looks are remembered in the controls
 * themselves, apart from the caller's flag for the lifted caption. Channel pictures are derived
 * afresh from the controller state's mask, so a redraw also shows selections made elsewhere.
 */
#include "ui/hover.h"

#include <array>

#include "panel/button_tables.h"
#include "protocol/status_replies.h"

namespace ravlo {

namespace {

using C = ControlId;

// Holds just the three ids a hover swap needs, so one loop can put all five command buttons to
// rest.
struct HoverButton {
  ControlId label, normal, hover;
};

// Up, Stop, Down, Learn and Delete, in the order the background puts them to rest.
constexpr std::array<HoverButton, 5> kCommandButtons = {{
    {kUpButton.label, kUpButton.normal, kUpButton.hover},
    {kStopButton.label, kStopButton.normal, kStopButton.hover},
    {kDownButton.label, kDownButton.normal, kDownButton.hover},
    {kLearnButton.label, kLearnButton.normal, kLearnButton.hover},
    {kDeleteButton.label, kDeleteButton.normal, kDeleteButton.hover},
}};

// The exact reverse of the swap in CommandHover. Both set visibility outright instead of toggling
// it, so repeating either is harmless.
void ToRest(Controls& controls, const HoverButton& b) {
  controls.Hide(b.hover);
  controls.Show(b.normal);
}

// The label is raised so that it stays top-most and goes on receiving the mouse while the pictures
// under it change. The hover picture is shown before the normal one is hidden, so the button's
// place is not left empty in between.
void CommandHover(PanelContext& ctx, const HoverButton& b) {
  ctx.controls.BringToFront(b.label);
  ctx.controls.Show(b.hover);
  ctx.controls.Hide(b.normal);
}

// Full Range has no entry in kCommandButtons, so the loop over that table does not reach it and it
// needs its own reset.
void FullRangeToRest(Controls& controls) {
  controls.Show(C::Image_quan_pin_dis);
  controls.Hide(C::Image_quan_pin_en);
}

// Undoes the one-pixel lift exactly once. Without the flag, each further move over the background
// would push Label6 another pixel down.
void LowerFullRangeCaption(Controls& controls, bool& lifted) {
  if (!lifted) return;
  controls.MoveBy(C::Label6, 0, 1);
  lifted = false;
}

// The strips that exclude each other; ChromeHover hides every entry except the one it lights.
constexpr std::array<ControlId, 3> kChromeStrips = {C::Image_switch_en, C::Image_min_en,
                                                    C::Image_help_en};

// The strip being lit is left out of the hiding loop, so repeated moves over one label do not make
// it flicker. Over Label_min, for example, Image_min_en is shown and the Close and Help strips are
// hidden.
void ChromeHover(PanelContext& ctx, ControlId label, ControlId strip) {
  ctx.controls.BringToFront(label);
  ctx.controls.Show(strip);
  for (ControlId other : kChromeStrips)
    if (other != strip) ctx.controls.Hide(other);
}

// Enabling the list goes together with lighting its frame; the background handler later undoes
// both.
void SelectorHover(PanelContext& ctx, ControlId label, ControlId frame, ControlId list) {
  ctx.controls.BringToFront(label);
  ctx.controls.Show(frame);
  ctx.controls.SetEnabled(list, true);
}

}  // namespace

// The mask is read once, so all sixteen buttons are drawn from the same selection. With only
// channels 1 and 3 in it, those two show the selected picture and the other fourteen the normal
// one.
void RefreshChannelPictures(Controls& controls, const TControllerState& state) {
  const TChannelMask mask = state.CurrentMask();
  for (const ChannelButton& b : kChannelButtons) {
    if (mask & b.MaskBit()) {
      // The hover picture lies below the selected one and may stay as it is.
      controls.Hide(b.normal);
      controls.Show(b.selected);
    } else {
      controls.Show(b.normal);
      controls.Hide(b.selected);
      controls.Hide(b.hover);
    }
  }
}

void Image_bei_jingMouseMove(PanelContext& ctx, bool& fullRangeCaptionLifted) {
  Controls& controls = ctx.controls;
  ShowLimitPointStatus(controls, ctx.state.StatusByte);
  // Edit4 is the readout that Image_PlaceMouseMove shows; the other five are the chrome strips and
  // selector frames lit by their own labels.
  for (ControlId id : {C::Edit4, C::Image_switch_en, C::Image_min_en, C::Image_help_en,
                       C::Image_id_select, C::Image_COM_EN})
    controls.Hide(id);
  LowerFullRangeCaption(controls, fullRangeCaptionLifted);
  // These are the resting colours; Image2MouseMove turns Label10 white and Image_id_chMouseMove
  // does the same for Label9.
  controls.SetFontColor(C::Label10, TColor::clGray);
  controls.SetFontColor(C::Label9, TColor::clSilver);
  // The lists can be used again only after the mouse has crossed their frames.
  controls.SetEnabled(C::ComboBox2, false);
  controls.SetEnabled(C::ComboBox1, false);
  FullRangeToRest(controls);
  for (const HoverButton& b : kCommandButtons) ToRest(controls, b);
  RefreshChannelPictures(controls, ctx.state);
}

void Image_id_chMouseMove(PanelContext& ctx, bool& fullRangeCaptionLifted) {
  Controls& controls = ctx.controls;
  controls.SetFontColor(C::Label9, TColor::clWhite);
  // The indices 3 and 4 depend on the order of kCommandButtons, as do the five command handlers
  // further down; reordering the table means changing them all.
  ToRest(controls, kCommandButtons[3]);  // Learn
  ToRest(controls, kCommandButtons[4]);  // Delete
  FullRangeToRest(controls);
  LowerFullRangeCaption(controls, fullRangeCaptionLifted);
  RefreshChannelPictures(controls, ctx.state);
}

void Image2MouseMove(PanelContext& ctx) {
  ctx.controls.SetFontColor(C::Label10, TColor::clWhite);
}

void Label_quan_pingMouseMove(PanelContext& ctx, bool& fullRangeCaptionLifted) {
  Controls& controls = ctx.controls;
  controls.BringToFront(C::Label_quan_ping);
  controls.Hide(C::Image_quan_pin_dis);
  controls.Show(C::Image_quan_pin_en);
  // Once per visit, however many moves arrive.
  if (!fullRangeCaptionLifted) {
    // y grows downwards, so -1 lifts the caption; LowerFullRangeCaption adds the pixel back.
    controls.MoveBy(C::Label6, 0, -1);
    fullRangeCaptionLifted = true;
  }
  // This is what shows the result of a Full Range press.
  RefreshChannelPictures(controls, ctx.state);
}

// n must be 1..16, because n - 1 indexes the table unchecked. The entry at n - 1 must also carry
// number n, since the sweeps below leave out the button by its number.
void ChannelMouseMove(PanelContext& ctx, int n) {
  Controls& controls = ctx.controls;
  const ChannelButton& button = kChannelButtons[size_t(n - 1)];
  // The button under the mouse gets its hover picture shown and its normal picture hidden
  // just below; leaving it out of the sweep over all sixteen keeps a stream of moves over one
  // button free of changes.
  for (const ChannelButton& b : kChannelButtons)
    if (b.number != n) controls.Hide(b.hover);
  // This sweep does not consult the mask: another selected channel keeps its selected picture, and
  // its normal one stays visible too until RefreshChannelPictures hides it.
  for (const ChannelButton& b : kChannelButtons)
    if (b.number != n) controls.Show(b.normal);
  controls.BringToFront(button.label);
  controls.Show(button.hover);
  controls.Hide(button.normal);
  // For a channel in the mask the selected picture is shown as well; it lies above the hover
  // picture, so the button keeps its selected look under the mouse.
  if (ctx.state.CurrentMask() & button.MaskBit()) {
    controls.Hide(button.normal);
    controls.Show(button.selected);
  }
}

// The sixteen fixed-number forms just supply n; FormEvents::MouseMove calls ChannelMouseMove with
// the number directly.
void Label_ch1MouseMove(PanelContext& ctx) {
  ChannelMouseMove(ctx, 1);
}
void Label_ch2MouseMove(PanelContext& ctx) {
  ChannelMouseMove(ctx, 2);
}
void Label_ch3MouseMove(PanelContext& ctx) {
  ChannelMouseMove(ctx, 3);
}
void Label_ch4MouseMove(PanelContext& ctx) {
  ChannelMouseMove(ctx, 4);
}
void Label_ch5MouseMove(PanelContext& ctx) {
  ChannelMouseMove(ctx, 5);
}
void Label_ch6MouseMove(PanelContext& ctx) {
  ChannelMouseMove(ctx, 6);
}
void Label_ch7MouseMove(PanelContext& ctx) {
  ChannelMouseMove(ctx, 7);
}
void Label_ch8MouseMove(PanelContext& ctx) {
  ChannelMouseMove(ctx, 8);
}
void Label_ch9MouseMove(PanelContext& ctx) {
  ChannelMouseMove(ctx, 9);
}
void Label_ch10MouseMove(PanelContext& ctx) {
  ChannelMouseMove(ctx, 10);
}
void Label_ch11MouseMove(PanelContext& ctx) {
  ChannelMouseMove(ctx, 11);
}
void Label_ch12MouseMove(PanelContext& ctx) {
  ChannelMouseMove(ctx, 12);
}
void Label_ch13MouseMove(PanelContext& ctx) {
  ChannelMouseMove(ctx, 13);
}
void Label_ch14MouseMove(PanelContext& ctx) {
  ChannelMouseMove(ctx, 14);
}
void Label_ch15MouseMove(PanelContext& ctx) {
  ChannelMouseMove(ctx, 15);
}
void Label_ch16MouseMove(PanelContext& ctx) {
  ChannelMouseMove(ctx, 16);
}

// Positions 0 to 4 of kCommandButtons are Up, Stop, Down, Learn and Delete.
void Label_shangMouseMove(PanelContext& ctx) {
  CommandHover(ctx, kCommandButtons[0]);
}
void Label_tingMouseMove(PanelContext& ctx) {
  CommandHover(ctx, kCommandButtons[1]);
}
void Label_xiaMouseMove(PanelContext& ctx) {
  CommandHover(ctx, kCommandButtons[2]);
}
void Label_dui_maMouseMove(PanelContext& ctx) {
  CommandHover(ctx, kCommandButtons[3]);
}
void Label_shan_maMouseMove(PanelContext& ctx) {
  CommandHover(ctx, kCommandButtons[4]);
}

// Each frame must be paired with its own list: ComboBox1 holds the receiver ID, ComboBox2 the
// port.
void Label_id_selectMouseMove(PanelContext& ctx) {
  SelectorHover(ctx, C::Label_id_select, C::Image_id_select, C::ComboBox1);
}
void Label_COM_SELECTEMouseMove(PanelContext& ctx) {
  SelectorHover(ctx, C::Label_COM_SELECTE, C::Image_COM_EN, C::ComboBox2);
}

void Label_helpMouseMove(PanelContext& ctx) {
  ChromeHover(ctx, C::Label_help, C::Image_help_en);
}
void Label_minMouseMove(PanelContext& ctx) {
  ChromeHover(ctx, C::Label_min, C::Image_min_en);
}
void Label_switchMouseMove(PanelContext& ctx) {
  ChromeHover(ctx, C::Label_switch, C::Image_switch_en);
}

// No picture is swapped here; the limit-point look is redrawn from the status byte when the mouse
// crosses the background.
void LimitPointMouseMove(PanelContext& ctx, int n) {
  ctx.controls.BringToFront(Label_XWD(n));
}
void Label_XWD1MouseMove(PanelContext& ctx) {
  LimitPointMouseMove(ctx, 1);
}
void Label_XWD2MouseMove(PanelContext& ctx) {
  LimitPointMouseMove(ctx, 2);
}
void Label_XWD3MouseMove(PanelContext& ctx) {
  LimitPointMouseMove(ctx, 3);
}
void Label_XWD4MouseMove(PanelContext& ctx) {
  LimitPointMouseMove(ctx, 4);
}

// The readout stays visible until a move over the background hides it.
void Image_PlaceMouseMove(PanelContext& ctx) {
  ctx.controls.Show(C::Edit4);
}

}  // namespace ravlo
