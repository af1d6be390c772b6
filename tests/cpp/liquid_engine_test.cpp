// Tables of our own cases for the Liquid engine: the shapes chat templates use, printing of every
// value kind, error places and messages, and the resource limits.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "liquid/liquid.h"
#include "json/json.h"

namespace {

using quenlo::json::Json;
namespace liquid = quenlo::liquid;

// One rendering case: the template source, its variables as JSON text and the exact output
// expected; name only labels failure messages.
struct RenderCase {
  const char* name;
  const char* source;
  // Parsed with Json::parse before each render; cases that need no variables pass "{}".
  const char* vars; // JSON object
  const char* expected;
};

// Shared variables for the chat-shaped cases: three messages whose roles are capitalized, so the
// replace chain in the first case only matches after downcase turns 'User' into 'user'.
const char* CHAT = R"({"messages": [
  {"role": "System", "content": "be brief"},
  {"role": "User", "content": "hi"},
  {"role": "Chatbot", "content": "hello"}]})";

TEST(LiquidEngine, Renders) {
  // A few cases pin down Liquid rules by their numbers: -7 divided_by 2 floors to -4 and -7 modulo
  // 3 gives 2, and increment ignores an assign of the same name, so "0110" reads as 0, 1 and then
  // the assigned 10.
  const std::vector<RenderCase> cases = {
      // Chat-template shapes.
      {"roles through a replace chain",
       "{% for m in messages %}<{{ m.role | downcase | replace: 'user', 'U' | replace: 'chatbot', "
       "'C' | replace: 'system', 'S' }}>{{ m.content }}{% endfor %}",
       CHAT, "<S>be brief<U>hi<C>hello"},
      {"first and last markers",
       "{% for m in messages %}{% if forloop.first %}[{% endif %}{{ m.content }}{% if forloop.last "
       "%}]{% else %},{% endif %}{% endfor %}",
       CHAT, "[be brief,hi,hello]"},
      {"size of the message list", "{{ messages | size }} {{ messages.size }}", CHAT, "3 3"},
      {"trimming around newlines in a loop",
       "{%- for m in messages -%}\n  {{- m.content -}}\n{%- endfor -%}\n", CHAT, "be briefhihello"},
      {"blank block inside a loop writes nothing",
       "{% for m in messages %}{{ m.content }}{% unless forloop.last %}\n{% endunless %}{% endfor "
       "%}",
       CHAT, "be briefhihello"},
      {"non-blank block keeps its whitespace",
       "{% for m in messages %}{{ m.content }}{% unless forloop.last %}\n{{ '' }}{% endunless %}{% "
       "endfor %}",
       CHAT, "be brief\nhi\nhello"},
      {"capture and assign inside a loop reach the top scope",
       "{% for m in messages %}{% capture last %}{{ m.role }}{% endcapture %}{% assign n = "
       "forloop.index %}{% endfor %}{{ last }} {{ n }} [{{ m }}]",
       CHAT, "Chatbot 3 []"},
      {"loop variable shadows an assign only inside the loop",
       "{% assign m = 'outer' %}{% for m in messages limit: 1 %}{{ m.role }}{% endfor %} {{ m }}",
       CHAT, "System outer"},
      {"trimming stops at non-ASCII space", "a\u00a0 {%- if true -%} \u00a0b{% endif %}", "{}",
       "a\u00a0\u00a0b"},
      {"a capture keeps its whitespace", "{% capture nl %}\n{% endcapture %}a{{ nl }}b", "{}",
       "a\nb"},
      {"a blank ifchanged writes no whitespace", "a{% ifchanged %}\n{% endifchanged %}b", "{}",
       "ab"},
      {"an empty ifchanged is blank",
       "{% if true %}\n{% ifchanged %}{% endifchanged %}\n{% endif %}!", "{}", "!"},
      // Printing of every value kind.
      {"nil, booleans and numbers", "[{{ nil }}|{{ true }}|{{ false }}|{{ -7 }}|{{ 2.5 }}]", "{}",
       "[|true|false|-7|2.5]"},
      {"floats from the input", "{{ a }} {{ b }} {{ c }} {{ d }} {{ e }}",
       R"({"a": 3.0, "b": 1e20, "c": 0.0001, "d": 1e-5, "e": -0.5})",
       "3.0 1.0e+20 0.0001 1.0e-05 -0.5"},
      {"float at the exponent boundary", "{{ a }} {{ b }}", R"({"a": 1e15, "b": 1e16})",
       "1.0e+15 1.0e+16"},
      {"arrays print flattened", "{{ a }}", R"({"a": [1, [2, [null, "x"]], true]})", "12xtrue"},
      {"hashes print in their inspect form", "{{ h }}", R"({"h": {"a": 1, "b": [null, "s"]}})",
       R"({"a"=>1, "b"=>[nil, "s"]})"},
      {"ranges", "{{ (1..3) }} {{ (3..1) | size }}", "{}", "1..3 0"},
      {"string literals have no escapes", R"({{ 'a\nb' }}|{{ "it's" }})", "{}", R"(a\nb|it's)"},
      {"large integers", "{{ a | plus: 1 }}", R"({"a": 9007199254740993})", "9007199254740994"},
      // Operators.
      {"and/or group to the right", "{% if true or false and false %}y{% else %}n{% endif %}", "{}",
       "y"},
      {"false and true or true", "{% if false and true or true %}y{% else %}n{% endif %}", "{}",
       "n"},
      {"contains on strings, arrays and hashes",
       "{% if s contains 'ell' %}1{% endif %}{% if a contains 2 %}2{% endif %}{% if h contains "
       "'k' %}3{% endif %}{% if s contains nil %}4{% endif %}",
       R"({"s": "hello", "a": [1, 2], "h": {"k": 0}})", "123"},
      {"truthiness of zero and empty values",
       "{% if 0 %}a{% endif %}{% if '' %}b{% endif %}{% if e %}c{% endif %}{% if nil %}d{% endif "
       "%}",
       R"({"e": []})", "abc"},
      {"empty and blank",
       "{% if e == empty %}1{% endif %}{% if ' ' == blank %}2{% endif %}{% if "
       "' ' == empty %}3{% endif %}",
       R"({"e": {}})", "12"},
      {"integer and float arithmetic",
       "{{ 7 | divided_by: 2 }} {{ 7.0 | divided_by: 2 }} {{ -7 | divided_by: 2 }} {{ -7 | "
       "modulo: 3 }} {{ 2.5 | round }} {{ -2.5 | round }}",
       "{}", "3 3.5 -4 2 3 -3"},
      {"unknown filters are ignored", "{{ 'x' | no_such_filter: 1 | upcase }}", "{}", "X"},
      {"undefined variables are nil", "[{{ a.b.c }}{{ a[0] }}]", "{}", "[]"},
      {"counters live apart from assigns",
       "{% assign c = 10 %}{% increment c %}{% increment c %}{{ c }}", "{}", "0110"},
      {"slice and size count characters", "{{ s | size }} {{ s | slice: 1, 2 }} {{ s.first }}",
       R"({"s": "héllo"})", "5 él "},
      {"cycle and tablerow",
       "{% for i in (1..3) %}{% cycle 'a', 'b' %}{% endfor %}|{% tablerow i in (1..2) %}{{ i }}{% "
       "endtablerow %}",
       "{}", "aba|<tr class=\"row1\">\n<td class=\"col1\">1</td><td class=\"col2\">2</td></tr>\n"},
      {"liquid tag", "{% liquid\nfor i in (1..3)\n  echo i | times: 2\nendfor %}", "{}", "246"},
  };
  // Each case gets its own freshly parsed variables, so one case's data cannot show up in
  // another's output.
  for (const auto& c : cases) {
    // render takes a template name, the source and the variables, and returns a result that is
    // true on success, with value() holding the output and error() the failure.
    auto r = liquid::render("t", c.source, Json::parse(c.vars));
    // ASSERT_TRUE ends the whole test at the first case that fails to render, so later cases in
    // the table are not run; the error text is printed after the case name.
    ASSERT_TRUE(r) << c.name << ": " << r.error().to_string();
    // EXPECT_EQ keeps going after a mismatch, so one run reports every case whose output differs.
    EXPECT_EQ(r.value(), c.expected) << c.name;
  }
}

