/*
 * Reads a typed motor address into a receiver ID and a 16-bit channel mask, stopping at the first
 * fault. ParseMotorAddress splits the text at its first colon and hands the halves to
 * ParseReceiverId and ParseChannelList, which end in the same digit reader, Number. The refusal is
 * worded where the fault is found and reaches the caller through the shared why pointer, which may
 * be null and is left untouched on success.
 */
#include "link/motor_address_text.h"

#include <algorithm>
#include <cstdio>

namespace ravlo::link {
namespace {

std::nullopt_t Refuse(std::string* why, std::string text) {
  if (why) *why = std::move(text);
  return std::nullopt;
}

// The text in quotes, a control byte (a NUL from standard input, a tab) written as \xNN so that
// the message stays one printable line.
std::string Quoted(std::string_view text) {
  std::string quoted = "\"";
  for (const char c : text) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and get escaped
    // too; as it is, UTF-8 text passes unchanged.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned char>(c));
      quoted += hex;
    } else {
      quoted += c;
    }
  }
  return quoted += '"';
}

// A number 1..high written in digits alone; what names it in the refusal ("channel").
std::optional<int> Number(std::string_view text, const char* what, int high, std::string* why) {
  const std::string name(what);
  if (text.empty()) return Refuse(why, "empty " + name);
  int n = 0;
  for (const char c : text) {
    if (c < '0' || c > '9')
      return Refuse(why, name + " " + Quoted(text) + " may only hold the digits 0 to 9");
    // The cap keeps n from overflowing on long input, while the loop still runs on to find a later
    // non-digit.
    n = std::min(n * 10 + (c - '0'), 1000);  // any more digits are out of range alike
  }
  if (n < 1 || n > high)
    return Refuse(why,
                  name + " " + std::string(text) + " is out of range 1 to " + std::to_string(high));
  return n;
}

}  // namespace

std::optional<uint8_t> ParseReceiverId(std::string_view text, std::string* why) {
  const std::optional<int> id = Number(text, "receiver ID", 99, why);
  if (!id) return std::nullopt;
  return uint8_t(*id);
}

bool AddChannel(std::string_view text, uint16_t& mask, std::string* why) {
  const std::optional<int> channel = Number(text, "channel", 16, why);
  if (!channel) return false;
  // Channel 1 is bit 0 and channel 16 bit 15, so "1,2,9" gives 0x0103.
  const uint16_t bit = uint16_t(1u << (*channel - 1));
  if (mask & bit) {
    Refuse(why, "channel " + std::to_string(*channel) + " is given twice");
    return false;
  }
  mask |= bit;
  return true;
}

std::optional<uint16_t> ParseChannelList(std::string_view text, std::string* why) {
  if (text.empty()) return Refuse(why, "empty channel list");
  uint16_t mask = 0;
  for (std::string_view rest = text;;) {
    const size_t comma = rest.find(',');
    const std::string_view item = rest.substr(0, comma);
    // Catches a leading, doubled or trailing comma: "1," leaves an empty rest for the second
    // round.
    if (item.empty()) return Refuse(why, "empty channel in " + Quoted(text));
    if (!AddChannel(item, mask, why)) return std::nullopt;
    if (comma == std::string_view::npos) return mask;
    rest.remove_prefix(comma + 1);
  }
}

std::optional<MotorAddress> ParseMotorAddress(std::string_view text, std::string* why) {
  // No ID:CHANNELS text can yield this pair, as an ID is at least 1 and a parsed mask has a bit
  // set.
  if (text == "group") return MotorAddress{0, 0};
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos)
    return Refuse(why, "a motor is ID:CHANNELS (5:1, 12:1,2,9) or group");
  const std::optional<uint8_t> id = ParseReceiverId(text.substr(0, colon), why);
  if (!id) return std::nullopt;
  const std::optional<uint16_t> mask = ParseChannelList(text.substr(colon + 1), why);
  if (!mask) return std::nullopt;
  return MotorAddress{*id, *mask};
}

}  // namespace ravlo::link
