// The Jinja engine through its public API: rendering tables, error values with positions, resource
// limits, and the environment's registration functions.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "jinja/ast.h"
#include "jinja/environment.h"

namespace {

using quenlo::jinja::CallArgs;
using quenlo::jinja::Context;
using quenlo::jinja::Environment;
using quenlo::jinja::ErrorKind;
using quenlo::jinja::Options;
using quenlo::jinja::Value;
using Json = quenlo::json::Json;

Options chat_options() {
  Options o;
  o.trim_blocks = true;
  o.lstrip_blocks = true;
  return o;
}

struct RenderCase {
  const char* name;
  const char* source;
  const char* vars;
  const char* expected;
};

// Expected outputs are what Python Jinja2 3.1 prints for the same template and variables.
const RenderCase RENDER_CASES[] = {
    // Names one letter away from keywords, shorter or longer, are plain names.
    {"keyword-lookalikes",
     "{% set iff, nonee, Trueish, endfors, in_, i, recursiv, contin = 1, 2, 3, 4, 5, 6, 7, 8 %}"
     "{{ iff ~ nonee ~ Trueish ~ endfors ~ in_ ~ i ~ recursiv ~ contin }}",
     "{}", "12345678"},
    {"python-printing", "{{ [1, 'a', none, true, 1.5, (1,)] }} {{ {'k': \"it's\"} }}", "{}",
     "[1, 'a', None, True, 1.5, (1,)] {'k': \"it's\"}"},
    {"float-repr", "{{ 0.1 + 0.2 }} {{ 1e16 }} {{ 1e15 }} {{ 1e-7 }} {{ 4 / 2 }} {{ -0.0 }}", "{}",
     "0.30000000000000004 1e+16 1000000000000000.0 1e-07 2.0 -0.0"},
    {"floor-semantics", "{{ -7 // 2 }} {{ -7 % 3 }} {{ 7 % -3 }} {{ 2 ** 3 ** 2 }} {{ -1 ** 2 }}",
     "{}", "-4 2 -2 64 1"},
    {"borrowed-input", "{{ m[0].role }}:{{ m[0]['content']|upper }} {{ m|length }} {{ m[-1] }}",
     R"({"m": [{"role": "user", "content": "hé"}, {"x": [1, 2.5, null]}]})",
     "user:HÉ 2 {'x': [1, 2.5, None]}"},
    {"input-float-keeps-point", "{{ v }} {{ v|tojson }}", R"({"v": 2.0})", "2.0 2.0"},
    {"lenient-undefined", "[{{ nope }}][{% for x in nope %}x{% endfor %}][{{ nope is defined }}]",
     "{}", "[][][False]"},
    {"trim-and-lstrip", "<ul>\n  {% for x in xs %}\n  <li>{{ x }}</li>\n  {% endfor %}\n</ul>\n",
     R"({"xs": [1, 2]})", "<ul>\n  <li>1</li>\n  <li>2</li>\n</ul>"},
    {"dash-control", "a  {%- if true -%}  b  {%- endif -%}  c", "{}", "abc"},
    {"namespace-carries-out-of-loop",
     "{% set ns = namespace(n=0) %}{% for x in xs %}{% set ns.n = ns.n + x %}{% set leak = 1 %}"
     "{% endfor %}{{ ns.n }}{{ leak is defined }}",
     R"({"xs": [1, 2, 3]})", "6False"},
    {"macro-and-caller",
     "{% macro w(t='b') %}<{{ t }}>{{ caller() }}</{{ t }}>{% endmacro %}{% call w() %}x{% endcall "
     "%}",
     "{}", "<b>x</b>"},
    {"recursive-loop",
     "{% for n in tree recursive %}{{ n.v }}{% if n.c %}({{ loop(n.c) }}){% endif %}{% endfor %}",
     R"({"tree": [{"v": 1, "c": [{"v": 2, "c": []}, {"v": 3}]}]})", "1(23)"},
    {"string-methods", "{{ ' a b '.split() }} {{ 'x,y'.split(',') }} {{ '--a--'.strip('-') }}",
     "{}", "['a', 'b'] ['x', 'y'] a"},
    {"one-trailing-newline-dropped", "line\n\n", "{}", "line\n"},
    // Render variables shadow the globals of the same name.
    {"variables-shadow-globals", "{{ range }} {{ namespace }} {{ lipsum is defined }}",
     R"({"range": 5, "namespace": "n"})", "5 n True"},
    // Literals with escapes are decoded apart from the source; plain ones are read in place, and
    // adjacent literals of both sorts concatenate.
    {"string-literals",
     R"({{ 'a\tb' ~ "c\"d" }}|{{ 'x' "y\x41" 'z' }}|{{ 'q\u00e9' }}|{% for s in ['1\n', '2'] %}{{ s }}{% endfor %})",
     "{}", "a\tbc\"d|xyAz|q\xc3\xa9|1\n2"},
    // Each iteration starts with only `loop` and its target bound.
    {"loop-scope-resets",
     "{% for x in [1, 2, 3] %}{{ y is defined }}{{ loop.index }}{% set y = x %}{% if x == 2 %}"
     "{% set z = nope %}{% endif %}{{ z is defined }}{{ y }};{% endfor %}{{ y is defined }}|"
     "{% for x in 'ab' %}{% macro m() %}{{ x }}{% endmacro %}{{ m() }}{% endfor %}|"
     "{% for a, b in [(1, 2), (3, 4)] %}{{ a }}{{ b }}{% set a = 9 %}{{ a }}{% endfor %}",
     "{}", "False1False1;False2False2;False3False3;False|ab|129349"},
    // Loops over arrays of the input read their items in place.
    {"input-array-loop",
     "{% for x in xs %}{{ loop.previtem.a if loop.previtem }}{{ x.a }}"
     "{{ loop.nextitem.a if loop.nextitem }}{{ loop.revindex }}/{{ loop.length }};"
     "{% if x.a == 2 %}{% break %}{% endif %}{% endfor %}|"
     "{% for x in xs if x.a > 1 %}{{ x.a }}{{ loop.length }}{% endfor %}|"
     "{% for x in e %}{% else %}E{% endfor %}|"
     "{% for x in xs %}{% for y in xs %}{{ y.a * x.a }}{% endfor %}{% endfor %}",
     R"({"xs": [{"a": 1}, {"a": 2}, {"a": 3}], "e": []})", "123/3;1232/3;|2232|E|123246369"},
    // A literal key into an input object: the key itself, else an attribute (a dict method).
    {"input-object-literal-keys",
     "{{ m['role'] }}|{{ m['nope'] is defined }}|{{ m['items'] is defined }}|{{ o['items'] }}|"
     "{{ m['role'][0] }}",
     R"({"m": {"role": "user"}, "o": {"items": [1]}})", "user|False|True|[1]|u"},
    {"subscript-evaluates-container-first",
     "{% set l = [] %}{{ (l.append('a') or l)[l.append('b') or 0] }}{{ l }}", "{}", "a['a', 'b']"},
    // `loop` kept past its loop still answers for the item it stopped on.
    {"loop-kept-after-its-loop",
     "{% set ns = namespace(l=none) %}{% for x in [1, 2, 3] %}{% set ns.l = loop %}{% endfor %}"
     "{{ ns.l.length }} {{ ns.l.index }} {{ ns.l.previtem }} {{ ns.l.nextitem }} {{ ns.l.last }}|"
     "{% for x in 'ab' %}{% set ns.l = loop %}{% endfor %}{{ ns.l.length }}{{ ns.l.previtem }}|"
     "{% for x in xs %}{% set ns.l = loop %}{% if x == 2 %}{% break %}{% endif %}{% endfor %}"
     "{{ ns.l.index }} {{ ns.l.previtem }} {{ ns.l.nextitem }} {{ ns.l.revindex }}",
     R"({"xs": [1, 2, 3]})", "3 3 2  True|2a|2 1 3 2"},
    {"list-slices",
     "{{ xs[1:] }}{{ xs[::-1] }}{{ xs[::2] }}{{ xs[5:1:-2] }}{{ [1, 2, 3, 4][-2:] }}"
     "{{ (1, 2, 3)[:-1] }}{{ xs[4:2] }}{{ range(10)[1:7:2] }}{{ xs[-100:100:3] }}",
     R"({"xs": [1, 2, 3, 4, 5, 6]})",
     "[2, 3, 4, 5, 6][6, 5, 4, 3, 2, 1][1, 3, 5][6, 4][3, 4](1, 2)[]range(1, 7, 2)[1, 4]"},
    // Printed `+` and `~` chains are written piece by piece; what is not plain text on both sides
    // (safe text, lists, numbers) takes the value's path from that step on.
    {"printed-chains",
     "{% macro m(x) %}[{{ x }}]{% endmacro %}{{ 'a' + m('b' + 'c') + 'd' }}|"
     "{{ '<' + '&'|safe + '>' }}|{{ 'x' + '<' + '&'|safe }}|{{ [1] + [2] + [3] }}|"
     "{{ 'x' ~ 1 ~ none ~ [2] }}|{{ 'p' + 'q' if t else 'r' + 's' }}|{{ 'u' + 'v' if not t }}|"
     "{{ 1 + 2 }}{{ (1, 2) }}|{% set v = 'a' + 'b' %}{{ v + v }}",
     R"({"t": true})", "a[bc]d|&lt;&&gt;|x&lt;&|[1, 2, 3]|x1None[2]|pq||3(1, 2)|abab"},
};

