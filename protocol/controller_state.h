#pragma once
// The one record of run-time state through which all handlers of the panel cooperate.
#include <array>
#include <cstdint>
#include <string>

#include "codec/command_frame.h"

namespace ravlo {

// Bit n-1 is channel n. The low byte (channels 1 to 8) comes first wherever a mask is
// stored or sent.
using TChannelMask = uint16_t;

inline uint8_t MaskLow(TChannelMask mask) {
  return uint8_t(mask & 0xFF);
}
inline uint8_t MaskHigh(TChannelMask mask) {
  return uint8_t(mask >> 8);
}

constexpr int kSlotCount = 101;  // slot = receiver ID + 1; slot 1 is Group (ID 0)
constexpr uint8_t kGroupSlot = 1;

inline uint8_t SlotOf(int32_t receiverId) {
  return uint8_t(receiverId + 1);
}

inline const char* const kMsgSelectId = "    Please Select ID !    ";
inline const char* const kMsgSelectChannel = "    Please Select Channel !    ";
inline const char* const kMsgSelectPort = "    Please Select CommPort !    ";
inline const char* const kGroupText = "Group";

struct TControllerState {
  bool PortReady = false;
  int32_t ReceiverId = 0;
  std::array<TChannelMask, kSlotCount> ChannelMasks{};
  uint8_t CurrentSlot = 0;
  uint8_t StatusByte = 0;
  bool CommandPending = false;
  uint8_t RepeatCount = 0;
  bool ReplySeen = false;
  uint8_t ReplyWatchdog = 0;
  bool Tracking = false;
  bool Dragging = false;
  uint8_t SettleCount = 0;
  int32_t DragAnchorX = 0;
  std::string MsgSelectId;
  std::string MsgSelectChannel;
  std::string MsgSelectPort;
  std::string GroupText;
  TCommandFrame Frame = TCommandFrame::StartValue();

  // The current mask: the entry of ChannelMasks at CurrentSlot.
  TChannelMask& CurrentMask() { return ChannelMasks[CurrentSlot]; }
  TChannelMask CurrentMask() const { return ChannelMasks[CurrentSlot]; }

  // Gives the record its start values (run once while the main window is created).
  void SetStartValues();
};

// The one instance for the life of the program.
TControllerState& ControllerState();

}  // namespace ravlo
