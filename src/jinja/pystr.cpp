// Python's str methods on UTF-8 text (case mapping lives in text/case_map).
#include "jinja/pystr.h"

#include <algorithm>

#include "jinja/error.h"
#include "text/utf8.h"
#include "text/whitespace.h"

namespace quenlo::jinja {

namespace {

// Calls f(code point, byte offset, byte length) for each character; invalid bytes pass as
// themselves with code point U+FFFD so that text is never lost.
template <class F> void each_char(std::string_view s, F&& f) {
  // Walks byte by byte: ASCII is passed directly, and anything else is measured as a UTF-8
  // sequence. A zero length marks an invalid byte, which is reported as one byte at U+FFFD so that
  // offsets and lengths still cover every byte of `s`.
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      f(static_cast<char32_t>(b), i, std::size_t{1});
      ++i;
      continue;
    }
    std::size_t len = text::valid_sequence_length(s, i);
    if (len == 0) {
      f(char32_t{0xFFFD}, i, std::size_t{1});
      ++i;
      continue;
    }
    std::size_t l2 = len;
    f(text::decode_at(s, i, l2), i, len);
    i += len;
  }
}

// Returns the byte length of the whitespace character at `pos`, or 0 when there is none. `pos`
// must be below `s.size()`. The check for 0x1C-0x1F adds the separators that py_isspace accepts.
std::size_t space_at(std::string_view s, std::size_t pos) {
  unsigned char b = static_cast<unsigned char>(s[pos]);
  if (b >= 0x1C && b <= 0x1F) return 1;
  return text::white_space_length_at(s, pos);
}

// The mirror of space_at for the character ending at `end`, so `end` must be above 0. Callers step
// back by the returned length.
std::size_t space_before(std::string_view s, std::size_t end) {
  unsigned char b = static_cast<unsigned char>(s[end - 1]);
  if (b >= 0x1C && b <= 0x1F) return 1;
  return text::white_space_length_before(s, end);
}

std::vector<char32_t> decode_all(std::string_view s) {
  std::vector<char32_t> out;
  each_char(s, [&](char32_t c, std::size_t, std::size_t) { out.push_back(c); });
  return out;
}

} // namespace

bool py_isspace(char32_t cp) {
  return (cp >= 0x1C && cp <= 0x1F) || text::is_white_space(cp);
}

namespace {

// The zero of every run of ten decimal digits (Unicode 14, as Python 3.11's unicodedata).
constexpr char32_t DECIMAL_ZEROS[] = {
    0x30,    0x660,   0x6F0,   0x7C0,   0x966,   0x9E6,   0xA66,   0xAE6,   0xB66,   0xBE6,
    0xC66,   0xCE6,   0xD66,   0xDE6,   0xE50,   0xED0,   0xF20,   0x1040,  0x1090,  0x17E0,
    0x1810,  0x1946,  0x19D0,  0x1A80,  0x1A90,  0x1B50,  0x1BB0,  0x1C40,  0x1C50,  0xA620,
    0xA8D0,  0xA900,  0xA9D0,  0xA9F0,  0xAA50,  0xABF0,  0xFF10,  0x104A0, 0x10D30, 0x11066,
    0x110F0, 0x11136, 0x111D0, 0x112F0, 0x11450, 0x114D0, 0x11650, 0x116C0, 0x11730, 0x118E0,
    0x11950, 0x11C50, 0x11D50, 0x11DA0, 0x16A60, 0x16AC0, 0x16B50, 0x1D7CE, 0x1D7D8, 0x1D7E2,
    0x1D7EC, 0x1D7F6, 0x1E140, 0x1E2F0, 0x1E950, 0x1FBF0,
};

} // namespace

// upper_bound finds the first zero above `cp`, so the entry before it is the largest zero at or
// below `cp`. For example, 0x39 gives the zero 0x30 and the difference 9. A code point ten or more
// past its zero, or below the first zero, is not a decimal digit.
int py_decimal_value(char32_t cp) {
  const char32_t* it = std::upper_bound(std::begin(DECIMAL_ZEROS), std::end(DECIMAL_ZEROS), cp);
  if (it == std::begin(DECIMAL_ZEROS)) return -1;
  char32_t zero = *(it - 1);
  return cp - zero < 10 ? static_cast<int>(cp - zero) : -1;
}

// Writes one byte per character, whatever its encoded length. For example, U+0661 U+0662 map
// through the zero 0x660 to "12". An invalid byte decodes as U+FFFD, which is no digit and becomes
// '?'.
std::string py_numeric_ascii(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += py_isspace(c) ? ' ' : static_cast<char>(c);
      ++i;
      continue;
    }
    std::size_t len = text::valid_sequence_length(s, i);
    char32_t cp = len ? text::decode_at(s, i, len) : 0xFFFD;
    i += len ? len : 1;
    int d = py_decimal_value(cp);
    out += d >= 0 ? static_cast<char>('0' + d) : py_isspace(cp) ? ' ' : '?';
  }
  return out;
}

