/*
 * Maps the case of UTF-8 text by looking each code point up in a two-stage table, whose record
 * holds the character's case flags and four mappings. Most string functions pass each character to
 * a lambda through one walker, which copies undecodable bytes unchanged. Only lowering reads the
 * surrounding text, to pick the form of a capital sigma.
 */
#include "text/case_map.h"

#include "text/case_map_table.h"
#include "text/utf8.h"

namespace quenlo::text {

namespace {

namespace ct = case_table;

// Stage 1 turns cp >> 7 into a block number, and stage 2 holds 128 record indices per block; cp
// 0x3A3 reads stage1[7], then entry 0x23 of that block.
const ct::Record& record(char32_t cp) {
  // Values past U+10FFFF, INVALID among them, read the record of U+FFFD.
  if (cp >= 0x110000) cp = 0xFFFD;
  std::uint32_t block = ct::stage1[cp >> ct::BLOCK_BITS];
  return ct::records[ct::stage2[(block << ct::BLOCK_BITS) | (cp & ((1u << ct::BLOCK_BITS) - 1))]];
}

bool has(char32_t cp, ct::Flag f) {
  return (record(cp).flags & f) != 0;
}

void append_mapped(std::string& out, char32_t cp, int which) {
  std::int32_t m = record(cp).map[which];
  // A pool reference appends `len` code points starting at pool[off], so SPECIAL | 2 << 16 | 5
  // gives pool[5] and pool[6]; any other value is a delta added to cp.
  if (m >= ct::SPECIAL) {
    std::size_t len = static_cast<std::size_t>((m >> 16) & 0xFF), off = m & 0xFFFF;
    for (std::size_t k = 0; k < len; ++k)
      append_utf8(out, ct::pool[off + k]);
  } else {
    append_utf8(out, static_cast<char32_t>(static_cast<std::int32_t>(cp) + m));
  }
}

constexpr char32_t INVALID = 0xFFFFFFFF; // an undecodable byte: no case, not ignorable

// The character at byte `i` and its length (1 for an undecodable byte).
char32_t char_at(std::string_view s, std::size_t i, std::size_t& len) {
  unsigned char b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    len = 1;
    return b;
  }
  len = valid_sequence_length(s, i);
  if (!len) {
    len = 1;
    return INVALID;
  }
  return decode_at(s, i, len);
}

// The character ending at byte `end` and its start.
char32_t char_before(std::string_view s, std::size_t end, std::size_t& start) {
  std::size_t b = end - 1;
  while (b > 0 && end - b < 4 && is_continuation_byte(static_cast<unsigned char>(s[b])))
    --b;
  std::size_t len = valid_sequence_length(s, b);
  // The lead byte, found by stepping back over at most three continuation bytes, must start a
  // valid sequence that ends exactly at `end`. Otherwise only the last byte is taken, as INVALID,
  // so backward scans move one byte at a time.
  if (len != end - b) {
    start = end - 1;
    return INVALID;
  }
  start = b;
  return decode_at(s, b, len);
}

// INVALID is excluded first, since its lookup would yield U+FFFD's flags.
bool cased(char32_t c) {
  return c != INVALID && has(c, ct::CASED);
}
bool ignorable(char32_t c) {
  return c != INVALID && has(c, ct::CASE_IGNORABLE);
}

// Python lowers a capital sigma to the final form when a cased letter precedes it and none
// follows, case-ignorable characters skipped on both sides, the
// sigma occupying [at, at + 2).
bool is_final_sigma(std::string_view s, std::size_t at) {
  std::size_t j = at;
  char32_t c = INVALID;
  bool found = false;
  while (j > 0) {
    c = char_before(s, j, j);
    if (!ignorable(c)) {
      found = true;
      break;
    }
  }
  // An undecodable byte is not cased, so it stops the scan and rules out the final form.
  if (!found || !cased(c)) return false;
  // at + 2 skips the sigma's two bytes. ΟΔΟΣ ends in the final form, while a lone Σ, or one with a
  // cased letter right after it, does not.
  std::size_t k = at + 2;
  while (k < s.size()) {
    std::size_t len;
    c = char_at(s, k, len);
    if (!ignorable(c)) return !cased(c);
    k += len;
  }
  return true;
}

// Lowers one character in its context (the final sigma).
void append_lower(std::string& out, std::string_view s, std::size_t i, char32_t c) {
  // Only U+03A3 depends on context; every other character takes the table's context-free lower
  // mapping.
  if (c == 0x3A3)
    out += is_final_sigma(s, i) ? "\xCF\x82" : "\xCF\x83";
  else
    append_mapped(out, c, ct::LOWER);
}

// Walks the text, handing each decodable character to `f(out, code point, byte offset, index)`;
// undecodable bytes are copied as they are.
template <class F> std::string map_text(std::string_view s, F&& f) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0, n = 0;
  while (i < s.size()) {
    std::size_t len;
    char32_t c = char_at(s, i, len);
    if (c == INVALID)
      out.push_back(s[i]);
    else
      f(out, c, i, n);
    i += len;
    // Undecodable bytes count as characters, so after an invalid leading byte the first letter
    // gets index 1.
    ++n;
  }
  return out;
}

} // namespace