class RenderTable : public ::testing::TestWithParam<RenderCase> {};

TEST_P(RenderTable, MatchesReference) {
  const auto& c = GetParam();
  Environment env(chat_options());
  env.add_filter("tojson", [](Context&, const Value& v, CallArgs&) {
    return Value::string(quenlo::jinja::to_json(v).dump());
  });
  ASSERT_FALSE(env.add_template("t", c.source).has_value());
  auto r = env.render("t", Json::parse(c.vars));
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r.value(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Jinja, RenderTable, ::testing::ValuesIn(RENDER_CASES),
                         [](const auto& info) {
                           std::string n = info.param.name;
                           for (auto& ch : n)
                             if (ch == '-') ch = '_';
                           return n;
                         });

// Syntax errors point at the offending token; runtime errors at the operator, access or call
// that failed. Columns count characters.
struct ErrorCase {
  const char* name;
  const char* source;
  ErrorKind kind;
  const char* message_part;
  std::size_t line;
  std::size_t column;
};

const ErrorCase ERROR_CASES[] = {
    {"unclosed-if", "a\n{% if x %}\nb\n", ErrorKind::Syntax,
     "expected 'elif' or 'else' or 'endif'; the innermost block that needs to be closed is 'if', "
     "opened on line 2",
     3, 2},
    {"stray-end-tag", "{% for x in y %}\n\n  {% if a %}{% endfor %}", ErrorKind::Syntax,
     "encountered unknown tag 'endfor', expected 'elif' or 'else' or 'endif'; the innermost block "
     "that needs to be closed is 'if', opened on line 3",
     3, 16},
    {"unknown-tag", "{% frob %}", ErrorKind::Syntax, "unknown tag 'frob'", 1, 4},
    {"unknown-filter", "\n  {{ x|nope }}", ErrorKind::Syntax, "no filter named 'nope'", 2, 8},
    {"bad-token", "{{ 1 ? 2 }}", ErrorKind::Syntax, "unexpected char '?'", 1, 6},
    {"unclosed-string", "{{ 'abc }}", ErrorKind::Syntax, "string literal", 1, 4},
    {"attribute-of-undefined", "ok\n{{ nope.x }}", ErrorKind::Undefined, "'nope' is undefined", 2,
     8},
    {"type-error", "{{ 'a' + 1 }}", ErrorKind::Type, "can only concatenate str", 1, 8},
    {"type-error-late-in-chain", "{{ 'a' + 'b' + 1 }}", ErrorKind::Type, "can only concatenate str",
     1, 14},
    {"undefined-late-in-chain", "{{ 'a' + 'b' + x.y }}", ErrorKind::Undefined, "'x' is undefined",
     1, 17},
    {"undefined-late-in-concat", "{{ 'a' ~ 'b' ~ x.y }}", ErrorKind::Undefined, "'x' is undefined",
     1, 17},
    {"integer-overflow", "{{ 9223372036854775807 + 1 }}", ErrorKind::Limit, "overflow", 1, 24},
    {"self-containing-list", "{% set xs = [] %}{{ xs.append(xs) }}", ErrorKind::Runtime,
     "cannot hold itself", 1, 30},
    {"self-containing-namespace", "{% set ns = namespace(l=[]) %}{% set ns.l = [ns] %}",
     ErrorKind::Runtime, "cannot hold itself", 1, 34},
    {"namespace-holding-loop-over-itself",
     "{% set ns = namespace(l=none) %}{% for x in [ns] %}{% set ns.l = loop %}{% endfor %}",
     ErrorKind::Runtime, "cannot hold itself", 1, 55},
    // Jinja2 writes into the dict here (the `=` form refuses); the engine refuses both.
    {"set-block-into-dict", "{% set d = {} %}{% set d.a %}x{% endset %}", ErrorKind::Type,
     "cannot assign attribute on non-namespace object", 1, 24},
    {"position-counts-characters", "é\n  éé {{ 1 / 0 }}", ErrorKind::Runtime, "division by zero", 2,
     11},
};

class ErrorTable : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ErrorTable, FailsWithPlace) {
  const auto& c = GetParam();
  Environment env(chat_options());
  quenlo::jinja::Error err;
  if (auto e = env.add_template("chat_template.jinja", c.source)) {
    err = *e;
  } else {
    auto r = env.render("chat_template.jinja", Json::object());
    ASSERT_FALSE(r.ok()) << "rendered: " << r.value();
    err = r.error();
  }
  EXPECT_EQ(err.kind, c.kind) << err.to_string();
  EXPECT_NE(err.message.find(c.message_part), std::string::npos) << err.message;
  EXPECT_EQ(err.template_name, "chat_template.jinja");
  EXPECT_EQ(err.line, c.line) << err.to_string();
  EXPECT_EQ(err.column, c.column) << err.to_string();
}

