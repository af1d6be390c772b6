// The shortest decimal digits that read back as the same double, which both template engines lay
// out in their own notation (Python's repr, Ruby's Float#to_s).
#pragma once

#include <string>
#include <string_view>

namespace quenlo::text {

struct ShortestDigits {
  bool negative = false;
  char buffer[24];
  int count = 0; // significant digits in `buffer`, no trailing zeros
  int decpt = 0; // the value is 0.d1d2...dn * 10^decpt
  std::string_view digits() const { return {buffer, static_cast<std::size_t>(count)}; }
};

// For a finite value (zero gives the one digit 0).
ShortestDigits shortest_digits(double f);

// Appends a finite value as Python's repr writes it: fixed notation with ".0" on integral values
// when the decimal exponent lies in [-4, 16), else "1e+16", "1.5e-07". Jinja prints floats this
// way and the prompts' JSON spells them this way too.
void append_float_repr(std::string& out, double f);

} // namespace quenlo::text