bool is_cased(char32_t cp) {
  return has(cp, ct::CASED);
}
bool is_case_ignorable(char32_t cp) {
  return has(cp, ct::CASE_IGNORABLE);
}
bool is_uppercase(char32_t cp) {
  return has(cp, ct::UPPERCASE);
}
bool is_lowercase(char32_t cp) {
  return has(cp, ct::LOWERCASE);
}
bool is_titlecase(char32_t cp) {
  return has(cp, ct::TITLECASE);
}

void append_case_mapped(std::string& out, char32_t cp, CaseMapping mapping) {
  append_mapped(out, cp, static_cast<int>(mapping));
}

std::string to_upper(std::string_view s) {
  return map_text(s, [](std::string& out, char32_t c, std::size_t, std::size_t) {
    if (c < 0x80)
      out.push_back(static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c));
    else
      append_mapped(out, c, ct::UPPER);
  });
}

std::string to_lower(std::string_view s) {
  return map_text(s, [s](std::string& out, char32_t c, std::size_t i, std::size_t) {
    if (c < 0x80)
      out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
    else
      append_lower(out, s, i, c);
  });
}

std::string to_casefold(std::string_view s) {
  return map_text(s, [](std::string& out, char32_t c, std::size_t, std::size_t) {
    // There is no ASCII shortcut here: every character goes through the fold table.
    append_mapped(out, c, ct::FOLD);
  });
}

std::string to_title(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool previous_cased = false;
  for (std::size_t i = 0, len; i < s.size(); i += len) {
    char32_t c = char_at(s, i, len);
    if (c == INVALID) {
      out.push_back(s[i]); // an undecodable byte is uncased: the next letter starts a word
      previous_cased = false;
      continue;
    }
    // A character that follows a cased one is lowered and any other is titled, so "a1b" gives
    // "A1B" because the digit is uncased.
    if (previous_cased)
      append_lower(out, s, i, c);
    else
      append_mapped(out, c, ct::TITLE);
    previous_cased = is_cased(c);
  }
  return out;
}

std::string to_capitalized(std::string_view s) {
  return map_text(s, [s](std::string& out, char32_t c, std::size_t i, std::size_t n) {
    if (n == 0)
      append_mapped(out, c, ct::TITLE);
    else
      append_lower(out, s, i, c);
  });
}

std::string to_swapcase(std::string_view s) {
  return map_text(s, [s](std::string& out, char32_t c, std::size_t i, std::size_t) {
    if (is_uppercase(c))
      append_lower(out, s, i, c);
    else if (is_lowercase(c))
      append_mapped(out, c, ct::UPPER);
    else
      append_utf8(out, c);
  });
}

bool is_upper_text(std::string_view s) {
  bool any = false;
  for (std::size_t i = 0, len; i < s.size(); i += len) {
    char32_t c = char_at(s, i, len);
    if (c == INVALID) continue;
    // Any lowercase or titlecase character fails the test, and at least one uppercase character is
    // required, so "" and "123" give false.
    if (is_lowercase(c) || is_titlecase(c)) return false;
    any = any || is_uppercase(c);
  }
  return any;
}

bool is_lower_text(std::string_view s) {
  bool any = false;
  for (std::size_t i = 0, len; i < s.size(); i += len) {
    char32_t c = char_at(s, i, len);
    if (c == INVALID) continue;
    if (is_uppercase(c) || is_titlecase(c)) return false;
    any = any || is_lowercase(c);
  }
  return any;
}

bool is_title_text(std::string_view s) {
  bool any = false, previous_cased = false;
  for (std::size_t i = 0, len; i < s.size(); i += len) {
    char32_t c = char_at(s, i, len);
    // Upper and titlecase letters must follow an uncased character, and lowercase ones a cased
    // one: "Hello World" passes, "HEllo" fails at the E, and "hello" fails at the h.
    if (c != INVALID && (is_uppercase(c) || is_titlecase(c))) {
      if (previous_cased) return false;
      previous_cased = any = true;
    } else if (c != INVALID && is_lowercase(c)) {
      if (!previous_cased) return false;
      previous_cased = any = true;
    } else {
      previous_cased = false;
    }
  }
  return any;
}

} // namespace quenlo::text
