// The fixed patterns of the tool-call parsers and the JSON completeness test, checked against a
// regular-expression engine and a JSON reader on generated texts.
#include <gtest/gtest.h>

#include <cctype>
#include <random>
#include <regex>

#include "parsing/action_filter.h"
#include "parsing/param_filter.h"
#include "json/json.h"
#include "json/validity.h"

namespace quenlo::parsing {
namespace {

struct Named {
  const char* regex;
  const ToolPattern& pattern;
  std::vector<std::string> pieces; // fragments texts are built from
};

std::vector<Named> all_patterns() {
  const std::vector<std::string> json_pieces = {
      "\"tool_call",     "_id", "\":", "\"", " ",  "\n", "\"tool_name\":",
      "\"parameters\":", "{",   ":",   "x",  "\t", "_i", "}"};
  const std::vector<std::string> xml_pieces = {
      "<", "</", " ",  "\n", "xelt:tool_call", "xelt:value", "name=\"a\"",
      ">", "x",  "\t", "/",  "xelt:val"};
  return {
      {"\"tool_call(_id)?\":\\s*\"", TOOL_CALL_ID_REGEX(), json_pieces},
      {"\"tool_name\":\\s*\"", TOOL_NAME_REGEX(), json_pieces},
      {"\"parameters\":\\s*\\{\\s*\"", PARAM_REGEX(), json_pieces},
      {"\"parameters\":\\s*", RAW_PARAM_REGEX(), json_pieces},
      {"\\s*:\\s*", PARAM_NAME_REGEX(), json_pieces},
      {"\\s*<\\s*xelt:tool_call\\s+([^>]*)>", TOOL_CALL_OPEN_RE(), xml_pieces},
      {"\\s*</\\s*xelt:tool_call\\s*>", TOOL_CALL_CLOSE_RE(), xml_pieces},
      {"\\s*<\\s*xelt:value\\s+([^>]*)>", VALUE_OPEN_RE(), xml_pieces},
      {"\\s*</\\s*xelt:value\\s*>", VALUE_CLOSE_RE(), xml_pieces},
      {"</\\s*xelt:value\\s*>", VALUE_CLOSE_IN_LEAF_RE(), xml_pieces},
  };
}

// On ASCII text \s means the same in both, so the reference engine decides the expected match.
TEST(ToolPattern, MatchesLikeARegularExpressionSearch) {
  std::mt19937 rng(20261213);
  for (const Named& named : all_patterns()) {
    SCOPED_TRACE(named.regex);
    const std::regex reference(named.regex);
    std::uniform_int_distribution<std::size_t> pick(0, named.pieces.size() - 1);
    std::uniform_int_distribution<int> count(0, 12);
    for (int round = 0; round < 3000; ++round) {
      std::string text;
      for (int i = count(rng); i > 0; --i)
        text += named.pieces[pick(rng)];
      std::smatch expected;
      const bool found = std::regex_search(text, expected, reference);
      ToolPattern::SearchResult got = named.pattern.search(text);
      ASSERT_EQ(got.match.has_value(), found) << text;
      if (!found) continue;
      EXPECT_EQ(got.match->start, static_cast<std::size_t>(expected.position(0))) << text;
      EXPECT_EQ(got.match->end - got.match->start, static_cast<std::size_t>(expected.length(0)))
          << text;
      // The group of (_id)? is not a capture the parsers use; the attribute run is.
      const bool has_attributes =
          std::string_view(named.regex).find("[^>]") != std::string_view::npos;
      if (has_attributes) {
        EXPECT_EQ(got.match->capture_start, static_cast<std::size_t>(expected.position(1)));
        EXPECT_EQ(got.match->capture_end - got.match->capture_start,
                  static_cast<std::size_t>(expected.length(1)));
      }
    }
  }
}

// A search resumed by the cursor over growing text finds what a fresh search of the whole text
// finds, as the text grows byte by byte or in pieces, and after its front has been consumed.
TEST(ToolPattern, ResumedSearchesAgreeWithFreshOnes) {
  std::mt19937 rng(7);
  for (const Named& named : all_patterns()) {
    SCOPED_TRACE(named.regex);
    std::uniform_int_distribution<std::size_t> pick(0, named.pieces.size() - 1);
    for (int round = 0; round < 500; ++round) {
      std::string text;
      for (int i = 0; i < 14; ++i)
        text += named.pieces[pick(rng)];
      PatternCursor cursor;
      std::size_t origin = 0; // bytes consumed from the front
      for (std::size_t end = 1; end <= text.size(); ++end) {
        std::string_view view = std::string_view(text).substr(origin, end - origin);
        auto got = cursor.find(named.pattern, view, origin);
        auto want = named.pattern.search(view).match;
        ASSERT_EQ(got.has_value(), want.has_value()) << view;
        if (!got) continue;
        EXPECT_EQ(got->start, want->start) << view;
        EXPECT_EQ(got->end, want->end) << view;
        // Consume through the match, as the parsers do, now and then.
        if (rng() % 2 == 0) origin += got->end;
      }
    }
  }
}

TEST(ToolPattern, UnicodeWhiteSpaceCounts) {
  struct Case {
    const ToolPattern& pattern;
    std::string text;
    std::size_t start, end;
  };
  const std::vector<Case> cases = {
      {TOOL_NAME_REGEX(), "\"tool_name\":\xc2\xa0\xe2\x80\xa8\"x", 0, 18},
      {PARAM_NAME_REGEX(), "\"a\"\xe3\x80\x80:\xc2\x85 1", 3, 10},
      {VALUE_CLOSE_RE(), "x\xe2\x80\x83</xelt:value\xe1\x9a\x80>", 1, 20},
  };
  for (const Case& c : cases) {
    auto m = c.pattern.search(c.text).match;
    ASSERT_TRUE(m.has_value()) << c.text;
    EXPECT_EQ(m->start, c.start) << c.text;
    EXPECT_EQ(m->end, c.end) << c.text;
  }
  // U+200B is not white space.
  EXPECT_FALSE(TOOL_NAME_REGEX().search("\"tool_name\":\xe2\x80\x8b\"x").match);
}

// JSON's grammar takes a \u escape of a surrogate without its pair; the reference reader refuses
// one, so the reference sees such escapes as an ordinary character of the same length.
std::string without_surrogate_escapes(std::string text) {
  const auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  for (std::size_t i = 0; i + 6 <= text.size(); ++i) {
    if (text[i] != '\\' || text[i + 1] != 'u') continue;
    if (!hex(text[i + 2]) || !hex(text[i + 3]) || !hex(text[i + 4]) || !hex(text[i + 5])) continue;
    const char a = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i + 2])));
    const char b = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i + 3])));
    if (a == 'd' && b >= '8') text.replace(i + 2, 4, "0041");
  }
  return text;
}

