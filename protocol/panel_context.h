#pragma once
// What every handler of the main window works on: the controller state, the serial
// component Comm1, the controls of the window and the transmit timer Timer1.
#include "protocol/controller_state.h"
#include "protocol/controls.h"
#include "serial/tcomm.h"
#include "timing/timer.h"

namespace ravlo {

struct PanelContext {
  TControllerState& state;
  TComm& comm;
  Controls& controls;
  Timer* timer1 = nullptr;  // the 150 ms transmit timer, when there is one
};

}  // namespace ravlo
