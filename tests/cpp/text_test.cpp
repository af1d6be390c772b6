// UTF-8 validity and lossy decoding, scalar counts, Unicode White_Space trimming and case mapping.
#include <gtest/gtest.h>

#include <clocale>
#include <string>

#include "text/case_map.h"
#include "text/name_map.h"
#include "text/unicode_names.h"
#include "text/utf8.h"
#include "text/whitespace.h"

namespace quenlo::text {
namespace {

TEST(Utf8, ValidityAndLossyDecoding) {
  struct Case {
    std::string in;
    bool valid;
    std::string lossy;
  };
  const std::string R = "\uFFFD";
  std::vector<Case> cases{
      {"", true, ""},
      {"plain ascii text", true, "plain ascii text"},
      {"caf\u00e9 \u2603 \U0001F600", true, "caf\u00e9 \u2603 \U0001F600"},
      {"a\xFF"
       "b",
       false, "a" + R + "b"},
      {"\xC0\xAF", false, R + R},                 // overlong
      {"\xED\xA0\x80", false, R + R + R},         // surrogate
      {"\xF4\x90\x80\x80", false, R + R + R + R}, // above U+10FFFF
      {"\xE2\x82", false, R},                     // cut off: one maximal subpart
      {"\xE2\x82"
       "x",
       false, R + "x"},
      {"\xF0\x9F\x98", false, R},
      {"\x80\x80", false, R + R},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.in), c.valid) << c.in;
    EXPECT_EQ(decode_lossy(c.in), c.lossy) << c.in;
  }
}

TEST(Utf8, IncompleteTailAndCounts) {
  EXPECT_EQ(incomplete_tail_length("ab\xE2\x82"), 2u);
  EXPECT_EQ(incomplete_tail_length("ab\xF0"), 1u);
  EXPECT_EQ(incomplete_tail_length("ab\xE2\x82\xAC"), 0u);
  EXPECT_EQ(incomplete_tail_length("ab\xE2x"), 0u);
  EXPECT_EQ(incomplete_tail_length("ab\xE0\x80"), 0u); // E0 80 can never be completed
  EXPECT_EQ(incomplete_tail_length("\xFF"), 0u);
  EXPECT_EQ(count_scalars(""), 0u);
  EXPECT_EQ(count_scalars("h\u00e9llo w\u00f6rld \U0001F600 and a longer ascii tail"), 37u);
  std::string out;
  for (char32_t cp : {U'a', U'\u00e9', U'\u2603', U'\U0001F600'})
    append_utf8(out, cp);
  EXPECT_EQ(out, "a\u00e9\u2603\U0001F600");
}

TEST(WhiteSpace, PropertyAndTrimming) {
  for (char32_t c : {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u0085', U'\u00a0', U'\u1680',
                     U'\u2000', U'\u200a', U'\u2028', U'\u2029', U'\u202f', U'\u205f', U'\u3000'})
    EXPECT_TRUE(is_white_space(c)) << static_cast<unsigned>(c);
  for (char32_t c : {U'a', U'\u200b', U'\u180e', U'\ufeff', U'\u0000'})
    EXPECT_FALSE(is_white_space(c)) << static_cast<unsigned>(c);
  EXPECT_EQ(trim(" \t\u3000 x y\u00a0\u2029\n"), "x y");
  EXPECT_EQ(trim_start("\u2003\u2003a "), "a ");
  EXPECT_EQ(trim_end(" a\u200b"), " a\u200b"); // zero-width space is not White_Space
  EXPECT_EQ(trim("\u00e9"), "\u00e9");
  EXPECT_EQ(trim("   "), "");
}

// Case mapping is the library's own: it must not change with the C library's locale, which is
// "C" here (no Unicode classes at all).
TEST(CaseMap, PythonSemanticsUnderCLocale) {
  ASSERT_NE(std::setlocale(LC_ALL, "C"), nullptr);
  struct Case {
    std::string in, upper, lower, title, capitalized, swapped, folded;
  };
  std::vector<Case> cases{
      {"Hello World", "HELLO WORLD", "hello world", "Hello World", "Hello world", "hELLO wORLD",
       "hello world"},
      {"straße", "STRASSE", "straße", "Straße", "Straße", "STRASSE", "strasse"},
      {"ﬁne", "FINE", "ﬁne", "Fine", "Fine", "FINE", "fine"},
      {"İ", "İ", "i\u0307", "İ", "İ", "i\u0307", "i\u0307"},
      // Final sigma: at the end of a word (case-ignorable apostrophe skipped), not alone.
      {"ΟΔΟΣ Σ ΑΣ'", "ΟΔΟΣ Σ ΑΣ'", "οδος σ ας'", "Οδος Σ Ας'", "Οδος σ ας'", "οδος σ ας'",
       "οδοσ σ ασ'"},
      {"ǆemal", "ǄEMAL", "ǆemal", "ǅemal", "ǅemal", "ǄEMAL", "ǆemal"},
      {"ÉCOLE ärger", "ÉCOLE ÄRGER", "école ärger", "École Ärger", "École ärger", "école ÄRGER",
       "école ärger"},
      // Bytes that are not UTF-8 survive every mapping.
      {"a\xFF"
       "b",
       "A\xFF"
       "B",
       "a\xFF"
       "b",
       "A\xFF"
       "B",
       "A\xFF"
       "b",
       "A\xFF"
       "B",
       "a\xFF"
       "b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_upper(c.in), c.upper) << c.in;
    EXPECT_EQ(to_lower(c.in), c.lower) << c.in;
    EXPECT_EQ(to_title(c.in), c.title) << c.in;
    EXPECT_EQ(to_capitalized(c.in), c.capitalized) << c.in;
    EXPECT_EQ(to_swapcase(c.in), c.swapped) << c.in;
    EXPECT_EQ(to_casefold(c.in), c.folded) << c.in;
  }
}

TEST(CaseMap, CasePredicates) {
  struct Case {
    std::string in;
    bool upper, lower, title;
  };
  std::vector<Case> cases{
      {"", false, false, false},      {"123", false, false, false},  {"ABC 1", true, false, false},
      {"abc 1", false, true, false},  {"Ab Cd", false, false, true}, {"ÄRGER", true, false, false},
      {"ǅ", false, false, true},      {"ǅa", false, false, true},    {"ΣΑΣ", true, false, false},
      {"Ab cd", false, false, false}, {"ß", false, true, false},     {"Σς", false, false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_upper_text(c.in), c.upper) << c.in;
    EXPECT_EQ(is_lower_text(c.in), c.lower) << c.in;
    EXPECT_EQ(is_title_text(c.in), c.title) << c.in;
  }
}

} // namespace
} // namespace quenlo::text

