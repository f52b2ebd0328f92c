#pragma once
// A QR code as an SVG picture, for the page (libqrencode makes the symbol).
#include <string>

namespace ravlo::bridge::web {

// text as a QR code (error correction M, the smallest version that holds it) in an SVG of
// black squares on white, four modules of quiet zone around it; "" when it does not fit.
std::string QrSvg(const std::string& text);

}  // namespace ravlo::bridge::web
