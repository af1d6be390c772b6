// The JSON spelling of prompts: writer rules, the string escaper, raw JSON strings, depth-bounded
// parsing, and QuenloError's display texts.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "templating/error.h"
#include "json/parse.h"
#include "json/spacing.h"
#include "json/write.h"

namespace quenlo::json {
namespace {

// A write error fails the current test, but the text written so far is still returned.
std::string compact(const Json& v, Separators sep = Separators::Compact) {
  std::string out;
  auto err = write_json(out, v, sep);
  EXPECT_FALSE(err) << (err ? err->message : "");
  return out;
}

TEST(JsonWrite, Rules) {
  struct Case {
    Json value;
    std::string text;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // NaN and both infinities are written as null, and -0.0 keeps its sign. Fixed layout holds up to
  // 1e16, where exponent form begins. Exponents carry a sign and at least two digits (`1e-05`).
  // 0x7f is not escaped; only bytes below 0x20 are.
  std::vector<Case> cases{
      // Floats: shortest round trip, ".0" kept, Python's choice of fixed or scientific layout.
      {1.0, "1.0"},
      {-2.0, "-2.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {0.30000000000000004, "0.30000000000000004"},
      {100.0, "100.0"},
      {1e15, "1000000000000000.0"}, // nlohmann's dump writes 1e+15
      {1234567890123456.0, "1234567890123456.0"},
      {1e16, "1e+16"},
      {1.5e16, "1.5e+16"},
      {123456789012345678.0, "1.2345678901234568e+17"},
      {1e-4, "0.0001"},
      {1e-5, "1e-05"},
      {1.5e-7, "1.5e-07"},
      {1e300, "1e+300"},
      {5e-324, "5e-324"},
      {std::nan(""), "null"},
      {inf, "null"},
      {-inf, "null"},
      // Integers in decimal, both signed and unsigned ranges.
      {0, "0"},
      {-9223372036854775807LL - 1, "-9223372036854775808"},
      {18446744073709551615ULL, "18446744073709551615"},
      // Strings: only the required escapes; "/" and non-ASCII unchanged; lower-case hex.
      {"a/b", "\"a/b\""},
      {"\"\\", "\"\\\"\\\\\""},
      {"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"caf\u00e9 \U0001F600 \u2028", "\"caf\u00e9 \U0001F600 \u2028\""},
      // Structure: no whitespace, insertion order kept.
      {Json::parse(R"({"z":1,"a":[true,false,null],"m":{}})"),
       R"({"z":1,"a":[true,false,null],"m":{}})"},
      {Json::array(), "[]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compact(c.value), c.text) << c.text;
    // Spaced writing is the compact text spaced afterwards.
    EXPECT_EQ(compact(c.value, Separators::Spaced), add_spaces_to_json_encoding(c.text));
  }
  // Commas and colons inside the string value stay unspaced.
  EXPECT_EQ(compact(Json::parse(R"({"a":[1,2],"b":"x,y:z"})"), Separators::Spaced),
            R"({"a": [1, 2], "b": "x,y:z"})");
}

// The index is the byte's position within its own string (2 in "ab\xFF"). Object keys are checked
// as well as values.
TEST(JsonWrite, InvalidUtf8IsRefusedAndDepthIsUnbounded) {
  std::string out;
  auto err = write_json(out, Json{{"k", "ab\xFF"}});
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message, "invalid UTF-8 byte at index 2: 0xFF");
  err = write_json(out, Json{{"\xC3", 1}});
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message, "invalid UTF-8 byte at index 0: 0xC3");

  // The writer loops instead of recursing; build a deep value without recursion either.
  Json deep = Json::array();
  // Each array receives exactly one element and is never changed again, so the pointer to its
  // single element stays valid on the next step.
  Json* at = &deep;
  for (int i = 0; i < 100000; ++i) {
    at->push_back(Json::array());
    at = &at->back();
  }
  out.clear();
  EXPECT_FALSE(write_json(out, deep));
  // 100000 pushed arrays plus the outer one give 100001 levels.
  EXPECT_EQ(out, std::string(100001, '[') + std::string(100001, ']'));
}

// Only the contents are escaped; no surrounding quotes are added.
TEST(JsonWrite, EscapeString) {
  EXPECT_EQ(json_escape_string(""), "");
  EXPECT_EQ(json_escape_string("say \"hi\"\nnow"), "say \\\"hi\\\"\\nnow");
  EXPECT_EQ(json_escape_string("a/\u00e9\x01"), "a/\u00e9\\u0001");
  EXPECT_EQ(json_escape_string("\""), "\\\"");
}

TEST(JsonWrite, RawJsonString) {
  struct Case {
    std::string raw;
    std::string text; // empty: an error starting with `error`
    std::string error;
  };
  std::vector<Case> cases{
      {R"( { "b" : 1 , "a" : [ 1.50 , 2e0 ] } )", R"({"b":1,"a":[1.5,2.0]})", ""},
      {R"({"a":1,"b":2,"a":3})", "", "duplicate field `a`"},
      {R"("\u00e9\/")", "\"\u00e9/\"", ""},
      {"7", "7", ""},
      {"{\"a\":", "", "parse error at line 1, column 6"},
      {"nope", "", "parse error at line 1, column 2"},
      {"1 2", "", "parse error at line 1, column 3"},
      {"", "", "parse error at line 1, column 1"},
      {std::string(MAX_JSON_DEPTH + 1, '[') + std::string(MAX_JSON_DEPTH + 1, ']'), "", ""},
  };
  for (const auto& c : cases) {
    std::string out;
    auto err = write_json(out, RawJsonString{c.raw});
    // An empty expected text selects the error branch. The last case expects an error with any
    // message, so nesting one level past MAX_JSON_DEPTH is refused.
    if (c.text.empty()) {
      ASSERT_TRUE(err) << c.raw;
      EXPECT_TRUE(err->message.starts_with(c.error)) << err->message;
    } else {
      EXPECT_FALSE(err) << c.raw;
      EXPECT_EQ(out, c.text);
    }
  }
}

} // namespace
} // namespace quenlo::json

namespace quenlo::templating {
namespace {

// Every kind prefixes its text, even for an empty validation message. A jinja or liquid error
// converts implicitly and keeps its own fields, which are reachable through the matching accessor.
// The accessor for the other kind returns null.
TEST(QuenloError, DisplayTexts) {
  EXPECT_EQ(QuenloError().to_string(), "unknown quenlo error");
  EXPECT_EQ(QuenloError::template_validation("").to_string(), "Template validation error: ");
  EXPECT_EQ(QuenloError::template_validation("unknown template id: x").to_string(),
            "Template validation error: unknown template id: x");
  EXPECT_EQ(QuenloError(json::JsonError{"bad"}).to_string(), "JSON serialization error: bad");

  jinja::Error je{jinja::ErrorKind::Syntax, "unexpected end", "chat_template.jinja", 3, 7};
  QuenloError j = je;
  EXPECT_EQ(j.kind(), QuenloError::Kind::JinjaTemplate);
  EXPECT_EQ(j.to_string(), "Template parsing error: " + je.to_string());
  EXPECT_NE(j.to_string().find("line 3"), std::string::npos);
  ASSERT_TRUE(j.jinja_error());
  EXPECT_EQ(j.jinja_error()->column, 7u);

  liquid::Error le{"t", 2, 5, "unknown tag"};
  QuenloError l = le;
  EXPECT_EQ(l.kind(), QuenloError::Kind::LiquidTemplate);
  EXPECT_EQ(l.to_string(), "Template parsing error: " + le.to_string());
  EXPECT_EQ(l.liquid_error()->line, 2u);
  EXPECT_EQ(l.jinja_error(), nullptr);
}

} // namespace
} // namespace quenlo::templating
