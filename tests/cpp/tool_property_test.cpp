// Properties of the tool-call parsers over generated well-formed tool blocks in every markup: the
// result does not depend on how the output is cut into tokens, and the streamed arguments and
// parameter values are the JSON of the generated arguments.
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <utility>

#include "tool_test_util.h"
#include "json/json.h"

namespace quenlo::parsing {
namespace {

using json::Json;
using testing::Markup;

// One generated call. Rendering and checking use the arguments object unless literal is set.
struct Call {
  std::string id;
  std::string name;
  Json arguments; // an object
  // Formats 3 and 4 only: parameters written as this text instead of `arguments`, with the raw
  // arguments and the processed parameters (name and value text) they give.
  std::optional<std::string> literal;
  // The raw arguments text expected when literal is used. It is compared as text, because the
  // reference reader may refuse it.
  std::string literal_raw;
  // The expected processed parameters for a literal call, in order.
  std::vector<std::pair<std::string, std::string>> literal_params;
};

// Parameters that are not an object, or whose strings hold unpaired surrogate escapes (which JSON
// allows and which the reference reader refuses, so they are compared as text).
struct Literal {
  const char* text;
  const char* raw;
  std::vector<std::pair<std::string, std::string>> params;
};
// The table is built once on first use. Its rows with non-object parameters expect "{}" and no
// parameters. Its rows with surrogate escapes expect the text back unchanged.
const std::vector<Literal>& literals() {
  static const std::vector<Literal> list = {
      {"null", "{}", {}},
      {"[]", "{}", {}},
      {"5", "{}", {}},
      {"\"text\"", "{}", {}},
      {"{\"s\": \"\\ud83d\"}", "{\"s\": \"\\ud83d\"}", {{"s", "\"\\ud83d\""}}},
      {"{\"a\": [\"x\\udc00\", 1], \"b\": \"\\ud800\\ud800\"}",
       "{\"a\": [\"x\\udc00\", 1], \"b\": \"\\ud800\\ud800\"}",
       {{"a", "[\"x\\udc00\", 1]"}, {"b", "\"\\ud800\\ud800\""}}},
  };
  return list;
}

// All randomness comes from one engine seeded in the constructor, so a fixed seed gives the same
// calls on every run. rng() hands out that same engine, so cuttings continue its sequence.
class Generator {
public:
  explicit Generator(std::uint32_t seed) : rng_(seed) {}

  // Returns a uniform value from 0 to n - 1. Callers must pass n ≥ 1.
  std::size_t below(std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_);
  }

  std::string word() {
    static const std::string letters = "abcdefghijklmnopqrstuvwxyz_0123456789";
    // The first character comes from the first 26 entries, so a word always starts with a
    // lowercase letter. It is then extended by 0 to 5 characters drawn from the whole set, giving
    // words of 1 to 6 characters.
    std::string w(1, letters[below(26)]);
    for (std::size_t i = below(6); i > 0; --i)
      w += letters[below(letters.size())];
    return w;
  }

  // Quotes, backslashes, line feeds, tabs, non-ASCII (two to four bytes, and a Unicode blank),
  // entity characters and markup-like characters.
  std::string text() {
    // Each piece aims at something that has to be escaped or decoded: JSON escapes, markup
    // entities, brackets, a Unicode blank, and multi-byte characters.
    static const std::vector<std::string> pieces = {"a",
                                                    "b",
                                                    "Z",
                                                    " ",
                                                    "  ",
                                                    "\"",
                                                    "\\",
                                                    "\n",
                                                    "\t",
                                                    "\xc3\xa9",
                                                    "\xe2\x82\xac",
                                                    "\xf0\x9f\x98\x80",
                                                    "\xe2\x80\xa8",
                                                    "&",
                                                    "&amp;",
                                                    "&lt;",
                                                    ";",
                                                    "<",
                                                    ">",
                                                    "<b>",
                                                    "{",
                                                    "}",
                                                    "[",
                                                    ",",
                                                    ":",
                                                    "/",
                                                    "1",
                                                    "x y",
                                                    "\\n"};
    std::string s;
    // Draws 0 to 8 pieces, so the empty string is generated too.
    for (std::size_t i = below(9); i > 0; --i)
      s += pieces[below(pieces.size())];
    return s;
  }

