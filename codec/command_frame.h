#pragma once
// The 7-byte command frame and the command table.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace ravlo {

constexpr uint8_t kFrameHeader = 0x9A;
constexpr int kFrameSize = 7;

// Command and parameter codes: these are all the codes the panel sends.
constexpr uint8_t kCmdMotion = 0x0A;  // Up, Stop, Down, Learn, Delete, limit points
constexpr uint8_t kParamUp = 0xDD;
constexpr uint8_t kParamStop = 0xCC;
constexpr uint8_t kParamDown = 0xEE;
constexpr uint8_t kParamLearn = 0xAA;
constexpr uint8_t kParamDelete = 0xA6;
// Parameters 0x01..0x04 of kCmdMotion run to middle limit point 1..4.
constexpr uint8_t kCmdGoToPosition = 0xDD;  // parameter: 0..100 percent
constexpr uint8_t kCmdStatusQuery = 0xCC;   // parameter 0x00

struct TCommandFrame {
  std::array<uint8_t, kFrameSize> bytes{};

  // Stop to receiver 0 on no channels, check byte already correct.
  static TCommandFrame StartValue() { return {{kFrameHeader, 0x00, 0x00, 0x00, 0x0A, 0xCC, 0xC6}}; }

  uint8_t& operator[](int i) { return bytes[std::size_t(i)]; }
  uint8_t operator[](int i) const { return bytes[std::size_t(i)]; }
  const uint8_t* data() const { return bytes.data(); }

  // XOR of bytes 1 to 5; the header takes no part.
  uint8_t ComputeCheck() const {
    return uint8_t(bytes[1] ^ bytes[2] ^ bytes[3] ^ bytes[4] ^ bytes[5]);
  }
  void UpdateCheck() { bytes[6] = ComputeCheck(); }
};

// A complete frame for the given fields, check byte included.
TCommandFrame MakeFrame(uint8_t receiverId, uint16_t mask, uint8_t command, uint8_t parameter);

// The fields of a frame, as the transmitter decodes it.
struct DecodedFrame {
  uint8_t receiverId;
  uint16_t mask;
  uint8_t command;
  uint8_t parameter;
};
// Nullopt unless the 7 bytes start with the header and carry a correct check byte.
std::optional<DecodedFrame> DecodeFrame(const uint8_t* bytes);

}  // namespace ravlo