TEST(UnicodeNames, LookupAsPythonEscapes) {
  struct Case {
    const char* name;
    char32_t cp; // 0: not found
  };
  const Case cases[] = {
      {"BULLET", 0x2022},
      {"bullet", 0x2022},                           // ordinary names in any case
      {"Latin Small Letter A", 0x61},               // the most frequent words
      {"NULL", 0x0},                                // an alias whose character has no name
      {"LATIN CAPITAL LETTER GHA", 0x1A2},          // a correction alias
      {"byte order mark", 0xFEFF},                  // aliases in any case too
      {"TIBETAN LETTER -A", 0xF60},                 // hyphens inside words
      {"VARIATION SELECTOR-256", 0xE01EF},          // a number that is not the code point
      {"CJK COMPATIBILITY IDEOGRAPH-F900", 0xF900}, // the code point as a suffix
      {"cjk compatibility ideograph-2f800", 0x2F800},
      {"CJK COMPATIBILITY IDEOGRAPH-0F900", 0},
      {"CJK COMPATIBILITY IDEOGRAPH-F8FF", 0},
      {"NUSHU CHARACTER-1B170", 0x1B170},
      {"CJK UNIFIED IDEOGRAPH-4E00", 0x4E00}, // algorithmic: exact case, 4 or 5 hex digits
      {"CJK UNIFIED IDEOGRAPH-04E00", 0x4E00},
      {"CJK UNIFIED IDEOGRAPH-3134A", 0x3134A},
      {"CJK UNIFIED IDEOGRAPH-4e00", 0},
      {"cjk unified ideograph-4E00", 0},
      {"CJK UNIFIED IDEOGRAPH-A000", 0},
      {"CJK UNIFIED IDEOGRAPH-", 0},
      {"HANGUL SYLLABLE GA", 0xAC00},
      {"HANGUL SYLLABLE A", 0xC544},
      {"HANGUL SYLLABLE HIH", 0xD7A3},
      {"HANGUL SYLLABLE GGWAELH", 0xAF73},
      {"hangul syllable ga", 0},
      {"HANGUL SYLLABLE ", 0},
      {"HANGUL SYLLABLE GAX", 0},
      {"BULLET ", 0},
      {" BULLET", 0},
      {"BLACK  STAR", 0},
      {"BLACK-STAR", 0},
      {"", 0},
      {"LATIN SMALL LETTER \xC3\xA9", 0},
      {"LATIN CAPITAL LETTER A WITH MACRON AND GRAVE", 0}, // a named sequence, not a character
  };
  for (const auto& c : cases) {
    auto cp = quenlo::text::lookup_unicode_name(c.name);
    if (c.cp == 0 && std::string_view(c.name) != "NULL")
      EXPECT_FALSE(cp.has_value()) << c.name;
    else
      EXPECT_EQ(cp, std::optional<char32_t>(c.cp)) << c.name;
  }
}

// Names compare by overlapping word loads whose split depends on the length: every length up to
// past the longest split, with a difference at each position, and equal texts at other addresses.
TEST(SameName, EveryLengthAndPosition) {
  for (std::size_t n = 0; n <= 40; ++n) {
    std::string a(n, 'x');
    for (std::size_t k = 0; k < n; ++k)
      a[k] = static_cast<char>('a' + k % 26);
    const std::string b = a; // the same bytes elsewhere
    EXPECT_TRUE(quenlo::text::same_name(a, b)) << n;
    EXPECT_TRUE(quenlo::text::same_name(a, a)) << n;
    for (std::size_t k = 0; k < n; ++k) {
      std::string c = a;
      c[k] = static_cast<char>(c[k] ^ 0x40);
      EXPECT_FALSE(quenlo::text::same_name(a, c)) << n << " " << k;
    }
    EXPECT_FALSE(quenlo::text::same_name(a, a + "y")) << n;
    // A prefix of a longer text, viewed at the same address, is not the whole text.
    const std::string longer = a + "z";
    EXPECT_FALSE(quenlo::text::same_name(std::string_view(longer).substr(0, n), longer)) << n;
  }
}
