#pragma once
// The receiver ID box ComboBox1: Group or one receiver 1 to 99.
#include <cstdint>
#include <stdexcept>
#include <string>

#include "protocol/panel_context.h"

namespace ravlo {

constexpr int32_t kMaxReceiverId = 99;

// The change handler of ComboBox1. Group when the selected list entry is the Group entry;
// otherwise the text field is converted (an empty field changes nothing). Throws
// std::invalid_argument, leaving the state as it was, for a text that is not a decimal
// integer or not an ID from 0 to 99.
void ComboBox1Change(PanelContext& ctx);

// The key filter of ComboBox1: Backspace and the digits pass, anything else becomes 0.
char ComboBox1KeyPress(char key);

// The text as a decimal integer (an optional sign, then digits). Throws
// std::invalid_argument "'<text>' is not a valid integer value" otherwise.
int32_t DecimalToInt(const std::string& text);

}  // namespace ravlo
