#pragma once
// Queueing, the command gate and the 150 ms transmit tick with the reply watchdog.
#include <cstdint>

#include "protocol/panel_context.h"

namespace ravlo {

constexpr int kTickIntervalMs = 150;
constexpr int kWatchdogTicks = 6;

// Writes command and parameter into the frame and raises CommandPending; sends nothing and
// leaves RepeatCount as it is.
void QueueCommand(TControllerState& state, uint8_t command, uint8_t parameter);

// The ordered checks of a command button: port open, port ready, an ID in the ID box, a
// channel (or Group). The first that fails shows its message and returns false.
bool CommandGate(PanelContext& ctx);

// Counts the chosen channels the way the status-query rule does: low byte from bit 7 down,
// leaving that byte once the count exceeds 2, then the high byte the same way, continuing
// the count. Exact up to 2.
int CountChannelsForQuery(TChannelMask mask);

// The tick handler of Timer1.
void Timer1Timer(PanelContext& ctx);

}  // namespace ravlo