  // Below depth 3 all eight cases are possible. From depth 3 on, only cases 0 to 5 (scalars) can
  // come up, which ends the recursion. Because calls starts at value(0), containers nest at most
  // three deep. Strings are twice as likely as any other kind, since cases 0 and 1 both produce
  // them.
  Json value(int depth) {
    switch (below(depth > 2 ? 6 : 8)) {
    case 0:
      return text();
    case 1:
      return text();
    case 2:
      // An integer from -1000 to 999.
      return static_cast<std::int64_t>(below(2000)) - 1000;
    case 3:
      return below(2) == 0 ? Json(true) : Json(false);
    case 4:
      return nullptr;
    case 5:
      // One of four fixed doubles, picked by below(4).
      return std::vector<double>{0.25, -3.5, 1e-3, 12.0}[below(4)];
    case 6: {
      Json list = Json::array();
      for (std::size_t i = below(4); i > 0; --i)
        list.push_back(value(depth + 1));
      return list;
    }
    // Case 7 builds an object. Since word() can repeat, a later assignment overwrites an earlier
    // key, and the object may end up with fewer entries than were drawn.
    default: {
      Json dict = Json::object();
      for (std::size_t i = below(4); i > 0; --i)
        dict[word()] = value(depth + 1);
      return dict;
    }
    }
  }

  // Produces 1 to 3 calls. When literals are allowed, each call has a one in four chance of taking
  // its parameters from the literals table instead.
  std::vector<Call> calls(bool allow_empty_arguments, bool allow_literals = false) {
    std::vector<Call> out;
    for (std::size_t i = 1 + below(3); i > 0; --i) {
      // The brace order follows Call's fields: id, name, an empty object, no literal, and empty
      // expectations.
      Call call{word(), word(), Json::object(), std::nullopt, {}, {}};
      if (allow_literals && below(4) == 0) {
        const Literal& literal = literals()[below(literals().size())];
        call.literal = literal.text;
        call.literal_raw = literal.raw;
        call.literal_params = literal.params;
        out.push_back(std::move(call));
        continue;
      }
      // The number of keys drawn: 0 to 3, or 1 to 4 when empty arguments are not allowed. Because
      // duplicate keys collapse, the result can still have fewer keys.
      std::size_t n = below(4) + (allow_empty_arguments ? 0 : 1);
      for (std::size_t k = 0; k < n; ++k)
        call.arguments[word()] = value(0);
      out.push_back(std::move(call));
    }
    return out;
  }

  std::mt19937& rng() { return rng_; }

private:
  std::mt19937 rng_;
};

// An indent of -1 gives compact single-line output. Positive values spread the object over
// indented lines.
std::string dump(const Json& value, int indent = -1) {
  return value.dump(indent, ' ', false, Json::error_handler_t::strict);
}

// Replaces &, < and > with entities, & included, so a generated "&amp;" becomes "&amp;amp;". Only
// the strict markup renders through this.
std::string escape_markup(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '&') {
      out += "&amp;";
    } else if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else {
      out += c;
    }
  }
  return out;
}

// Formats 3 and 4: the list of call objects, compact or indented by the list's layout.
std::string render_vrl4(const std::vector<Call>& calls, bool indented) {
  // Every call goes on its own line, four spaces in, between the list brackets.
  std::string out = "<|START_ACTION|>[\n";
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const Call& c = calls[i];
    if (i > 0) out += ",\n";
    // A literal is written exactly as its text, while generated arguments are dumped with an
    // indent of 4 only in the indented layout.
    std::string params = c.literal ? *c.literal : dump(c.arguments, indented ? 4 : -1);
    if (indented) {
      std::string shifted;
      for (char ch : params) {
        shifted += ch;
        // Adds eight blanks after each line break in the parameters so their lines sit under the
        // call. The raw-mode tests show that up to eight blanks of indentation are removed again.
        if (ch == '\n') shifted += "        ";
      }
      params = shifted;
    }
    // The id and name are inserted without escaping. word() yields only letters, digits and
    // underscores, so none is needed.
    out += "    {\"tool_call_id\": \"" + c.id + "\", \"tool_name\": \"" + c.name +
           "\", \"parameters\": " + params + "}";
  }
  return out + "\n]<|END_ACTION|>";
}