// Outputs of the reference engine (Shopify Liquid 5.4) for the places where standard Liquid is
// easy to get wrong: decimal arithmetic, printing of numbers and loop objects, strings that are
// not lists, comparisons without an order, and filters given a single value.
TEST(LiquidEngine, MatchesTheReference) {
  // Shared by every case below. big is 2^64 - 1, above the signed 64-bit range; g is 2^53 + 1
  // written as a float, which a double cannot hold, so it prints as 9.007199254740992e+15; f lets
  // the input float be compared with the literal 1e15.
  const char* vars = R"({"a": [1, 2], "h": {"k": 1}, "big": 18446744073709551615, "f": 1e15,
                         "g": 9007199254740993.0})";
  struct Case {
    const char* name;
    const char* source;
    const char* expected;
  };
  // Expected strings are compared whole, so leading spaces count: the float case starts with a
  // space because the literal 1e15 is expected to print nothing, while f, the same value from
  // JSON, prints 1.0e+15.
  const std::vector<Case> cases = {
      {"full Unicode case mapping without a final-sigma rule",
       "{{ 'straße' | upcase }} {{ 'ﬁx' | upcase }} {{ 'ΣΑΣ ΟΔΟΣ' | downcase }} {{ 'İ' | downcase "
       "| "
       "size }} {{ 'ǆemal' | capitalize }} {{ 'ÉLAN' | capitalize }}",
       "STRASSE FIX σασ οδοσ 2 ǅemal Élan"},
      {"round half away from zero on the decimal value",
       "{{ 1.005 | round: 2 }} {{ 2.675 | round: 2 }} {{ 2.5 | round }} {{ -2.5 | round }} {{ 15 | "
       "round: -1 }} {{ 1234.5 | round: -2 }} {{ 1.25 | round: 1.5 }} {{ 3 | round: 2 }}",
       "1.01 2.68 3 -3 20 1200 1.3 3"},
      {"float arithmetic in decimals",
       "{{ 0.3 | divided_by: 0.1 }} {{ 0.3 | modulo: 0.1 }} {{ 10 | divided_by: 3.0 }} {{ 0.1 | "
       "plus: 0.2 }} {{ 10.1 | minus: 2.2 }} {{ 0.1 | times: 3 }} {{ -7.5 | modulo: 2 }}",
       "3.0 0.0 3.3333333333333335 0.3 7.9 0.3 0.5"},
      {"a float divided by zero",
       "{{ 1.0 | divided_by: 0 }} {{ -1 | divided_by: 0.0 }} {{ 0.0 | divided_by: 0 }} {{ 10.0 | "
       "divided_by: nil }}",
       "Infinity -Infinity NaN Infinity"},
      {"url_encode as form encoding", "{{ 'a b~*é' | url_encode }}", "a+b~%2A%C3%A9"},
      {"strings are not lists",
       "[{{ 'abc' | first }}][{{ 'abc' | last }}][{{ (3..1) | first }}][{{ (3..1) | last }}][{{ "
       "(1..5) | slice: 1, 2 }}][{{ 5 | first }}][{% for c in 'abc' offset: 1 limit: 0 %}<{{ c "
       "}}>{% endfor %}]",
       "[][][3][1][..][][<abc>]"},
      {"incomparable values compare false",
       "{% if 'a' < nil %}1{% endif %}{% if a > 1 %}2{% endif %}{% if a <= a %}3{% endif %}{% if "
       "true >= true %}4{% endif %}{% if h < 2 %}5{% endif %}x",
       "x"},
      {"where and map on single values",
       "{{ 5 | where: 1 }}|{{ 2.5 | where: 'a' }}|{{ 'abc' | map: 'b' }}|{{ 2.5 | map: 'x' | size "
       "}}|{{ 'abc' | where: 'b' }}|{{ h | map: 'k' }}",
       "5||b|1|abc|1"},
      {"integers beyond 64 bits print exactly",
       "{{ 99999999999999999999 }} {{ -000123456789012345678901 }} {{ big }} {% if "
       "99999999999999999999 > 1 %}y{% endif %}",
       "99999999999999999999 -123456789012345678901 18446744073709551615 y"},
      {"floats print as the reference prints them",
       "{{ 1e15 }} {{ f }} {{ g }} {{ 123456789012345.0 }} {{ 1234567890123456.8 }} {{ 0.0001 }} "
       "{{ 0.00001 }}",
       " 1.0e+15 9.007199254740992e+15 123456789012345.0 1234567890123456.8 0.0001 1.0e-05"},
      {"size of numbers", "{{ 5 | size }} {{ 2.5 | size }} {{ true | size }}", "8 0 0"},
      {"loop objects print their class names",
       "{% for i in (1..2) %}{{ forloop }}{% endfor %}|{% tablerow i in (1..1) %}{{ tablerowloop "
       "}}{% endtablerow %}",
       "Liquid::ForloopDropLiquid::ForloopDrop|<tr class=\"row1\">\n<td "
       "class=\"col1\">Liquid::TablerowloopDrop</td></tr>\n"},
      {"numbers read from strings",
       "{{ '2.675x' | plus: 1 }} {{ '1_000' | plus: 0 }} {{ ' 2.5 ' | plus: 0 }} {{ '+3' | plus: 0 "
       "}} {{ '3.' | plus: 0 }} {{ '-3.0' | plus: 0 }} {{ '1e3' | plus: 0 }}",
       "3 1000 2.5 3 3 -3.0 1"},
      {"list filters wrap single values",
       "{{ 2.5 | sort | append: '' }} {{ 'x' | uniq | append: '' }} {{ nil | sort | size }} {{ "
       "empty | compact | append: '' }}",
       "[2.5] [\"x\"] 0 [\"\"]"},
  };
  for (const auto& c : cases) {
    // Unlike Renders, every case shares one variables text, which is parsed again on each pass.
    auto r = liquid::render("t", c.source, Json::parse(vars));
    ASSERT_TRUE(r) << c.name << ": " << r.error().to_string();
    EXPECT_EQ(r.value(), c.expected) << c.name;
  }
}

