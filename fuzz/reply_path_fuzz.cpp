// Arbitrary bytes arriving in arbitrary pieces on the line while the component polls and
// Timer1 ticks: the reply handler must never crash, and every read it takes must be judged
// by its first 10 bytes alone.
//
// Input: byte 0 picks the selection (receiver and one or two channels); then records of
// [control][bytes...]: the control's low 5 bits are how many bytes arrive next (0..31), bits
// 5..7 how many 50 ms steps the clock moves afterwards (0..7).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "codec/status_reply.h"
#include "fuzz/fuzz_support.h"
#include "protocol/controller_state.h"
#include "protocol/panel_context.h"
#include "protocol/status_replies.h"
#include "protocol/transmit_tick.h"
#include "serial/tcomm.h"
#include "tests/support/fake_controls.h"
#include "tests/support/fake_serial_platform.h"
#include "tests/support/manual_clock.h"

using namespace ravlo;
using namespace ravlo::testing;

namespace {

using fuzzing::Require;

struct Rig {
  ManualClock clock;
  FakeLine line;
  FakeControls controls;
  TControllerState state;
  TComm comm{clock, std::make_unique<FakeSerialPlatform>(line),
             CommHooks{[](const std::string&) {}, [] {}, {}, {}}};
  PanelContext ctx{state, comm, controls, nullptr};
  std::unique_ptr<Timer> timer1;

  Rig() {
    state.SetStartValues();
    comm.OnReceiveData = [this](TComm&) { Receive(); };
    timer1 = clock.createTimer([this] { Timer1Timer(ctx); });
    timer1->setInterval(kTickIntervalMs);
    timer1->setEnabled(true);
    ctx.timer1 = timer1.get();
  }

  // The handler with an oracle around it: what it reads is the whole receive queue (InputLen
  // is 0), and only a read of 11 or more bytes that starts with a valid reply may change
  // StatusByte.
  void Receive() {
    const std::vector<uint8_t> waiting(line.incoming.begin(), line.incoming.end());
    const uint8_t statusBefore = state.StatusByte;
    state.ReplySeen = false;
    Comm1ReceiveData(ctx);
    Require(comm.RThreshold() == 1);
    if (waiting.size() > TComm::kBufferSize) {
      Require(line.incoming.empty());  // more than the buffer holds: discarded unread
      return;
    }
    const bool taken = waiting.size() >= size_t(kReplyMinWaiting) && IsValidReply(waiting.data());
    if (taken) {
      Require(line.incoming.empty());
      Require(state.ReplySeen && state.StatusByte == waiting[8]);
    } else {
      Require(!state.ReplySeen && state.StatusByte == statusBefore);
      if (waiting.size() < size_t(kReplyMinWaiting))
        Require(line.incoming.size() == waiting.size());
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Rig rig;
  rig.comm.SetCommPort(TComPortNumber::pnCOM1);
  rig.comm.SetRThreshold(1);
  rig.comm.SetPortOpen(true);
  rig.state.PortReady = true;
  const uint8_t selection = data[0];
  rig.state.ReceiverId = selection % 100;
  rig.state.CurrentSlot = SlotOf(rig.state.ReceiverId);
  rig.state.CurrentMask() =
      TChannelMask((1u << (selection % 16)) | (selection & 0x80 ? 0x0100 : 0));

  size_t i = 1;
  while (i < size) {
    const uint8_t control = data[i++];
    const size_t count = std::min<size_t>(control & 0x1F, size - i);
    rig.line.incoming.insert(rig.line.incoming.end(), data + i, data + i + count);
    i += count;
    rig.clock.advance(int64_t(control >> 5) * 50);
    Require(rig.comm.PortOpen());
    Require(rig.line.written.size() % kFrameSize == 0);
  }
  rig.clock.advance(300);
  // Whatever stays queued is less than a reply's worth, or the handler would have taken it.
  Require(rig.line.incoming.size() < size_t(kReplyMinWaiting));
  return 0;
}
