#pragma once
// A watched motor as every face reports it: the command line's text and JSON, the MQTT
// attributes and the page's JSON are all made from this one view, so "replying" and "moving"
// mean the same everywhere:
//  - replying: a valid reply has come, and fewer than kMissesForNoReply status queries in a
//    row have gone unanswered since;
//  - moving: replying, and the latest reply says the motor runs, or a command went to it and
//    no reply has come since (so a motor just sent off counts as moving at once).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "link/transmitter_link.h"

namespace ravlo::link {

// Status queries in a row without a valid reply before a motor counts as not replying.
constexpr uint32_t kMissesForNoReply = 3;

struct MotorView {
  MotorAddress address;
  bool replying = false;
  bool positionValid = false;    // replying aside: the latest reply carried a valid position
  std::optional<int> position;   // 0..100 %, when a reply carried a valid one
  std::vector<int> limitPoints;  // the middle limit points stored, 1..4
  bool moving = false;

  bool operator==(const MotorView&) const = default;
};

MotorView ViewOf(MotorAddress address, const MotorState& state);

// Whether the motor has said something either way: a reply, or enough misses to say it does
// not answer.
bool Answered(const MotorState& state);

// The limit point numbers (1..4) of a reply's bits.
std::vector<int> LimitPoints(uint8_t bits);

// "5:1", "5:1,2", "group": the address as the command line and the socket write it.
std::string AddressText(MotorAddress address);

}  // namespace ravlo::link
