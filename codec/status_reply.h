#pragma once
// The status reply: the first 10 bytes of a read that holds 11 or more.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace ravlo {

constexpr uint8_t kReplyHeader = 0xD8;
constexpr int kReplySize = 10;        // bytes examined
constexpr int kReplyMinWaiting = 11;  // bytes that must wait before a read is examined

// Status bits (byte 8).
constexpr uint8_t kStatusPositionValid = 0x02;
constexpr uint8_t kStatusLimitPoint1 = 0x04;  // limit point n: 0x04 << (n - 1)
constexpr uint8_t kStatusMotion = 0x40;

constexpr uint8_t LimitPointBit(int n) {
  return uint8_t(0x04 << (n - 1));
}

struct TStatusReply {
  std::array<uint8_t, kReplySize> bytes{};
  uint8_t position() const { return bytes[7]; }
  uint8_t status() const { return bytes[8]; }
};

// True when bytes[0] is the header and the XOR of bytes 1 to 9 is 0.
bool IsValidReply(const uint8_t* bytes);

// What a valid reply says about its motor.
struct DecodedReply {
  uint8_t position = 0;  // percent as received (0..255); meaningful while positionValid
  bool positionValid = false;
  uint8_t limitPoints = 0;  // bit n-1: middle limit point n is stored
  bool moving = false;
  uint8_t status = 0;  // the status byte as received
};
// Nullopt unless IsValidReply(bytes); reads the first 10 bytes only.
std::optional<DecodedReply> DecodeReply(const uint8_t* bytes);

// A valid reply: header, six free bytes, position, status, check (XOR of bytes 1 to 8).
std::array<uint8_t, kReplySize> MakeReply(uint8_t position, uint8_t status,
                                          std::array<uint8_t, 6> free = {});

}  // namespace ravlo
