// The JSON text parser (depth limit, repeated keys, integer range, syntax and UTF-8 errors) and
// the path and message forms of the record reader.
#include <gtest/gtest.h>

#include <string>

#include "json/parse.h"
#include "json/reader.h"

namespace quenlo::json {
namespace {

// For example, a depth of 3 gives "[[[]]]".
std::string nested_arrays(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

std::string repeat(std::string_view piece, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i)
    out += piece;
  return out;
}

// An empty `error` means the text must parse to the same value that `Json::parse` gives.
TEST(JsonParse, RefusesWhatWouldBeLostOrUnsafe) {
  struct Case {
    std::string text;
    std::string error; // ReadError::to_string(); "" when the text parses
  };
  // 18446744073709551615 is the largest unsigned 64-bit value and -9223372036854775808 the
  // smallest signed one, so both parse; one step past either is refused. -1e400 overflows a
  // double. Paths name object keys plainly and array items as `[i]`.
  const Case cases[] = {
      {R"({"a": [1, {"b": 2, "c": [3]}]})", ""},
      {R"({"a": 1, "a": 2})", "duplicate field `a`"},
      {R"({"m": [{"role": "user"}, {"role": "user", "role": "tool"}]})",
       "m[1]: duplicate field `role`"},
      // Equal keys in different objects are not repeats.
      {R"([{"a": 1}, {"a": 2}])", ""},
      {"18446744073709551615", ""},
      {"-9223372036854775808", ""},
      {R"({"n": [0, 18446744073709551616]})", "n[1]: JSON number out of range"},
      {R"({"n": -9223372036854775809})", "n: JSON number out of range"},
      {R"({"f": [1.5, -1e400]})", "f[1]: JSON number out of range"},
      {nested_arrays(MAX_JSON_DEPTH), ""},
      // The object is one level, so its 128 arrays are one too many; the path leads to the
      // array that would be the 129th level.
      {"{\"a\": " + nested_arrays(MAX_JSON_DEPTH) + "}",
       "a" + repeat("[0]", MAX_JSON_DEPTH - 1) + ": JSON nested deeper than 128 levels"},
  };
  for (const Case& c : cases) {
    auto result = parse_json(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(std::holds_alternative<Json>(result))
          << c.text << ": " << std::get<ReadError>(result).to_string();
      EXPECT_EQ(std::get<Json>(result), Json::parse(c.text)) << c.text;
    } else {
      // Only the first 80 characters are printed, so the 128-level case does not flood the log.
      ASSERT_TRUE(std::holds_alternative<ReadError>(result)) << c.text.substr(0, 80);
      EXPECT_EQ(std::get<ReadError>(result).to_string(), c.error) << c.text.substr(0, 80);
    }
  }
}

// Keys are written k99 down to k0. The first key being k99 shows that insertion order is kept, not
// sorted order.
TEST(JsonParse, KeepsKeyOrderAndFindsRepeatsInLargeObjects) {
  std::string text = "{";
  for (int i = 0; i < 100; ++i)
    text += "\"k" + std::to_string(99 - i) + "\": " + std::to_string(i) + ",";
  // The last character is the trailing comma left by the loop; it becomes the closing brace.
  text.back() = '}';
  auto result = parse_json(text);
  ASSERT_TRUE(std::holds_alternative<Json>(result));
  const Json& value = std::get<Json>(result);
  EXPECT_EQ(value.begin().key(), "k99");
  EXPECT_EQ(value.size(), 100u);
  EXPECT_EQ(value.dump(), Json::parse(text).dump());

  // The brace goes back to a comma and a second `k50` is appended. The repeat sits at the top
  // level, so the message has no path.
  text.back() = ',';
  text += "\"k50\": 0}";
  result = parse_json(text);
  ASSERT_TRUE(std::holds_alternative<ReadError>(result));
  EXPECT_EQ(std::get<ReadError>(result).to_string(), "duplicate field `k50`");
}

// Lines and columns count from 1. Syntax errors carry no path. The message must not echo the
// offending 0xFF byte or the JSON library's exception prefix.
TEST(JsonParse, SyntaxErrorsNameTheirPlaceAndNeverQuoteInvalidBytes) {
  struct Case {
    std::string text;
    std::string start; // the message begins with this
  };
  const Case cases[] = {
      {"", "parse error at line 1, column 1: syntax error while parsing value - unexpected end "
           "of input"},
      {"{\"a\": 1} x", "parse error at line 1, column 10: syntax error while parsing value - "
                       "invalid literal"},
      {"{\n\"a\": \"\xff\"}", "parse error at line 2, column 7: syntax error while parsing value "
                              "- invalid string: ill-formed UTF-8 byte"},
      {"[\"\xe2\x82\"]", "parse error at line 1, column 5: syntax error while parsing value - "
                         "invalid string: ill-formed UTF-8 byte"},
      {"{\"a\" 1}", "parse error at line 1, column 6: syntax error while parsing object "
                    "separator - unexpected number literal"},
  };
  for (const Case& c : cases) {
    auto result = parse_json(c.text);
    ASSERT_TRUE(std::holds_alternative<ReadError>(result)) << c.text;
    const ReadError& error = std::get<ReadError>(result);
    EXPECT_EQ(error.path, "");
    EXPECT_EQ(error.message.substr(0, c.start.size()), c.start) << error.message;
    EXPECT_EQ(error.message.find('\xff'), std::string::npos);
    EXPECT_EQ(error.message.find("json.exception"), std::string::npos);
  }
}

// 200000 openers with no closers: the parser must stop at the depth limit rather than exhaust the
// stack.
TEST(JsonParse, DeepNestingIsAnErrorNotACrash) {
  for (std::string open : {"[", "{\"a\":"}) {
    std::string text;
    for (int i = 0; i < 200000; ++i)
      text += open;
    auto result = parse_json(text);
    ASSERT_TRUE(std::holds_alternative<ReadError>(result));
    EXPECT_NE(std::get<ReadError>(result).message.find("nested deeper than 128"),
              std::string::npos);
  }
}

// Key segments are joined by dots and indexes are written in brackets, with no dot before a
// leading index. Unknown segments print as `?` before known ones, but a path made only of Unknown
// segments prints as empty.
TEST(JsonReader, PathsAndMessages) {
  using K = PathSegment::Kind;
  struct Case {
    std::vector<PathSegment> path;
    std::string text;
  };
  const Case paths[] = {
      {{}, ""},
      {{{K::Key, 0, "messages"}, {K::Index, 1, {}}, {K::Key, 0, "role"}}, "messages[1].role"},
      {{{K::Index, 0, {}}, {K::Key, 0, "content"}, {K::Index, 2, {}}, {K::Key, 0, "type"}},
       "[0].content[2].type"},
      {{{K::Unknown, 0, {}}, {K::Unknown, 0, {}}}, ""},
      {{{K::Unknown, 0, {}}, {K::Key, 0, "a"}, {K::Index, 3, {}}}, "?.a[3]"},
  };
  for (const Case& c : paths)
    EXPECT_EQ(format_path(c.path), c.text);

  // With an empty path the message stands alone; otherwise the path and a colon come first.
  EXPECT_EQ((ReadError{"", "m"}).to_string(), "m");
  EXPECT_EQ((ReadError{"a[0]", "m"}).to_string(), "a[0]: m");

  struct Described {
    Json value;
    std::string text;
  };
  // Floats always show a fraction, so 2.0 is not described as an integer. Strings are quoted with
  // JSON escapes.
  const Described described[] = {
      {Json(), "null"},
      {Json(true), "boolean `true`"},
      {Json(5), "integer `5`"},
      {Json(-5), "integer `-5`"},
      {Json(1.5), "floating point `1.5`"},
      {Json(2.0), "floating point `2.0`"},
      {Json("a\"b"), "string \"a\\\"b\""},
      {Json::array(), "sequence"},
      {Json::object(), "map"},
  };
  for (const Described& d : described)
    EXPECT_EQ(describe_value(d.value), d.text);

  // One expected name is written alone; two or more are written as "one of" a comma-separated
  // list.
  const std::string_view one[] = {"a"};
  const std::string_view two[] = {"a", "b"};
  EXPECT_EQ(unknown_field_message("x", one), "unknown field `x`, expected `a`");
  EXPECT_EQ(unknown_field_message("x", two), "unknown field `x`, expected one of `a`, `b`");
}

} // namespace
} // namespace quenlo::json
