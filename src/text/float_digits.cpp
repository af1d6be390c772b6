#include "text/float_digits.h"

#include <charconv>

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
  for (char c : sci.substr(0, epos))
    if (c != '.') d.buffer[d.count++] = c;
  while (d.count > 1 && d.buffer[d.count - 1] == '0')
    --d.count;
  int exp = 0;
  const char* e = sci.data() + epos + 1;
  if (*e == '+') ++e;
  std::from_chars(e, sci.data() + sci.size(), exp);
  d.decpt = exp + 1;
  return d;
}

} // namespace quenlo::text
