#include "protocol/controller_state.h"

namespace ravlo {

void TControllerState::SetStartValues() {
  CurrentSlot = kGroupSlot;
  // Every single receiver starts with channel 1 chosen; slot 0 and Group start with none.
  for (int slot = 2; slot < kSlotCount; ++slot) {
    TChannelMask& mask = ChannelMasks[std::size_t(slot)];
    mask = TChannelMask((mask & 0xFF00) | 0x01);
  }
  MsgSelectId = kMsgSelectId;
  MsgSelectChannel = kMsgSelectChannel;
  MsgSelectPort = kMsgSelectPort;
  GroupText = kGroupText;
  // ReceiverId stays 0 and Frame keeps its start bytes.
}

TControllerState& ControllerState() {
  static TControllerState state;
  return state;
}

}  // namespace ravlo