// Objects and lists become dict and list elements, with children indented two spaces per level;
// list items have no name. Strings are written raw without escaping, and other scalars are written
// as JSON.
void render_nested_value(const std::string* name, const Json& value, int depth, std::string& out) {
  out += std::string(static_cast<std::size_t>(depth) * 2, ' ') + "<xelt:value";
  if (name) out += " name=\"" + *name + "\"";
  if (value.is_object() || value.is_array()) {
    out += value.is_object() ? " type=\"dict\">\n" : " type=\"list\">\n";
    if (value.is_object()) {
      for (const auto& [key, item] : value.items())
        render_nested_value(&key, item, depth + 1, out);
    } else {
      for (const auto& item : value)
        render_nested_value(nullptr, item, depth + 1, out);
    }
    out += std::string(static_cast<std::size_t>(depth) * 2, ' ') + "</xelt:value>\n";
  } else if (value.is_string()) {
    out += " type=\"raw\">" + value.get<std::string>() + "</xelt:value>\n";
  } else {
    out += " type=\"json\">" + dump(value) + "</xelt:value>\n";
  }
}

// Nested markup hands each argument to render_nested_value. The flat and strict markups write one
// tool_param per argument, whose string flag tells a raw string from a JSON value. Only strict
// escapes the body.
std::string render_vrl5(const std::vector<Call>& calls, Markup markup) {
  std::string out = "<xelt:tool_calls>\n";
  for (const Call& c : calls) {
    out += "<xelt:tool_call id=\"" + c.id + "\" name=\"" + c.name + "\">\n";
    for (const auto& [key, value] : c.arguments.items()) {
      if (markup == Markup::Vrl5Nested) {
        render_nested_value(&key, value, 0, out);
        continue;
      }
      const bool is_string = value.is_string();
      std::string body = is_string ? value.get<std::string>() : dump(value);
      if (markup == Markup::Vrl5Strict) body = escape_markup(body);
      out += "<xelt:tool_param name=\"" + key + "\" string=\"" + (is_string ? "true" : "false") +
             "\">" + body + "</xelt:tool_param>\n";
    }
    out += "</xelt:tool_call>\n";
  }
  return out + "</xelt:tool_calls>";
}

// Every way of cutting the text that the property covers.
std::vector<std::vector<std::string>> cuttings(const std::string& text, std::mt19937& rng) {
  std::vector<std::vector<std::string>> out;
  // The whole text in a single write.
  out.push_back({text});
  std::vector<std::string> bytes;
  for (char c : text)
    bytes.emplace_back(1, c);
  // Single bytes, which split every multi-byte UTF-8 character.
  out.push_back(bytes);
  // Random cuts with pieces of at most the listed sizes.
  for (std::size_t max : {2, 4, 7, 16, 64})
    out.push_back(testing::random_cuts(text, rng, max));
  // Texts up to 400 bytes get every two-part split. Longer texts get 40 random cuttings at one or
  // two points instead.
  if (text.size() <= 400) {
    for (std::size_t cut = 1; cut < text.size(); ++cut)
      out.push_back(testing::cut_at(text, {cut}));
  } else {
    for (int i = 0; i < 40; ++i) {
      // a and b fall in 1 to size - 1, so no part at either end is empty.
      std::size_t a = 1 + rng() % (text.size() - 1);
      std::size_t b = 1 + rng() % (text.size() - 1);
      if (a > b) std::swap(a, b);
      // Equal points would leave an empty middle part, so a single cut is used.
      out.push_back(a == b ? testing::cut_at(text, {a}) : testing::cut_at(text, {a, b}));
    }
  }
  return out;
}

// Checks each call's index, id and name. In raw mode the arguments must parse back to the
// generated object and no parameters may be set. In processed mode the arguments must be empty and
// each value text must parse back to its value. Literal calls are compared as text.
void check_calls(const std::vector<AccumulatedToolCall>& got, const std::vector<Call>& calls,
                 bool processed, const std::string& text) {
  ASSERT_EQ(got.size(), calls.size()) << text;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE("call " + std::to_string(i));
    const Call& want = calls[i];
    EXPECT_EQ(got[i].index, i);
    EXPECT_EQ(got[i].id, want.id);
    EXPECT_EQ(got[i].name, want.name);
    if (want.literal) {
      if (!processed) {
        EXPECT_EQ(got[i].arguments, want.literal_raw) << text;
        continue;
      }
      std::vector<std::pair<std::string, std::string>> params;
      for (const auto& p : got[i].processed_params)
        params.emplace_back(p.name, p.value_delta);
      EXPECT_EQ(params, want.literal_params) << text;
      continue;
    }
    if (!processed) {
      EXPECT_TRUE(got[i].processed_params.empty());
      ASSERT_TRUE(Json::accept(got[i].arguments)) << got[i].arguments << "\n" << text;
      EXPECT_EQ(Json::parse(got[i].arguments), want.arguments) << text;
      continue;
    }
    EXPECT_TRUE(got[i].arguments.empty());
    ASSERT_EQ(got[i].processed_params.size(), want.arguments.size()) << text;
    // Parameters are matched in the order items() gives, which is the same order the renderers
    // wrote them.
    std::size_t k = 0;
    for (const auto& [key, value] : want.arguments.items()) {
      const FilterToolParameter& param = got[i].processed_params[k++];
      EXPECT_EQ(param.name, key);
      ASSERT_TRUE(Json::accept(param.value_delta)) << param.value_delta << "\n" << text;
      EXPECT_EQ(Json::parse(param.value_delta), value) << text;
    }
  }
}

