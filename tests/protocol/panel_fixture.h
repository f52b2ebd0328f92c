#pragma once
// The protocol handlers on a real TComm over an in-memory serial line, with the window's
// controls as a property table and both timers on a clock stepped by hand.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "protocol/controller_state.h"
#include "protocol/panel_context.h"
#include "protocol/status_replies.h"
#include "protocol/transmit_tick.h"
#include "serial/tcomm.h"
#include "tests/support/fake_controls.h"
#include "tests/support/fake_serial_platform.h"
#include "tests/support/manual_clock.h"

namespace ravlo::testing {

using Bytes = std::vector<uint8_t>;

struct Panel {
  ManualClock clock;
  FakeLine line;
  FakeControls controls;
  TControllerState state;
  std::vector<std::string> dialogs;  // the component's "Error" dialogs
  TComm comm{
      clock, std::make_unique<FakeSerialPlatform>(line),
      CommHooks{[this](const std::string& text) { dialogs.push_back(text); }, [] {}, {}, {}}};
  PanelContext ctx{state, comm, controls, nullptr};
  std::unique_ptr<Timer> timer1;

  // withTimer1: Timer1 ticks every 150 ms as the clock moves; without it, the clock moves
  // only the component's poll.
  explicit Panel(bool withTimer1 = true) {
    state.SetStartValues();
    controls.SetText(ControlId::ComboBox1, state.GroupText);
    comm.OnReceiveData = [this](TComm&) { Comm1ReceiveData(ctx); };
    if (withTimer1) {
      timer1 = clock.createTimer([this] { Timer1Timer(ctx); });
      timer1->setInterval(kTickIntervalMs);
      timer1->setEnabled(true);
      ctx.timer1 = timer1.get();
    }
  }

  // Opens the port the way choosing it does, without the port list.
  void OpenPort(bool ready = true) {
    comm.SetCommPort(TComPortNumber::pnCOM1);
    comm.SetRThreshold(1);
    comm.SetPortOpen(true);
    state.PortReady = ready;
  }

  // The receiver ID box and the selection fields, as choosing an ID and channels leaves them.
  void Select(int32_t id, TChannelMask mask) {
    state.ReceiverId = id;
    state.CurrentSlot = SlotOf(id);
    state.CurrentMask() = mask;
    controls.SetText(ControlId::ComboBox1, id == 0 ? state.GroupText : std::to_string(id));
  }

  void Ticks(int n = 1) { clock.advance(int64_t(n) * kTickIntervalMs); }

  // Everything written so far, cut into 7-byte frames; taken frames are removed.
  std::vector<Bytes> TakeFrames() {
    std::vector<Bytes> frames;
    for (std::size_t i = 0; i + kFrameSize <= line.written.size(); i += kFrameSize)
      frames.emplace_back(line.written.begin() + long(i), line.written.begin() + long(i) + 7);
    line.written.erase(line.written.begin(),
                       line.written.begin() + long(frames.size()) * kFrameSize);
    return frames;
  }

  void Receive(const Bytes& bytes) {
    line.incoming.insert(line.incoming.end(), bytes.begin(), bytes.end());
  }
};

inline Bytes Frame(uint8_t id, uint16_t mask, uint8_t command, uint8_t parameter) {
  const TCommandFrame f = MakeFrame(id, mask, command, parameter);
  return Bytes(f.bytes.begin(), f.bytes.end());
}

}  // namespace ravlo::testing