// Only a handful of ranges are excluded. Everything above 0x7F that none of them matches counts as
// printable.
bool py_isprintable(char32_t cp) {
  if (cp < 0x20 || cp == 0x7f) return false;
  if (cp < 0x7f) return true;
  if (cp <= 0xA0 || cp == 0xAD) return false;
  if (cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202F) ||
      (cp >= 0x205F && cp <= 0x2064) || (cp >= 0x2066 && cp <= 0x206F) || cp == 0x3000 ||
      cp == 0xFEFF || (cp >= 0xD800 && cp <= 0xF8FF) || cp == 0xFFF9 || cp == 0xFFFA ||
      cp == 0xFFFB || cp == 0x061C || cp == 0x180E || cp == 0xE0001 ||
      (cp >= 0xE0020 && cp <= 0xE007F) || cp >= 0xF0000)
    return false;
  return true;
}

// The width follows the code point's range and the digits are lower-case hex, most significant
// first. For example, 0xE9 gives `\xe9` and 0x1F600 gives `\U0001f600`.
void append_py_escape(std::string& out, char32_t cp) {
  static constexpr char HEX[] = "0123456789abcdef";
  const int width = cp <= 0xFF ? 2 : (cp <= 0xFFFF ? 4 : 8);
  out += '\\';
  out += width == 2 ? 'x' : (width == 4 ? 'u' : 'U');
  for (int k = width - 1; k >= 0; --k)
    out += HEX[(cp >> (4 * k)) & 15];
}

// The whitespace form works directly on bytes. The right-hand loop stops at `b`, so the two sides
// never cross and a string that is all whitespace comes back empty.
std::string_view py_strip(std::string_view s, std::optional<std::string_view> chars,
                          StripSide side) {
  if (!chars) {
    std::size_t b = 0, e = s.size();
    if (side != StripSide::Right)
      while (b < e) {
        std::size_t n = space_at(s, b);
        if (!n) break;
        b += n;
      }
    if (side != StripSide::Left)
      while (e > b) {
        std::size_t n = space_before(s, e);
        if (!n) break;
        e -= n;
      }
    return s.substr(b, e - b);
  }
  // With `chars`, both strings are decoded to code points, so a multi-byte character in `chars`
  // matches only whole characters of `s`. `pos` maps each character index back to its bytes for
  // the final substring.
  std::vector<char32_t> set = decode_all(*chars);
  auto in_set = [&](char32_t c) {
    for (char32_t x : set)
      if (x == c) return true;
    return false;
  };
  std::vector<std::pair<std::size_t, std::size_t>> pos; // byte offset, length
  std::vector<char32_t> cps;
  each_char(s, [&](char32_t c, std::size_t i, std::size_t len) {
    pos.emplace_back(i, len);
    cps.push_back(c);
  });
  std::size_t b = 0, e = cps.size();
  if (side != StripSide::Right)
    while (b < e && in_set(cps[b]))
      ++b;
  if (side != StripSide::Left)
    while (e > b && in_set(cps[e - 1]))
      --e;
  // When every character was stripped, `b` equals `cps.size()`, so `pos[b]` cannot be read. An
  // empty view at the start is returned instead.
  if (b == e) return s.substr(0, 0);
  std::size_t from = pos[b].first;
  std::size_t to = pos[e - 1].first + pos[e - 1].second;
  return s.substr(from, to - from);
}

std::vector<std::string_view> py_split(std::string_view s, std::optional<std::string_view> sep,
                                       long long maxsplit) {
  std::vector<std::string_view> out;
  // `out.size()` counts the splits made so far, and the remainder is always pushed last. For
  // example, "a,b,c" with "," and maxsplit 1 gives ["a", "b,c"]. Empty pieces are kept, so ",a"
  // gives ["", "a"].
  if (sep) {
    if (sep->empty()) fail(ErrorKind::Runtime, "empty separator");
    std::size_t start = 0;
    while (maxsplit < 0 || static_cast<long long>(out.size()) < maxsplit) {
      std::size_t p = s.find(*sep, start);
      if (p == std::string_view::npos) break;
      out.push_back(s.substr(start, p - start));
      start = p + sep->size();
    }
    out.push_back(s.substr(start));
    return out;
  }
  // Without a separator, whitespace runs are skipped before each word, so no empty strings appear.
  // An empty or all-space string gives [].
  std::size_t i = 0;
  while (true) {
    while (i < s.size()) {
      std::size_t n = space_at(s, i);
      if (!n) break;
      i += n;
    }
    if (i >= s.size()) break;
    if (maxsplit >= 0 && static_cast<long long>(out.size()) >= maxsplit) {
      // The remainder keeps its trailing whitespace, as Python does.
      out.push_back(s.substr(i));
      return out;
    }
    std::size_t start = i;
    while (i < s.size() && !space_at(s, i))
      ++i;
    out.push_back(s.substr(start, i - start));
  }
  return out;
}