TEST(ToolProperty, AnyCuttingGivesTheCallsOfTheGeneratedArguments) {
  Generator gen(424242);
  const std::vector<Markup> markups = {Markup::Vrl4, Markup::Vrl5Nested, Markup::Vrl5Flat,
                                       Markup::Vrl5Strict};
  int checked = 0;
  for (int round = 0; round < 60; ++round) {
    for (Markup markup : markups) {
      // Formats 3 and 4 also get parameters that are empty, not an object, or hold unpaired
      // surrogate escapes.
      const std::vector<Call> calls = gen.calls(true, markup == Markup::Vrl4);
      const std::string text =
          markup == Markup::Vrl4 ? render_vrl4(calls, round % 2 == 1) : render_vrl5(calls, markup);
      for (bool processed : {false, true}) {
        SCOPED_TRACE(text);
        SCOPED_TRACE(processed ? "processed" : "raw");
        const FilterOptions options = testing::tool_options(markup, processed);
        // Feeding the text character by character gives the reference result. It is checked
        // against the generated calls first, and every other cutting must then equal it exactly.
        const std::vector<AccumulatedToolCall> reference =
            testing::tool_calls(options, testing::characters(text));
        check_calls(reference, calls, processed, text);
        for (const auto& tokens : cuttings(text, gen.rng())) {
          ASSERT_EQ(testing::tool_calls(options, tokens), reference)
              << "cut into " << tokens.size() << " tokens";
          ++checked;
        }
        // Stops at the first failing round so a single fault does not bury the log in repeats.
        if (::testing::Test::HasFailure()) return;
      }
    }
  }
  // Makes sure the comparison loop actually ran.
  EXPECT_GT(checked, 0);
}

// Text before, between and after the blocks does not disturb the calls or their numbering.
TEST(ToolProperty, CallsOfSeveralBlocksAreNumberedInOrder) {
  Generator gen(5);
  // The strict markup is not included in this test.
  for (Markup markup : {Markup::Vrl4, Markup::Vrl5Nested, Markup::Vrl5Flat}) {
    // Empty arguments are not allowed here, so every generated call gets at least one key.
    const std::vector<Call> first = gen.calls(false);
    const std::vector<Call> second = gen.calls(false);
    const auto render = [&](const std::vector<Call>& calls) {
      return markup == Markup::Vrl4 ? render_vrl4(calls, false) : render_vrl5(calls, markup);
    };
    const std::string text = "<|START_THINKING|>plan<|END_THINKING|>" + render(first) +
                             "<|START_RESPONSE|>between<|END_RESPONSE|>" + render(second);
    // Both blocks are checked as one list, so the indices of the second block must continue after
    // the first.
    std::vector<Call> all = first;
    all.insert(all.end(), second.begin(), second.end());
    for (bool processed : {false, true}) {
      const FilterOptions options = testing::tool_options(markup, processed);
      std::mt19937 rng(11);
      FilterImpl filter = new_filter(options);
      // Short random cuts of at most 5 bytes, fed through process_full.
      FilterAggregatedResult result = filter.process_full(testing::random_cuts(text, rng, 5));
      check_calls(result.tool_calls, all, processed, text);
      // Only the response text reaches content. The thinking text and the tool blocks stay out of
      // it.
      EXPECT_EQ(result.content, "between");
      EXPECT_EQ(result.reasoning, "plan");
    }
  }
}

} // namespace
} // namespace quenlo::parsing
