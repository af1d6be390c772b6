/*
 * Derives the shortest round-trip digits of a double from std::to_chars's scientific output, then
 * lays them out in fixed or exponent notation according to where the decimal point falls.
 */
#include "text/float_digits.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace quenlo::text {

ShortestDigits shortest_digits(double f) {
  ShortestDigits d;
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  if (!sci.empty() && sci.front() == '-') {
    d.negative = true;
    sci.remove_prefix(1);
  }
  std::size_t epos = sci.find('e');
  // For "1.2345e+02" this collects the digits 12345; the exponent 2 becomes decpt 3, one more
  // because the point sits left of the first digit.
  for (char c : sci.substr(0, epos))
    if (c != '.') d.buffer[d.count++] = c;
  while (d.count > 1 && d.buffer[d.count - 1] == '0')
    --d.count;
  int exp = 0;
  const char* e = sci.data() + epos + 1;
  // from_chars rejects a leading '+', so it is skipped.
  if (*e == '+') ++e;
  std::from_chars(e, sci.data() + sci.size(), exp);
  d.decpt = exp + 1;
  return d;
}

void append_float_repr(std::string& out, double f) {
  if (f == 0) {
    out += std::signbit(f) ? "-0.0" : "0.0";
    return;
  }
  // Shortest round-trip digits, then Python's layout: fixed notation when the decimal exponent
  // lies in [-4, 16), scientific with at least two exponent digits otherwise.
  text::ShortestDigits sd = text::shortest_digits(f);
  std::string_view digits = sd.digits();
  int decpt = sd.decpt;
  int exp = decpt - 1;
  if (sd.negative) out += '-';
  // A decpt in (-4, 16] means an exponent from -4 to 15. For 0.0001 (digits 1, decpt -3) this
  // writes "0.", then three zeros, then 1; 100.0 (decpt 3) is padded to "100.0"; 12.5 is split
  // into "12.5".
  if (decpt > -4 && decpt <= 16) {
    if (decpt <= 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-decpt), '0');
      out += digits;
    } else if (static_cast<std::size_t>(decpt) >= digits.size()) {
      out += digits;
      out.append(static_cast<std::size_t>(decpt) - digits.size(), '0');
      out += ".0";
    } else {
      out.append(digits, 0, static_cast<std::size_t>(decpt));
      out += '.';
      out.append(digits, static_cast<std::size_t>(decpt));
    }
  } else {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    char e[16];
    std::snprintf(e, sizeof e, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
    out += e;
  }
}

} // namespace quenlo::text
