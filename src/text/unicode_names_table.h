// Layout of the generated Unicode name tables (unicode_names_table.cpp, written by
// scripts/gen_unicode_names.py). Only text/unicode_names.cpp reads them.
#pragma once

#include <cstddef>

namespace quenlo::text::names_table {

// Symbols of the encoded name lists, by their position in `alphabet`: a name ends with END, HEX
// stands for "-" and the name's code point in hex, JUMP is followed by four symbols giving the
// code point (most significant first; otherwise a name's code point follows the previous one's).
// The remaining symbols lead word codes: the first `one_symbol_words` words take one symbol, the
// next `two_symbol_leads` symbols lead two-symbol codes, the rest three-symbol codes.
enum Symbol : unsigned { END = 0, HEX = 1, JUMP = 2, FIRST_WORD = 3 };

struct Range {
  char32_t first, last;
};

extern const char alphabet[];
extern const unsigned one_symbol_words;
extern const unsigned two_symbol_leads;
extern const char words[]; // each word followed by a space
extern const std::size_t word_count;
extern const char names[];
extern const char aliases[];
extern const Range cjk_unified[];
extern const std::size_t cjk_unified_count;
extern const char* const jamo_l[];
extern const char* const jamo_v[];
extern const char* const jamo_t[];

} // namespace quenlo::text::names_table