// One failing template: where the error is expected to be reported and a piece of its message.
struct ErrorCase {
  const char* name;
  const char* source;
  const char* vars;
  // One-based, and the column counts characters rather than bytes: in "é {% if" the tag opens at
  // column 3 even though é takes two bytes in UTF-8.
  std::size_t line, column;
  const char* message; // a part of the message
};

TEST(LiquidEngine, ErrorsHavePlaces) {
  // Columns point at the offending token: in "{{ a | }}" column 7 is the space after the pipe
  // where a filter name was expected, and in "{{ 1 | divided_by: 0 }}" column 8 is the start of
  // divided_by, so runtime errors give the filter's place rather than the output tag's.
  const std::vector<ErrorCase> cases = {
      {"unknown tag", "ok\n  {% frobnicate %}", "{}", 2, 3, "unknown tag 'frobnicate'"},
      {"unclosed block", "{% for x in y %}\n{% if x %}", "{}", 2, 1, "'if' was never closed"},
      {"unclosed output", "a {{ b", "{}", 1, 3, "never closed"},
      {"unclosed tag", "é {% if", "{}", 1, 3, "never closed"},
      {"stray end tag", "{% endif %}", "{}", 1, 1, "unknown tag 'endif'"},
      {"bad expression", "{{ a | }}", "{}", 1, 7, "filter name"},
      {"operator that Liquid lacks", "{% assign x = 1 + 2 %}", "{}", 1, 17, "unexpected"},
      {"include has no file system", "{% include 'x' %}", "{}", 1, 1, "no file system"},
      {"render has no file system", "\n{% render 'x' %}", "{}", 2, 1, "no file system"},
      {"string compared with a number", "{% if true %}\n{% if '2' > 1 %}{% endif %}{% endif %}",
       "{}", 2, 1, "cannot compare"},
      {"division by zero names the filter", "x\n{{ 1 | divided_by: 0 }}", "{}", 2, 8,
       "divided_by: divided by 0"},
      {"arithmetic beyond 64 bits", "{{ big | plus: 1 }}", R"({"big": 18446744073709551615})", 1,
       10, "beyond 64 bits"},
      {"a literal beyond 64 bits in arithmetic", "{{ 2 | times: 99999999999999999999 }}", "{}", 1,
       8, "beyond 64 bits"},
      {"remainder of a float by zero", "{{ 1.5 | modulo: 0.0 }}", "{}", 1, 10, "divided by 0"},
      {"a property an integer cannot take", "{{ a | map: 'x' }}", R"({"a": [1]})", 1, 8,
       "cannot select the property 'x'"},
      {"integer overflow", "{{ 9223372036854775807 | plus: 1 }}", "{}", 1, 26, "overflow"},
  };
  for (const auto& c : cases) {
    // A name other than "t" is used here so the check below shows that the name passed to render
    // is the one carried in the error.
    auto r = liquid::render("chat.liquid", c.source, Json::parse(c.vars));
    // If a case renders, its output is shown instead and the test stops there.
    ASSERT_FALSE(r) << c.name << " rendered " << r.value();
    const auto& e = r.error();
    EXPECT_EQ(e.template_name, "chat.liquid") << c.name;
    EXPECT_EQ(e.line, c.line) << c.name << ": " << e.to_string();
    EXPECT_EQ(e.column, c.column) << c.name << ": " << e.to_string();
    // Substring match, so a case only needs a distinctive part of the message and can ignore the
    // rest of the wording.
    EXPECT_NE(e.message.find(c.message), std::string::npos) << c.name << ": " << e.to_string();
  }
}