INSTANTIATE_TEST_SUITE_P(Jinja, ErrorTable, ::testing::ValuesIn(ERROR_CASES), [](const auto& info) {
  std::string n = info.param.name;
  for (auto& ch : n)
    if (ch == '-') ch = '_';
  return n;
});

// The lexer classifies source bytes sixteen at a time where it can. Names, whitespace runs and
// string literals of every length around those chunks, each also at the very end of the source,
// must be cut exactly where the byte-by-byte rules cut them.
TEST(JinjaLexer, RunsAcrossChunkBoundaries) {
  auto render = [](const std::string& source) -> std::optional<std::string> {
    Environment env(chat_options());
    if (env.add_template("t", source)) return std::nullopt;
    auto r = env.render("t", Json::object());
    if (!r.ok()) return std::nullopt;
    return r.value();
  };
  const char whitespace[] = {' ', '\t', '\n', '\v', '\f', '\x1c', '\x1f'};
  for (std::size_t len = 1; len <= 100; ++len) {
    SCOPED_TRACE("length " + std::to_string(len));
    std::string name(len, 'a');
    for (std::size_t k = 1; k < len; ++k)
      name[k] = "aZ_9"[k % 4];
    EXPECT_EQ(render("{% set " + name + " = 1 %}{{ " + name + "}}"), "1");
    EXPECT_EQ(render("{% set " + name + " = 2 %}{{ " + name + "-}}"), "2");
    // A name runs into no byte outside [A-Za-z0-9_].
    EXPECT_EQ(render("{{ " + name + "é }}"), std::nullopt);
    EXPECT_EQ(render("{% set " + name + " = 3 %}{{ " + name + "+1 }}"), "4");

    std::string space;
    for (std::size_t k = 0; k < len; ++k)
      space += whitespace[k % sizeof whitespace];
    EXPECT_EQ(render("a" + space + "{{- 'b' -}}" + space + "c"), "abc");
    EXPECT_EQ(render("a{{ 'b' -}}" + space), "ab");
    std::string tail = "x" + space;
    if (tail.back() == '\n') tail.pop_back(); // one final newline is dropped
    EXPECT_EQ(render("a{{ 'b' -}}" + space + "x" + space), "ab" + tail);

    // Literals with an escaped quote at each place, plain ones, and ones left open.
    const std::string plain(len, 'x');
    EXPECT_EQ(render("{{ '" + plain + "' }}"), plain);
    for (std::size_t at : {std::size_t{0}, len / 2, len}) {
      std::string literal = plain;
      literal.insert(at, "\\'");
      std::string expected = plain;
      expected.insert(at, "'");
      EXPECT_EQ(render("{{ '" + literal + "' }}"), expected) << literal;
      EXPECT_EQ(render("{{ \"" + literal + "\" }}"), expected) << literal;
    }
    EXPECT_EQ(render("{{ '" + plain), std::nullopt);
    EXPECT_EQ(render("{{ '" + plain + "\\"), std::nullopt);
    EXPECT_EQ(render("{{ '" + plain + "\\'"), std::nullopt);
  }
}

