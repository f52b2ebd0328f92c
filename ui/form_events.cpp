/*
 * Routes each mouse, click and list event to the handler of the control it names. Channel labels
 * are tested first, then limit points, then the pointer and logo, and a switch takes the rest; a
 * control with no case returns without effect. Presses and releases of the buttons go to panel_,
 * most moves go to the free hover functions, and chrome clicks end in the application's callbacks.
 * The caption flag is kept here and lent by reference to three move handlers, so it survives from
 * one event to the next.
 */
#include "ui/form_events.h"

#include "panel/position_slider.h"
#include "panel/receiver_id.h"
#include "protocol/error_report.h"
#include "protocol/port_selection.h"
#include "ui/hover.h"

namespace ravlo {

namespace {

using C = ControlId;

// Channel number 1..16 of a channel mouse label, else 0.
int ChannelOf(ControlId id) {
  // Relies on the sixteen channel labels having consecutive ids: Label_ch1 gives 1, the id fifteen
  // places later gives 16, and the id just before Label_ch1 gives 0.
  const int n = int(id) - int(C::Label_ch1) + 1;
  return n >= 1 && n <= 16 ? n : 0;
}

// Limit-point number 1..4 of a limit-point mouse label, else 0.
int LimitPointOf(ControlId id) {
  // Compares against Label_XWD(n) instead of subtracting ids, so the four labels need not be
  // neighbours in ControlId.
  for (int n = 1; n <= 4; ++n)
    if (Label_XWD(n) == id) return n;
  // 0 counts as false in the callers' if statements, so they go on to the next test.
  return 0;
}

// The slider pointer and the logo share the pointer's handlers.
bool IsPointerOrLogo(ControlId id) {
  return id == C::Image_Place_zhi_zhen || id == C::Image_logo;
}

// Invoking an empty std::function throws, so an action that was not supplied is skipped. The
// constructor's default ChromeActions leaves all four empty.
void Call(const std::function<void()>& action) {
  if (action) action();
}

// Window chrome. The background reacts to a press of any button, and only when it is the
// control that took the press; labels and pictures over it do not start a move.
void Image_bei_jingMouseDown(const ChromeActions& chrome) {
  Call(chrome.startWindowMove);
}

void Label_helpClick(Controls& controls, const ChromeActions& chrome) {
  // The strip is put out before the action runs, because no leave event will do it once the manual
  // window has taken the mouse.
  controls.Hide(C::Image_help_en);
  Call(chrome.openManual);
}

void Label_minClick(Controls& controls, const ChromeActions& chrome) {
  // A minimised window gets no mouse-move to reset the strip, so it is hidden first and is dark
  // when the window comes back.
  controls.Hide(C::Image_min_en);
  Call(chrome.minimise);
}

void Label_switchClick(const ChromeActions& chrome) {
  Call(chrome.closeWindow);
}

}  // namespace

// ctx_ is a reference, so the context must outlive this object.
FormEvents::FormEvents(PanelContext& ctx, ChromeActions chrome)
    : ctx_(ctx), chrome_(std::move(chrome)), panel_(ctx) {}

void FormEvents::MouseDown(ControlId control, const MouseEvent& event) {
  // The lambda's return type is deduced from all its returns, so every handler routed here must
  // return void like the bare return in the default case.
  RunHandler(ctx_.controls, [&] {
    // n exists only inside this if: 1..16 ends the routing here, 0 falls through to the next test.
    if (const int n = ChannelOf(control)) return panel_.ChannelMouseDown(n);
    if (const int n = LimitPointOf(control)) return panel_.LimitPointMouseDown(n);
    if (IsPointerOrLogo(control)) return Image_Place_zhi_zhenMouseDown(ctx_, event.x);
    switch (control) {
      case C::Image_bei_jing:
        return Image_bei_jingMouseDown(chrome_);
      case C::Label_shang:
        return panel_.Label_shangMouseDown();
      case C::Label_ting:
        return panel_.Label_tingMouseDown();
      case C::Label_xia:
        return panel_.Label_xiaMouseDown();
      case C::Label_dui_ma:
        return panel_.Label_dui_maMouseDown();
      case C::Label_shan_ma:
        return panel_.Label_shan_maMouseDown();
      case C::Label_quan_ping:
        return panel_.Label_quan_pingMouseDown();
      case C::Image_Place:
        return Image_PlaceMouseDown(ctx_, event.x);
      case C::Image_Place_en:
        return Image_Place_enMouseDown(ctx_, event.x);
      default:
        return;
    }
  });
}

void FormEvents::MouseMove(ControlId control, const MouseEvent& event) {
  RunHandler(ctx_.controls, [&] {
    if (const int n = ChannelOf(control)) return ChannelMouseMove(ctx_, n);
    if (const int n = LimitPointOf(control)) return LimitPointMouseMove(ctx_, n);
    if (IsPointerOrLogo(control))
      return Image_Place_zhi_zhenMouseMove(ctx_, event.leftHeld, event.x);
    switch (control) {
      case C::Image_bei_jing:
        // The background, the channel panel and Full Range share this one flag: Full Range sets it
        // when it lifts the caption, and the other two lower the caption and clear it.
        return Image_bei_jingMouseMove(ctx_, fullRangeCaptionLifted_);
      case C::Image_id_ch:
        return Image_id_chMouseMove(ctx_, fullRangeCaptionLifted_);
      case C::Image2:
        return Image2MouseMove(ctx_);
      case C::Label_quan_ping:
        return Label_quan_pingMouseMove(ctx_, fullRangeCaptionLifted_);
      case C::Label_shang:
        return Label_shangMouseMove(ctx_);
      case C::Label_ting:
        return Label_tingMouseMove(ctx_);
      case C::Label_xia:
        return Label_xiaMouseMove(ctx_);
      case C::Label_dui_ma:
        return Label_dui_maMouseMove(ctx_);
      case C::Label_shan_ma:
        return Label_shan_maMouseMove(ctx_);
      case C::Label_id_select:
        return Label_id_selectMouseMove(ctx_);
      case C::Label_COM_SELECTE:
        return Label_COM_SELECTEMouseMove(ctx_);
      case C::Label_help:
        return Label_helpMouseMove(ctx_);
      case C::Label_min:
        return Label_minMouseMove(ctx_);
      case C::Label_switch:
        return Label_switchMouseMove(ctx_);
      case C::Image_Place:
        return Image_PlaceMouseMove(ctx_);
      default:
        return;
    }
  });
}

// The release handlers take neither position nor button, so the event is left unnamed.
void FormEvents::MouseUp(ControlId control, const MouseEvent& /*event*/) {
  RunHandler(ctx_.controls, [&] {
    if (const int n = ChannelOf(control)) return panel_.ChannelMouseUp(n);
    if (const int n = LimitPointOf(control)) return panel_.LimitPointMouseUp(n);
    if (IsPointerOrLogo(control)) return Image_Place_zhi_zhenMouseUp(ctx_);
    switch (control) {
      case C::Label_shang:
        return panel_.Label_shangMouseUp();
      case C::Label_ting:
        return panel_.Label_tingMouseUp();
      case C::Label_xia:
        return panel_.Label_xiaMouseUp();
      case C::Label_dui_ma:
        return panel_.Label_dui_maMouseUp();
      case C::Label_shan_ma:
        return panel_.Label_shan_maMouseUp();
      case C::Label_quan_ping:
        return panel_.Label_quan_pingMouseUp();
      case C::Image_Place:
        return Image_PlaceMouseUp(ctx_);
      case C::Image_Place_en:
        return Image_Place_enMouseUp(ctx_);
      default:
        return;
    }
  });
}

// Since Click is reported before MouseUp, a left click on the pointer or logo runs its press,
// click and release handlers in that order.
void FormEvents::Click(ControlId control) {
  RunHandler(ctx_.controls, [&] {
    if (IsPointerOrLogo(control)) return Image_Place_zhi_zhenClick(ctx_);
    switch (control) {
      case C::Label_help:
        return Label_helpClick(ctx_.controls, chrome_);
      case C::Label_min:
        return Label_minClick(ctx_.controls, chrome_);
      case C::Label_switch:
        return Label_switchClick(chrome_);
      default:
        return;
    }
  });
}

void FormEvents::ComboBox1Change() {
  // The ravlo:: prefix is needed: inside the class the plain name finds this member, which takes
  // no argument, and hides the free function.
  RunHandler(ctx_.controls, [&] { ravlo::ComboBox1Change(ctx_); });
}

// The filter works from the key alone, without context or controls, so it is called directly and
// its result handed back.
char FormEvents::ComboBox1KeyPress(char key) {
  return ravlo::ComboBox1KeyPress(key);
}

void FormEvents::ComboBox2Change() {
  RunHandler(ctx_.controls, [&] { ravlo::ComboBox2Change(ctx_); });
}

}  // namespace ravlo
