#include "protocol/transmit_tick.h"

#include "protocol/status_replies.h"

namespace ravlo {

void QueueCommand(TControllerState& state, uint8_t command, uint8_t parameter) {
  state.Frame[4] = command;
  state.Frame[5] = parameter;
  state.CommandPending = true;
}

bool CommandGate(PanelContext& ctx) {
  TControllerState& s = ctx.state;
  if (!ctx.comm.PortOpen() || !s.PortReady) {
    ctx.controls.ShowMessage(s.MsgSelectPort);
    return false;
  }
  if (ctx.controls.Text(ControlId::ComboBox1).empty()) {
    ctx.controls.ShowMessage(s.MsgSelectId);
    return false;
  }
  // Group may be commanded with no channel chosen.
  if (s.CurrentMask() == 0 && s.CurrentSlot != kGroupSlot) {
    ctx.controls.ShowMessage(s.MsgSelectChannel);
    return false;
  }
  return true;
}

namespace {

// Adds the set bits of one byte, from bit 7 down, and leaves the byte once the count
// exceeds 2.
int CountByte(uint8_t byte, int count) {
  for (int bit = 7; bit >= 0; --bit) {
    if (byte & (1u << bit)) ++count;
    if (count > 2) break;
  }
  return count;
}

void RunReplyWatchdog(PanelContext& ctx) {
  TControllerState& s = ctx.state;
  if (s.ReplySeen) {
    s.ReplySeen = false;
    s.ReplyWatchdog = 0;
    return;
  }
  if (++s.ReplyWatchdog < kWatchdogTicks) return;
  s.ReplyWatchdog = 0;
  HidePositionDisplay(ctx.controls);
  s.StatusByte = 0;
  for (int n = 1; n <= 4; ++n) SetLimitPointLit(ctx.controls, n, false);
}

}  // namespace

int CountChannelsForQuery(TChannelMask mask) {
  // The high byte is always scanned, continuing the count of the low byte; the result is
  // exact up to 2 and only known to be above 2 beyond that.
  return CountByte(MaskHigh(mask), CountByte(MaskLow(mask), 0));
}

void Timer1Timer(PanelContext& ctx) {
  if (ctx.timer1) {
    ctx.timer1->setInterval(kTickIntervalMs);
    ctx.timer1->setEnabled(true);
  }

  TControllerState& s = ctx.state;
  if (ctx.comm.PortOpen() && s.PortReady) {
    // The frame always carries the selection of the moment of sending.
    const TChannelMask mask = s.CurrentMask();
    s.Frame[0] = kFrameHeader;
    s.Frame[1] = uint8_t(s.ReceiverId);
    s.Frame[2] = MaskLow(mask);
    s.Frame[3] = MaskHigh(mask);

    if (s.CommandPending) {
      // Every command goes out on two consecutive ticks.
      s.Frame.UpdateCheck();
      ctx.comm.WriteCommData(s.Frame.data(), kFrameSize - 1);
      if (++s.RepeatCount >= 2) {
        s.CommandPending = false;
        s.RepeatCount = 0;
      }
    } else if (s.ReceiverId != 0 && mask != 0 && CountChannelsForQuery(mask) < 2) {
      // Idle: poll the one receiver and channel that is chosen.
      s.Frame[4] = kCmdStatusQuery;
      s.Frame[5] = 0x00;
      s.Frame.UpdateCheck();
      ctx.comm.WriteCommData(s.Frame.data(), kFrameSize - 1);
    }
  }

  RunReplyWatchdog(ctx);
}

}  // namespace ravlo