// Built-in filters and tests bind their arguments as Jinja2's Python functions do: keywords by
// name, defaults where declared, and a TypeError for what does not bind.
TEST(JinjaArguments, BindLikePythonCalls) {
  struct Case {
    const char* source;
    const char* expected; // output, or null when the render fails
    const char* message_part;
  };
  const Case cases[] = {
      {"{{ 'a-b'|replace(old='-', new='+') }}", "a+b", nullptr},
      {"{{ 'a\nb'|indent(width=2, first=true) }}", "  a\n  b", nullptr},
      {"{{ 'abcdefghij'|truncate(length=5, leeway=0) }}", "ab...", nullptr},
      {"{{ [1, 2, 3]|select('odd')|list }} {{ '%s!'|format(1) }}", "[1, 3] 1!", nullptr},
      {"{{ 6 is divisibleby(num=3) }} {{ 6 is divisibleby 4 }}", "True False", nullptr},
      {"{{ 'a'|trim(first=true) }}", nullptr,
       "filter 'trim' got an unexpected keyword argument 'first'"},
      {"{{ 'a'|replace }}", nullptr,
       "filter 'replace' missing 2 required arguments: 'old' and 'new'"},
      {"{{ 'a'|replace('a', new='b', old='c') }}", nullptr,
       "filter 'replace' got multiple values for argument 'old'"},
      {"{{ 'a'|center(1, 2) }}", nullptr, "filter 'center' takes at most 1 argument (2 given)"},
      {"{{ 'a'|upper(1) }}", nullptr, "filter 'upper' takes no arguments (1 given)"},
      {"{% filter replace %}x{% endfilter %}", nullptr, "filter 'replace' missing 2 required"},
      {"{{ [1]|map('trim', first=1)|list }}", nullptr, "unexpected keyword argument 'first'"},
      {"{{ 1 is odd(2) }}", nullptr, "test 'odd' takes no arguments (1 given)"},
      {"{{ 1 is divisibleby }}", nullptr, "test 'divisibleby' missing 1 required argument: 'num'"},
  };
  for (const auto& c : cases) {
    Environment env(chat_options());
    ASSERT_FALSE(env.add_template("t", c.source).has_value()) << c.source;
    auto r = env.render("t", Json::object());
    if (c.expected) {
      ASSERT_TRUE(r.ok()) << c.source << ": " << r.error().to_string();
      EXPECT_EQ(r.value(), c.expected) << c.source;
    } else {
      ASSERT_FALSE(r.ok()) << c.source << " rendered " << r.value();
      EXPECT_EQ(r.error().kind, ErrorKind::Type) << c.source;
      EXPECT_NE(r.error().message.find(c.message_part), std::string::npos)
          << c.source << ": " << r.error().message;
    }
  }
}