// The completeness test returns what re-parsing after every character would return.
TEST(ToolJsonValidity, AgreesWithReparsingAfterEveryCharacter) {
  std::mt19937 rng(99);
  const std::vector<std::string> pieces = {
      "{",       "}",    "[",        "]",    "\"",   "\"a\"", ":",       ",",
      " ",       "\n",   "1",        "0",    "-",    ".",     "e",       "+",
      "true",    "fals", "e",        "null", "\\",   "\\n",   "\\u00e9", "\\ud83d\\ude00",
      "\\ud800", "\\u",  "\xc3\xa9", "\t",   "\x01", "x",     "\"k\": ", "12.5",
      "1e3"};
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  std::uniform_int_distribution<int> count(1, 10);
  std::size_t completed = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string prefix, text;
    // Start like the parser does: with a string, a list or an object.
    prefix = std::string(1, "\"[{"[round % 3]);
    for (int i = count(rng) / 3; i > 0; --i)
      prefix += pieces[pick(rng)];
    for (int i = count(rng); i > 0; --i)
      text += pieces[pick(rng)];
    std::optional<std::size_t> expected;
    for (std::size_t i = 1; i <= text.size(); ++i) {
      if (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
      if (json::Json::accept(without_surrogate_escapes(prefix + text.substr(0, i)))) {
        expected = i;
        break;
      }
    }
    ASSERT_EQ(find_valid_json_value(prefix, text), expected) << prefix << " | " << text;
    if (expected) ++completed;
  }
  // The generator must reach both outcomes for the comparison to mean anything.
  EXPECT_GT(completed, 1000u);
}

TEST(ToolJsonValidity, Cases) {
  struct Case {
    std::string prefix, text;
    std::optional<std::size_t> end;
  };
  const std::vector<Case> cases = {
      {"", "\"abc\" tail", 5},
      {"\"a", "b\\\"c\"", 5},
      {"", "[1, [2, {\"a\": []}]],", 19},
      {"", "{\"a\": 1 2}", std::nullopt},
      {"", "01", 1},
      {"", "-", std::nullopt},
      {"", "-0.5e+2x", 1 + 1},
      {"", "nul", std::nullopt},
      {"", "null", 4},
      {"\"\\ud83d", "\\ude00\"", 7},
      {"\"\\ud83d", "x\"", 2},
      {"\"", "\\udc00\"", 7},
      {"[\"\\ud800\\ud800\"", "]", 1},
      {"\"\\ud8", "3g\"", std::nullopt},
      {"", "\"a\tb\"", std::nullopt},
      {"", "{\"a\" : [ ] }", 12},
      {"[", "]", 1},
      {"", "  {}", 4},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(find_valid_json_value(c.prefix, c.text), c.end) << c.prefix << " | " << c.text;
  }
}

} // namespace
} // namespace quenlo::parsing
