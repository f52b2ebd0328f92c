#pragma once
// A motor's address as text, read by the one grammar every face shares (the command line,
// standard input, the control socket, the bridge's config and the simulator's options):
//   ID:CHANNELS   "5:1", "12:1,2,9"
//   group         the transmitter's group (receiver 0, no channels), in lower case only
// An ID is 1 to 99 and a channel 1 to 16, each in the digits 0 to 9 alone: no sign, no blank,
// no empty part ("05" is 5). Channels are separated by commas, in any order, each at most once.
// AddressText (link/motor_view.h) writes what this reads. A refusal says what is wrong
// ("channel 17 is out of range 1 to 16"); the caller names the text it was given.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "link/transmitter_link.h"

namespace ravlo::link {

// "5": a receiver ID 1 to 99; nullopt with why ("receiver ID 100 is out of range 1 to 99").
std::optional<uint8_t> ParseReceiverId(std::string_view text, std::string* why);

// One channel ("9") into mask; false with why when it is no channel 1 to 16 or mask has it.
bool AddChannel(std::string_view text, uint16_t& mask, std::string* why);

// "1", "1,2,9": a channel mask; nullopt with why ("empty channel list", "channel 2 is given
// twice").
std::optional<uint16_t> ParseChannelList(std::string_view text, std::string* why);

// "5:1,2" or "group" ({0, 0}); nullopt with why.
std::optional<MotorAddress> ParseMotorAddress(std::string_view text, std::string* why);

}  // namespace ravlo::link