// Each case breaks one of the small limits below; only the message is checked, not the place.
TEST(LiquidEngine, LimitsBecomeErrors) {
  // Limits far below the defaults so the cases fail fast; render takes them as an optional fourth
  // argument, and calls without it use the defaults.
  liquid::Limits small;
  small.max_depth = 20;
  small.max_output_bytes = 10000;
  small.max_loop_iterations = 1000;
  small.max_filter_work = 1'000'000;
  // Thirty nested if blocks, ten past max_depth; the last check of this test expects the same text
  // to render under the default limits.
  std::string deep;
  for (int i = 0; i < 30; ++i)
    deep += "{% if true %}";
  for (int i = 0; i < 30; ++i)
    deep += "{% endif %}";
  // Thirty nested brackets around one string literal, testing depth inside a single expression
  // rather than across blocks.
  std::string deep_expr = "{{ " + std::string(30, '[') + "'a'" + std::string(30, ']') + " }}";
  struct Case {
    const char* name;
    std::string source;
    const char* message;
  };
  // Worked sizes: the output case writes 700 × 16 = 11,200 bytes against max_output_bytes of
  // 10,000; the nested loops make 100 + 100 × 100 = 10,100 iterations against 1,000; doubling 'ab'
  // forty times would need 2 × 2^40 bytes. The two huge ranges are rejected for size although
  // their bound fits in a signed 64-bit integer.
  const std::vector<Case> cases = {
      {"nested blocks", deep, "nested too deeply"},
      {"nested brackets", deep_expr, "nested too deeply"},
      {"output size", "{% for i in (1..700) %}0123456789abcdef{% endfor %}", "output exceeds"},
      {"loop iterations", "{% for i in (1..100) %}{% for j in (1..100) %}{% endfor %}{% endfor %}",
       "iterations"},
      {"huge range joined", "{{ (1..9000000000000000000) | join: ',' }}", "too large"},
      {"huge range reversed", "{{ (1..9000000000000000000) | reverse }}", "too large"},
      {"doubling a string",
       "{% assign s = 'ab' %}{% for i in (1..40) %}{% assign s = s | append: s %}{% endfor %}",
       "exceeds the limit"},
      {"range wider than 64 bits",
       "{% for i in (-9223372036854775807..9223372036854775807) %}{% endfor %}", "iterations"},
      {"doubling a list",
       "{% assign a = 'a,b' | split: ',' %}{% for i in (1..40) %}{% assign a = a | concat: a %}{% "
       "endfor %}",
       "too large"},
      // Found by fuzzing: each split/join round multiplies the size by the separator's length.
      {"split and join amplification",
       "{% assign sep = '" + std::string(100, '-') + "' %}{{ '" + std::string(100, 'a') +
           "' | split: nil | join: sep | split: nil | join: sep | split: nil | join: sep }}",
       "too large"},
      {"filter work in a loop",
       "{% assign s = '" + std::string(5000, 'x') +
           "' %}{% for i in (1..900) %}{% assign t = s | upcase %}{% endfor %}",
       "filters exceed"},
  };
  for (const auto& c : cases) {
    // The variables are an empty object, so every value comes from the template itself.
    auto r = liquid::render("t", c.source, Json::object(), small);
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().message.find(c.message), std::string::npos)
        << c.name << ": " << r.error().to_string();
  }
  // Input nested deeper than the engine recurses is an error, not a stack overflow.
  // Built twice rather than copied: copying JSON recurses on its depth.
  auto deep_data = [] {
    // Wraps the previous array 1500 times, moving each level in so that no step copies the growing
    // tree.
    Json d = Json::array();
    for (int i = 0; i < 1500; ++i) {
      Json outer = Json::array();
      outer.push_back(std::move(d));
      d = std::move(outer);
    }
    return d;
  };
  // a and b hold equal but separate trees, so the comparison has to walk both of them.
  Json vars = Json::object();
  vars["a"] = deep_data();
  vars["b"] = deep_data();
  // Printing, equality and join each recurse on the data; under the default limits every one is
  // expected to stop with the depth error.
  for (const char* source : {"{{ a }}", "{% if a == b %}{% endif %}", "{{ a | join }}"}) {
    auto r = liquid::render("t", source, vars);
    ASSERT_FALSE(r) << source;
    EXPECT_NE(r.error().message.find("nested too deeply"), std::string::npos) << source;
  }
  // The widest range holds 2^64 - 1 integers, more than a signed 64-bit count can show; the
  // expected output is the largest signed 64-bit value, and with Json() as variables the call
  // still succeeds.
  EXPECT_EQ(liquid::render("t", "{{ (-9223372036854775807..9223372036854775807) | size }}", Json())
                .value(),
            "9223372036854775807");
  // The same templates pass under the default limits when they are reasonable.
  EXPECT_TRUE(liquid::render("t", deep, Json::object()));
  // cases[2] is the output-size case: its 11,200 bytes fail under the 10,000-byte limit but pass
  // under the defaults, so its failure above comes from the small limit alone.
  EXPECT_TRUE(liquid::render("t", cases[2].source, Json::object()));
}

