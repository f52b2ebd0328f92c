#pragma once
// The panel as the window runs it, without a window: the real controller state, a real
// TComm over an in-memory line, the fake controls table, Timer1 on a hand-stepped clock,
// and the window's event wiring.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "protocol/transmit_tick.h"
#include "serial/tcomm.h"
#include "tests/support/fake_controls.h"
#include "tests/support/fake_serial_platform.h"
#include "tests/support/manual_clock.h"
#include "ui/form_events.h"

namespace ravlo::testing {

using Bytes = std::vector<uint8_t>;

class PanelRig {
 public:
  explicit PanelRig(ChromeActions chrome = {})
      : comm(clock, std::make_unique<FakeSerialPlatform>(line),
             CommHooks{[this](const std::string& t) { commDialogs.push_back(t); }, [] {}, {}, {}}),
        ctx{state, comm, controls, nullptr},
        events(ctx, std::move(chrome)) {
    state.SetStartValues();
    // What start-up puts in the receiver ID box: "Group", then "1" to "99", Group chosen.
    std::vector<std::string> items{state.GroupText};
    for (int i = 1; i <= 99; ++i) items.push_back(std::to_string(i));
    controls.SetItems(ControlId::ComboBox1, items);
    controls.SetItemIndex(ControlId::ComboBox1, 0);
    timer1 = clock.createTimer([this] { Timer1Timer(ctx); });
    ctx.timer1 = timer1.get();
    timer1->setInterval(kTickIntervalMs);
    timer1->setEnabled(true);
  }

  void OpenPort() {
    comm.SetCommPort(TComPortNumber::pnCOM3);
    comm.SetPortOpen(true);
    state.PortReady = true;
  }

  // Picks list entry id ("Group" for 0).
  void ChooseId(int id) {
    controls.SetItemIndex(ControlId::ComboBox1, id);
    events.ComboBox1Change();
  }
  // Types a text into the field: no list entry is chosen then.
  void TypeId(const std::string& text) {
    controls.SetItemIndex(ControlId::ComboBox1, -1);
    controls.SetText(ControlId::ComboBox1, text);
    events.ComboBox1Change();
  }

  void Press(ControlId id, int x = 0, MouseButton button = MouseButton::Left) {
    events.MouseDown(id, {button, button == MouseButton::Left, x, 0});
  }
  void Release(ControlId id, MouseButton button = MouseButton::Left) {
    events.MouseUp(id, {button, false, 0, 0});
  }
  void Move(ControlId id, int x = 0, bool leftHeld = false) {
    events.MouseMove(id, {MouseButton::Left, leftHeld, x, 0});
  }
  void PressAndRelease(ControlId id) {
    Press(id);
    Release(id);
  }

  // One 150 ms tick; the bytes it put on the line.
  Bytes Tick() {
    const size_t before = line.written.size();
    clock.advance(kTickIntervalMs);
    return Bytes(line.written.begin() + long(before), line.written.end());
  }

  ManualClock clock;
  FakeLine line;
  FakeControls controls;
  TControllerState state;
  std::vector<std::string> commDialogs;
  TComm comm;
  PanelContext ctx;
  std::unique_ptr<Timer> timer1;
  FormEvents events;
};

}  // namespace ravlo::testing