std::vector<std::string_view> py_rsplit(std::string_view s, std::optional<std::string_view> sep,
                                        long long maxsplit) {
  // With no limit, splitting from the right yields the same pieces as py_split, so the call is
  // simply forwarded.
  if (maxsplit < 0) return py_split(s, sep, maxsplit);
  std::vector<std::string_view> out;
  if (sep) {
    if (sep->empty()) fail(ErrorKind::Runtime, "empty separator");
    std::size_t end = s.size();
    while (static_cast<long long>(out.size()) < maxsplit) {
      // Guards the `end - sep->size()` below against unsigned underflow once fewer bytes than the
      // separator remain.
      if (end < sep->size()) break;
      std::size_t p = s.rfind(*sep, end - sep->size());
      if (p == std::string_view::npos) break;
      out.push_back(s.substr(p + sep->size(), end - p - sep->size()));
      end = p;
    }
    out.push_back(s.substr(0, end));
  } else {
    std::size_t e = s.size();
    while (true) {
      while (e > 0) {
        std::size_t n = space_before(s, e);
        if (!n) break;
        e -= n;
      }
      if (e == 0) break;
      if (static_cast<long long>(out.size()) >= maxsplit) {
        out.push_back(s.substr(0, e));
        break;
      }
      std::size_t end = e;
      while (e > 0 && !space_before(s, e))
        --e;
      out.push_back(s.substr(e, end - e));
    }
  }
  // Pieces were collected from the end backwards. For example, "a,b,c" with maxsplit 1 collects
  // ["c", "a,b"], and reversing gives ["a,b", "c"].
  return {out.rbegin(), out.rend()};
}

std::string py_replace(std::string_view s, std::string_view old, std::string_view repl,
                       long long count) {
  std::string out;
  // An empty `old` puts `repl` before each character and once after the last, up to `count`
  // insertions. For example, "ab" with "-" gives "-a-b-", or "-a-b" when `count` is 2.
  if (old.empty()) {
    long long done = 0;
    each_char(s, [&](char32_t, std::size_t i, std::size_t len) {
      if (count < 0 || done < count) {
        out += repl;
        ++done;
      }
      out.append(s.substr(i, len));
    });
    if (count < 0 || done < count) out += repl;
    return out;
  }
  std::size_t start = 0;
  long long done = 0;
  while (count < 0 || done < count) {
    std::size_t p = s.find(old, start);
    if (p == std::string_view::npos) break;
    out.append(s.substr(start, p - start));
    out += repl;
    start = p + old.size();
    ++done;
  }
  out.append(s.substr(start));
  return out;
}

// Matches do not overlap because the search resumes after each match, so "aaa" holds "aa" once. An
// empty needle gives characters plus one, so "ab" gives 3.
std::size_t py_count(std::string_view s, std::string_view needle) {
  if (needle.empty()) return text::count_scalars(s) + 1;
  std::size_t n = 0, start = 0;
  while (true) {
    std::size_t p = s.find(needle, start);
    if (p == std::string_view::npos) return n;
    ++n;
    start = p + needle.size();
  }
}

// `byte_offset` must fall on a character boundary. Otherwise the cut prefix ends in a partial
// sequence that is counted however count_scalars treats it.
std::size_t scalar_index(std::string_view s, std::size_t byte_offset) {
  return text::count_scalars(s.substr(0, byte_offset));
}

// Steps one character at a time, taking an invalid byte as one character just as each_char does.
// An index past the end clamps to `s.size()`, and a negative index gives 0.
std::size_t byte_offset(std::string_view s, long long index) {
  std::size_t i = 0;
  for (long long k = 0; k < index && i < s.size(); ++k) {
    std::size_t len = text::valid_sequence_length(s, i);
    i += len ? len : 1;
  }
  return i;
}

std::vector<std::string_view> py_splitlines(std::string_view s, bool keepends) {
  std::vector<std::string_view> parts;
  std::size_t start = 0, i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t brk = 0; // bytes of the line break at i
    if (c == '\r')
      brk = i + 1 < s.size() && s[i + 1] == '\n' ? 2 : 1;
    else if (c == '\n' || c == '\v' || c == '\f' || (c >= 0x1c && c <= 0x1e))
      brk = 1;
    else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x85)
      brk = 2;
    else if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
             (static_cast<unsigned char>(s[i + 2]) == 0xA8 ||
              static_cast<unsigned char>(s[i + 2]) == 0xA9))
      brk = 3;
    if (!brk) {
      ++i;
      continue;
    }
    parts.push_back(s.substr(start, (keepends ? i + brk : i) - start));
    i += brk;
    start = i;
  }
  // Text after the last break becomes a part only when it is non-empty. So "a\n" gives ["a"]
  // without keepends, and "" gives [].
  if (start < s.size()) parts.push_back(s.substr(start));
  return parts;
}

} // namespace quenlo::jinja
