/*
 * Checks, decodes and builds 10-byte replies; decoding runs the check first, and building fills
 * the last byte so that the same check passes.
 */
#include "codec/status_reply.h"

namespace ravlo {

// No length is passed, so the caller must supply 10 readable bytes.
bool IsValidReply(const uint8_t* bytes) {
  if (bytes[0] != kReplyHeader) return false;
  uint8_t x = 0;
  for (int i = 1; i <= 9; ++i) x ^= bytes[i];
  return x == 0;
}

std::optional<DecodedReply> DecodeReply(const uint8_t* bytes) {
  if (!IsValidReply(bytes)) return std::nullopt;
  DecodedReply r;
  r.status = bytes[8];
  r.position = bytes[7];
  r.positionValid = (r.status & kStatusPositionValid) != 0;
  // Status 0x14 holds the bits of points 1 and 3, giving limitPoints 0x05.
  for (int n = 1; n <= 4; ++n)
    if (r.status & LimitPointBit(n)) r.limitPoints |= uint8_t(1u << (n - 1));
  r.moving = (r.status & kStatusMotion) != 0;
  return r;
}

std::array<uint8_t, kReplySize> MakeReply(uint8_t position, uint8_t status,
                                          std::array<uint8_t, 6> free) {
  std::array<uint8_t, kReplySize> r{};
  r[0] = kReplyHeader;
  for (int i = 0; i < 6; ++i) r[std::size_t(i + 1)] = free[std::size_t(i)];
  r[7] = position;
  r[8] = status;
  uint8_t x = 0;
  for (int i = 1; i <= 8; ++i) x ^= r[std::size_t(i)];
  // Equal to the XOR of bytes 1 to 8, it cancels them to 0 in IsValidReply.
  r[9] = x;
  return r;
}

}  // namespace ravlo
