#pragma once
// Mouse-move highlighting of the main window. A hover look is switched on by a mouse-move on
// the button's own label and switched off only by a mouse-move on a control whose handler
// resets it (the background, a panel, a sibling button); there is no enter or leave.
// Setting a property to the value it already has is free, so repeated moves change nothing.
#include "protocol/panel_context.h"

namespace ravlo {

// Draws the 16 channel buttons from the current mask.
void RefreshChannelPictures(Controls& controls, const TControllerState& state);

// Background: the whole window back to rest, lists disabled, channels and limit points
// redrawn from the state.
void Image_bei_jingMouseMove(PanelContext& ctx, bool& fullRangeCaptionLifted);
// Channel panel: its own buttons back to rest and the channels redrawn.
void Image_id_chMouseMove(PanelContext& ctx, bool& fullRangeCaptionLifted);
// Limit-point panel: its caption lights up.
void Image2MouseMove(PanelContext& ctx);
// Full Range: hover picture, caption lifted once per visit, channels redrawn.
void Label_quan_pingMouseMove(PanelContext& ctx, bool& fullRangeCaptionLifted);

// Channel button n (1..16): the highlight moves to it.
void ChannelMouseMove(PanelContext& ctx, int n);
void Label_ch1MouseMove(PanelContext& ctx);
void Label_ch2MouseMove(PanelContext& ctx);
void Label_ch3MouseMove(PanelContext& ctx);
void Label_ch4MouseMove(PanelContext& ctx);
void Label_ch5MouseMove(PanelContext& ctx);
void Label_ch6MouseMove(PanelContext& ctx);
void Label_ch7MouseMove(PanelContext& ctx);
void Label_ch8MouseMove(PanelContext& ctx);
void Label_ch9MouseMove(PanelContext& ctx);
void Label_ch10MouseMove(PanelContext& ctx);
void Label_ch11MouseMove(PanelContext& ctx);
void Label_ch12MouseMove(PanelContext& ctx);
void Label_ch13MouseMove(PanelContext& ctx);
void Label_ch14MouseMove(PanelContext& ctx);
void Label_ch15MouseMove(PanelContext& ctx);
void Label_ch16MouseMove(PanelContext& ctx);

// Up, Stop, Down, Learn, Delete: the button's hover picture over its normal one.
void Label_shangMouseMove(PanelContext& ctx);
void Label_tingMouseMove(PanelContext& ctx);
void Label_xiaMouseMove(PanelContext& ctx);
void Label_dui_maMouseMove(PanelContext& ctx);
void Label_shan_maMouseMove(PanelContext& ctx);

// The frames around the two lists: glow on, and the list becomes usable.
void Label_id_selectMouseMove(PanelContext& ctx);
void Label_COM_SELECTEMouseMove(PanelContext& ctx);

// Help, Minimise, Close: at most one of the three strips is lit.
void Label_helpMouseMove(PanelContext& ctx);
void Label_minMouseMove(PanelContext& ctx);
void Label_switchMouseMove(PanelContext& ctx);

// Limit-point button n: the label comes to the front; the look shows only the status.
void LimitPointMouseMove(PanelContext& ctx, int n);
void Label_XWD1MouseMove(PanelContext& ctx);
void Label_XWD2MouseMove(PanelContext& ctx);
void Label_XWD3MouseMove(PanelContext& ctx);
void Label_XWD4MouseMove(PanelContext& ctx);

// Slider track: the readout box appears.
void Image_PlaceMouseMove(PanelContext& ctx);

}  // namespace ravlo
