/*
 * Builds and reads command frames, with the channel mask split low byte first both ways.
 */
#include "codec/command_frame.h"

namespace ravlo {

TCommandFrame MakeFrame(uint8_t receiverId, uint16_t mask, uint8_t command, uint8_t parameter) {
  TCommandFrame frame{
      {kFrameHeader, receiverId, uint8_t(mask & 0xFF), uint8_t(mask >> 8), command, parameter, 0}};
  // Comes last, as the check covers the five bytes after the header.
  frame.UpdateCheck();
  return frame;
}

std::optional<DecodedFrame> DecodeFrame(const uint8_t* bytes) {
  if (bytes[0] != kFrameHeader) return std::nullopt;
  if (uint8_t(bytes[1] ^ bytes[2] ^ bytes[3] ^ bytes[4] ^ bytes[5]) != bytes[6])
    return std::nullopt;
  // Bytes 0x02, 0x01 give mask 0x0102.
  return DecodedFrame{bytes[1], uint16_t(bytes[2] | (bytes[3] << 8)), bytes[4], bytes[5]};
}

}  // namespace ravlo