TEST(JinjaErrors, MessageNamesPlace) {
  Environment env(chat_options());
  auto err = env.add_template("chat_template.jinja", "x\n\n{% if a %}");
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->to_string(),
            "unexpected end of template, expected 'elif' or 'else' or 'endif'; the innermost block "
            "that needs to be closed is 'if', opened on line 3 (chat_template.jinja, line 3, "
            "column 11)");
}

struct LimitCase {
  const char* name;
  const char* source;
};

// Each would exhaust the stack, memory or time without a limit; each must end in a Limit error.
const LimitCase LIMIT_CASES[] = {
    {"macro-recursion", "{% macro f(n) %}{{ f(n + 1) }}{% endmacro %}{{ f(0) }}"},
    {"recursive-loop", "{% for x in [1] recursive %}{{ loop([1]) }}{% endfor %}"},
    {"output-size", "{% for i in range(100000) %}{{ 'x' * 1000 }}{% endfor %}"},
    {"string-repeat", "{{ 'abc' * 4000000000 }}"},
    {"concat-doubling",
     "{% set ns = namespace(s='ab') %}{% for i in range(64) %}{% set ns.s = ns.s ~ ns.s %}"
     "{% endfor %}"},
    {"iterations", "{% for a in range(5000) %}{% for b in range(5000) %}{% endfor %}{% endfor %}"},
    {"deep-values",
     "{% set ns = namespace(v=none) %}{% for i in range(100000) %}{% set ns.v = [ns.v] %}"
     "{% endfor %}"},
    {"deep-parentheses", nullptr},
    {"macro-times-expression-nesting", nullptr},
};