// Hostile templates end with output or an error, quickly and in bounded memory, under small
// limits: amplification through filters, loops and counters, numbers at the edges of 64 bits,
// and dates at the ends of time. Nothing crashes, overflows or runs away.
TEST(LiquidEngine, HostileTemplatesEnd) {
  // A roomier budget than in LimitsBecomeErrors: output may reach 100,000 bytes and loops 10,000
  // iterations, so only the amplification each case aims at trips a limit.
  liquid::Limits small;
  small.max_depth = 20;
  small.max_output_bytes = 100'000;
  small.max_loop_iterations = 10'000;
  small.max_filter_work = 1'000'000;
  // 50,000 characters, half the output limit, so printing it once would still fit; the failures
  // come from what the filters build from it.
  const std::string long_text(50'000, 'x');
  struct Case {
    std::string name, source;
    const char* output;  // expected text, or nullptr when an error is expected
    const char* message; // part of the error message
  };
  // Forty variables each keep a list split from a 1024-character string, held at once by their
  // distinct names.
  std::string many_lists = "{% assign s = '" + std::string(1024, 'x') + "' %}";
  std::string many_joins = "{% assign sep = '" + std::string(1000, '-') + "' %}";
  for (int i = 0; i < 40; ++i) {
    many_lists += "{% assign a" + std::to_string(i) + " = s | split: '' %}";
    // Each join is the digits of 1 to 90 (171 characters) plus 89 separators of 1000 dashes,
    // 89,171 characters: under the output limit alone, but about 3.5 million across all forty.
    many_joins += "{% assign j" + std::to_string(i) + " = (1..90) | join: sep %}";
  }
  // Cases with an output show that edge values succeed rather than merely avoid a crash; they
  // carry an empty message, which is never looked at.
  const std::vector<Case> cases = {
      {"many lists held at once", many_lists, nullptr, "filters exceed"},
      {"many long strings held at once", many_joins, nullptr, "filters exceed"},
      {"nested loops multiply",
       "{% for a in (1..1000) %}{% for b in (1..1000) %}{% endfor %}{% endfor %}", nullptr,
       "iterations"},
      {"a cycle per iteration", "{% for i in (1..1000000) %}{% cycle 'a', 'b' %}{% endfor %}",
       nullptr, "iterations"},
      {"a growing capture",
       "{% capture c %}x{% endcapture %}{% for i in (1..30) %}{% capture c %}{{ c }}{{ c }}{% "
       "endcapture %}{% endfor %}",
       nullptr, "exceeds the limit"},
      {"characters of a long text sorted",
       "{{ '" + long_text + "' | split: '' | sort | uniq | join }}", nullptr, "too large"},
      {"replace with an empty pattern", "{{ '" + long_text + "' | replace: '', 'yy' }}", nullptr,
       "exceeds the limit"},
      {"a long integer literal", "{{ " + std::string(20'000, '9') + " | size }}", "8305", ""},
      {"arithmetic on a long literal", "{{ " + std::string(20'000, '9') + " | plus: 1 }}", nullptr,
       "beyond 64 bits"},
      {"nested ranges", "{{ " + std::string(30, '(') + "1" + std::string(30, ')') + " }}", nullptr,
       "nested too deeply"},
      {"places beyond 32 bits", "{{ 0.1 | round: 9223372036854775807 }}", nullptr, "out of range"},
      {"word count beyond 32 bits", "{{ 'a b' | truncatewords: 9223372036854775807 }}", nullptr,
       "too big"},
      {"index at the smallest integer",
       "{{ 'abc' | map: -9223372036854775808 }}|{{ a | slice: "
       "-9223372036854775808, 9223372036854775807 }}",
       "|", ""},
      {"floor division of the smallest integer", "{{ -9223372036854775808 | divided_by: -1 }}",
       nullptr, "beyond 64 bits"},
      {"counter at the largest integer", "{% increment n %}{% increment n %}", nullptr,
       "beyond 64 bits"},
      {"dates at the ends of time",
       "{{ -9223372036854775808 | date: '%Y %j %a' }}|{{ 9223372036854775807 | date: '%F' }}",
       "-292277022657 027 Sun|292277026596-12-04", ""},
      {"float magnitudes far apart", "{{ tiny | plus: huge }} {{ huge | modulo: tiny }}",
       "1.0e+300 0.0", ""},
      {"a range with the widest bounds",
       "{% if (-9223372036854775808..9223372036854775807) contains 0 %}y{% endif %}{{ "
       "(-9223372036854775808..9223372036854775807) | last }}",
       "y9223372036854775807", ""},
  };
  // n is the largest signed 64-bit value, and the counter case expects its two increments to fail
  // with "beyond 64 bits"; tiny and huge are 600 orders of magnitude apart, so tiny vanishes in
  // the sum and the result prints 1.0e+300.
  Json vars = Json::parse(R"({"n": 9223372036854775807, "a": [1, 2], "tiny": 1e-300,
                              "huge": 1e300})");
  for (const auto& c : cases) {
    auto r = liquid::render("t", c.source, vars, small);
    // A non-null output means success is required; otherwise an error with the given message part
    // is.
    if (c.output) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().to_string();
      EXPECT_EQ(r.value(), c.output) << c.name;
    } else {
      // Only the first 100 characters of an unexpected output are printed, since a runaway case
      // can produce a great deal.
      ASSERT_FALSE(r) << c.name << " rendered " << r.value().substr(0, 100);
      EXPECT_NE(r.error().message.find(c.message), std::string::npos)
          << c.name << ": " << r.error().to_string();
    }
  }
}

// A parsed Template can be copied and rendered many times, each time with its own variables.
TEST(LiquidEngine, ParseOnceRenderMany) {
  auto t = liquid::Template::parse("greet", "{% for n in names %}Hi {{ n }}! {% endfor %}{{ x }}");
  ASSERT_TRUE(t);
  // The copy renders with different variables than the original, and the expected outputs show
  // that neither render affects the other.
  liquid::Template copy = t.value();
  auto a = t.value().render(Json::parse(R"({"names": ["a", "b"]})"));
  // An empty names list makes the loop write nothing, leaving only the value of x.
  auto b = copy.render(Json::parse(R"({"names": [], "x": 1})"));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a.value(), "Hi a! Hi b! ");
  EXPECT_EQ(b.value(), "1");
  // Counters and cycles do not leak from one render into the next.
  auto c = liquid::Template::parse("c", "{% increment k %}{% cycle 'x', 'y' %}");
  ASSERT_TRUE(c);
  // Each render starts the counter at 0 and the cycle at its first value, so all three renders
  // give "0x".
  EXPECT_EQ(c.value().render(Json::object()).value(), "0x");
  EXPECT_EQ(c.value().render(Json::object()).value(), "0x");
  // A null Json is accepted in place of a variables object.
  EXPECT_EQ(c.value().render(Json()).value(), "0x");
  // An array is rejected: the variables must form a JSON object, and the message says so.
  auto bad = c.value().render(Json::array());
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message.find("JSON object"), std::string::npos);
}

} // namespace
