#pragma once
// The main window Form1: owns the serial component Comm1, the transmit timer Timer1, the
// view and the event wiring, and runs the window's creation and close handlers.
#include <memory>

#include "app/user_manual.h"
#include "protocol/controller_state.h"
#include "protocol/panel_context.h"
#include "serial/tcomm.h"
#include "timing/timer.h"
#include "ui/form_events.h"
#include "ui/view/panel_view.h"

namespace ravlo {

class MainForm {
 public:
  // Loads the window (its controls, Comm1 with its stored values, Timer1) and runs FormCreate.
  MainForm(TimerSource& timers, std::unique_ptr<SerialPlatform> platform,
           const QString& applicationTitle);
  ~MainForm();

  void Show();
  void FormCreate();
  void FormClose();

  PanelView& View() { return *view_; }
  TComm& Comm1() { return *comm1_; }
  Timer& Timer1() { return *timer1_; }
  TControllerState& State() { return state_; }
  FormEvents& Events() { return *events_; }
  UserManual& Form2() { return *form2_; }
  PanelContext& Context() { return *context_; }

 private:
  TControllerState& state_;
  std::unique_ptr<PanelView> view_;
  std::unique_ptr<TComm> comm1_;
  std::unique_ptr<Timer> timer1_;
  std::unique_ptr<PanelContext> context_;
  std::unique_ptr<FormEvents> events_;
  std::unique_ptr<UserManual> form2_;
};

// The hint style of the whole application: highlight background, window-colour text at
// 10 points, 500 ms to show, to move on and to stay.
void ApplyHintStyle();

}  // namespace ravlo