class LimitTable : public ::testing::TestWithParam<LimitCase> {};

TEST_P(LimitTable, BecomesError) {
  const auto& c = GetParam();
  Options o = chat_options();
  o.max_output = 1 << 20;
  o.max_iterations = 1'000'000;
  Environment env(o);
  std::string source =
      c.source ? c.source
               : "{{ " + std::string(100000, '(') + "1" + std::string(100000, ')') + " }}";
  quenlo::jinja::Error err;
  if (auto e = env.add_template("t", source)) {
    err = *e;
  } else {
    auto r = env.render("t", Json::object());
    ASSERT_FALSE(r.ok());
    err = r.error();
  }
  EXPECT_EQ(err.kind, ErrorKind::Limit) << err.to_string();
}

INSTANTIATE_TEST_SUITE_P(Jinja, LimitTable, ::testing::ValuesIn(LIMIT_CASES), [](const auto& info) {
  std::string n = info.param.name;
  for (auto& ch : n)
    if (ch == '-') ch = '_';
  return n;
});

TEST(JinjaEnvironment, RegisteredFunctionsAndGlobals) {
  Environment env;
  env.add_filter("twice", [](Context&, const Value& v, CallArgs&) {
    return Value::string(quenlo::jinja::to_str(v) + quenlo::jinja::to_str(v));
  });
  env.add_test("short", [](Context&, const Value& v, CallArgs& a) {
    return quenlo::jinja::length(v) < static_cast<std::size_t>(a.args.at(0).i);
  });
  env.add_function("greet", [](Context&, CallArgs& a) {
    return Value::string("hi " + quenlo::jinja::to_str(a.args.at(0)));
  });
  env.add_global("site", Json{{"name", "docs"}});
  ASSERT_FALSE(
      env.add_template("t", "{{ 'ab'|twice }} {{ 'abc' is short 5 }} {{ greet(site.name) }}")
          .has_value());
  auto r = env.render("t", Json::object());
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r.value(), "abab True hi docs");
}

// An environment built on a shared base finds the base's filters, functions and passthrough tags,
// its own registrations win, and it renders with its own options, not the base's.
TEST(JinjaEnvironment, FallsBackToItsBase) {
  Environment base(chat_options());
  base.add_filter("mark", [](Context&, const Value& v, CallArgs&) {
    return Value::string("<" + quenlo::jinja::to_str(v) + ">");
  });
  base.add_filter("tag", [](Context&, const Value&, CallArgs&) { return Value::string("base"); });
  base.add_function("one", [](Context&, CallArgs&) { return Value::integer(1); });
  base.add_passthrough_tag("keep");
  Options own; // neither trim_blocks nor lstrip_blocks
  Environment env(own, base);
  env.add_filter("tag", [](Context&, const Value&, CallArgs&) { return Value::string("own"); });
  ASSERT_FALSE(env.add_template("t", "{% if true %}\n{{ 'a'|mark }} {{ 1|tag }} {{ one() }} "
                                     "{{ [2]|first }}{% keep %}{{ 3 }}{% endkeep %}{% endif %}")
                   .has_value());
  auto r = env.render("t", Json::object());
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r.value(), "\n<a> own 1 23");
  auto unknown = env.add_template("u", "{{ 1|nosuch }}");
  ASSERT_TRUE(unknown.has_value());
  EXPECT_EQ(unknown->message, "no filter named 'nosuch'");
}

// A tree's storage: a list that outgrows many blocks keeps its items, other allocations stay
// aligned and disjoint, a request larger than any block gets its own, and the second round, which
// reuses the block the first left to the thread, sees only its own data.
TEST(JinjaArena, ListsAndBlocksKeepTheirData) {
  for (int round = 0; round < 2; ++round) {
    quenlo::jinja::Arena arena;
    arena.reserve(256);
    quenlo::jinja::NodeList<std::uint64_t> list;
    struct Piece {
      unsigned char* at;
      std::size_t size;
      unsigned char fill;
    };
    std::vector<Piece> pieces;
    for (std::uint64_t k = 0; k < 5000; ++k) {
      list.push_back(arena, k * 7 + static_cast<std::uint64_t>(round));
      if (k % 50 == 0) {
        std::size_t size = 1 + k % 300;
        std::size_t align = std::size_t{1} << (k % 5);
        auto* p = static_cast<unsigned char*>(arena.allocate(size, align));
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % align, 0u);
        auto fill = static_cast<unsigned char>(k + round);
        std::memset(p, fill, size);
        pieces.push_back({p, size, fill});
      }
    }
    const std::size_t huge_size = std::size_t{3} << 20;
    auto* huge = static_cast<unsigned char*>(arena.allocate(huge_size, 16));
    std::memset(huge, 0xAB, huge_size);
    ASSERT_EQ(list.size(), 5000u);
    for (std::uint64_t k = 0; k < list.size(); ++k)
      ASSERT_EQ(list[k], k * 7 + static_cast<std::uint64_t>(round)) << "item " << k;
    for (const Piece& piece : pieces)
      for (std::size_t b = 0; b < piece.size; ++b)
        ASSERT_EQ(piece.at[b], piece.fill);
    EXPECT_EQ(huge[0], 0xAB);
    EXPECT_EQ(huge[huge_size - 1], 0xAB);
  }
}

TEST(JinjaEnvironment, ParsedOnceRendersMany) {
  Environment env(chat_options());
  ASSERT_FALSE(env.add_template("t", "{% set x = [] %}{{ x.append(n) }}{{ x }}").has_value());
  for (int n = 0; n < 3; ++n) {
    auto r = env.render("t", Json{{"n", n}});
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(r.value(), "None[" + std::to_string(n) + "]");
  }
}

TEST(JinjaEnvironment, KeepTrailingNewlineAndMissingTemplate) {
  Options o;
  o.keep_trailing_newline = true;
  Environment env(o);
  ASSERT_FALSE(env.add_template("t", "x\n").has_value());
  EXPECT_EQ(env.render("t", Json::object()).value(), "x\n");
  auto missing = env.render("nope", Json::object());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, ErrorKind::NotFound);
}

TEST(JinjaEnvironment, InputIsReadOnlyAndSandboxRefusesMutation) {
  Environment plain;
  ASSERT_FALSE(plain.add_template("t", "{{ xs.append(1) }}").has_value());
  Json vars{{"xs", Json::array({1})}};
  auto r = plain.render("t", vars);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(vars["xs"].size(), 1u);

  Options o;
  o.sandboxed = true;
  Environment sandbox(o);
  ASSERT_FALSE(sandbox.add_template("t", "{% set xs = [] %}{{ xs.append(1) }}").has_value());
  auto s = sandbox.render("t", Json::object());
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind, ErrorKind::Security);
}

// The random filter and lipsum draw from the render's own generator: a seeded environment renders
// the same text every time, and different seeds choose differently.
TEST(JinjaEnvironment, SeededRandomRendersReproducibly) {
  const char* source = "{% for i in range(20) %}{{ range(1000)|random }},{% endfor %}"
                       "{{ lipsum(2, false) }}";
  auto render_with = [&](std::optional<std::uint64_t> seed) {
    Options o;
    o.random_seed = seed;
    Environment env(o);
    EXPECT_FALSE(env.add_template("t", source).has_value());
    auto r = env.render("t", Json::object());
    EXPECT_TRUE(r.ok()) << r.error().to_string();
    return r.ok() ? r.value() : std::string();
  };
  std::string first = render_with(7);
  EXPECT_EQ(render_with(7), first);
  EXPECT_NE(render_with(8), first);
  // Unseeded renders draw fresh seeds: twenty draws from 1000 repeating exactly is 1e-60 likely.
  EXPECT_NE(render_with(std::nullopt), render_with(std::nullopt));

  // One environment renders the same seeded text on every render, not a continuing sequence.
  Options o;
  o.random_seed = 7;
  Environment env(o);
  ASSERT_FALSE(env.add_template("t", source).has_value());
  EXPECT_EQ(env.render("t", Json::object()).value(), first);
  EXPECT_EQ(env.render("t", Json::object()).value(), first);
}

} // namespace
