// Hostile templates and inputs end with output or a clear error, never a crash or a runaway: the
// work budget, walking long strings without a value per character, and tojson's depth limit.
// Limits are small here so that every case ends quickly.
#include <gtest/gtest.h>

#include <string>

#include "jinja/environment.h"
#include "templating/hf_env.h"
#include "templating/jinja_env.h"

namespace {

using quenlo::jinja::Environment;
using quenlo::jinja::ErrorKind;
using quenlo::jinja::Options;
using Json = quenlo::json::Json;

std::string render(const Options& o, std::string_view source, const Json& vars) {
  Environment env(o);
  if (auto err = env.add_template("t", source)) return "ERROR " + err->to_string();
  auto r = env.render("t", vars);
  return r.ok() ? r.value() : "ERROR " + r.error().to_string();
}

TEST(JinjaHostile, WorkBudgetEndsRunawayTemplates) {
  Options o;
  o.max_work = 200'000;
  const Json big{{"s", std::string(100'000, 'x')}};
  struct Case {
    const char* name;
    const char* source;
    const Json& vars;
  };
  const Json none = Json::object();
  const Case cases[] = {
      // 2^40 macro calls.
      {"exponential-macro",
       "{% macro r(n) %}{% if n > 0 %}{{ r(n - 1) }}{{ r(n - 1) }}{% endif %}{% endmacro %}"
       "{{ r(40) }}",
       none},
      // Little output, much text built by a filter on every step.
      {"filter-bytes", "{% for i in range(100000) %}{% set y = s|upper %}{% endfor %}", big},
      {"method-bytes", "{% for i in range(100000) %}{% set y = s.replace('x', 'y') %}{% endfor %}",
       big},
      {"concat-bytes", "{% for i in range(100000) %}{% set y = s ~ i %}{% endfor %}", big},
      {"steps", "{% for i in range(100000) %}{% for j in range(100) %}{% endfor %}{% endfor %}",
       none},
  };
  for (const auto& c : cases) {
    std::string out = render(o, c.source, c.vars);
    EXPECT_EQ(out.rfind("ERROR work budget of 200000 exceeded", 0), 0u) << c.name << ": " << out;
  }
  // The same templates within budget, and a plain one under the default budget.
  EXPECT_EQ(render(o, "{% for i in range(3) %}{{ (s|upper)[:1] }}{% endfor %}", big), "XXX");
  EXPECT_EQ(render(Options{}, "{% for i in range(1000) %}{{ s[:1] }}{% endfor %}", big),
            std::string(1000, 'x'));
}

TEST(JinjaHostile, WorkBudgetErrorIsALimitError) {
  Options o;
  o.max_work = 1000;
  Environment env(o);
  ASSERT_FALSE(env.add_template("t", "{% for i in range(5000) %}{{ i }}{% endfor %}").has_value());
  auto r = env.render("t", Json::object());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ErrorKind::Limit);
  EXPECT_EQ(r.error().message.find("output size"), std::string::npos) << r.error().message;
}

// A loop over a string walks its characters one at a time; the loop variables see the same items
// as a loop over the string's list of characters.
TEST(JinjaHostile, StringLoopsWalkCharacters) {
  const Json vars{{"s", "a\u00e9\xff"
                        "b\u20ac"},
                  {"long", std::string(20'000'000, 'z')}};
  const std::string body = "{% for c in X %}[{{ loop.index }}/{{ loop.length }} {{ c }} "
                           "{{ loop.previtem is defined and loop.previtem }} "
                           "{{ loop.nextitem is defined and loop.nextitem }}]{% endfor %}";
  auto with = [&](const std::string& what) {
    std::string src = body;
    src.replace(src.find('X'), 1, what);
    return render(Options{}, src, vars);
  };
  EXPECT_EQ(with("s"), with("s|list"));
  EXPECT_EQ(with("s"), "[1/5 a False \u00e9][2/5 \u00e9 a \xff][3/5 \xff \u00e9 b][4/5 b \xff "
                       "\u20ac][5/5 \u20ac b False]");
  EXPECT_EQ(render(Options{}, "{% for c in long %}{{ c }}{% break %}{% endfor %}", vars), "z");
  EXPECT_EQ(render(Options{}, "{% for c in '' %}x{% else %}empty{% endfor %}", vars), "empty");
  EXPECT_EQ(render(Options{}, "{% for c in 'abc' if c != 'b' %}{{ c }}{% endfor %}", vars), "ac");
  // Listing a long string is bounded by the size limit instead of a value per character.
  EXPECT_EQ(render(Options{}, "{{ (long|list)|length }}", vars).rfind("ERROR output size", 0), 0u);
}

std::string render_env(bool hf, std::string_view source, const Json& vars) {
  namespace t = quenlo::templating;
  auto env = hf ? t::get_hf_jinja_env(t::CHAT_TEMPLATE_NAME, source)
                : t::get_jinja_env(t::CHAT_TEMPLATE_NAME, source);
  if (auto* err = std::get_if<quenlo::jinja::Error>(&env)) return "ERROR " + err->to_string();
  auto r = std::get<t::JinjaEnv>(env)->render(t::CHAT_TEMPLATE_NAME, vars);
  return r.ok() ? r.value() : "ERROR " + r.error().message;
}

// Both environments' tojson stop at the same depth with the same error, on input JSON and on
// values the template builds.
TEST(JinjaHostile, TojsonDepthLimit) {
  auto nested = [](std::size_t depth) {
    return Json::parse(std::string(depth, '[') + std::string(depth, ']'));
  };
  const Json vars{{"ok", nested(513)}, {"deep", nested(514)}, {"deeper", nested(20'000)}};
  const std::string built = "{% set ns = namespace(v=[]) %}{% for i in range(600) %}"
                            "{% set ns.v = [ns.v] %}{% endfor %}{{ ns.v|tojson }}";
  for (bool hf : {false, true}) {
    EXPECT_EQ(render_env(hf, "{{ ok|tojson }}", vars),
              std::string(513, '[') + std::string(513, ']'))
        << hf;
    for (const std::string src : {"{{ deep|tojson }}", "{{ deeper|tojson }}", built.c_str()})
      EXPECT_EQ(render_env(hf, src, vars), "ERROR maximum recursion depth exceeded") << hf << src;
  }
}

// The text filters take time in proportion to their input on shapes that make naive versions
// quadratic (or exponential, for the URL pattern's backtracking): each case renders in full.
TEST(JinjaHostile, TextFiltersStayLinear) {
  const std::size_t n = 200'000;
  auto repeat = [](std::string_view piece, std::size_t times) {
    std::string r;
    for (std::size_t k = 0; k < times; ++k)
      r += piece;
    return r;
  };
  const Json vars{
      {"tags", repeat("<>", n)},
      {"comments", repeat("<!-", n) + repeat("-->", n)},
      {"parens", repeat("(", n) + "www.x.org" + repeat(")", n)},
      {"ats", repeat("a@", n)},
      {"dots", "http://" + repeat("a.", n) + "org"},
      {"ipv6", repeat("http://[0:0:0:0:0:0:0:0:0 ", n / 40)},
      {"hyphens", repeat("ab-", n)},
  };
  struct Case {
    const char* source;
    std::size_t expected_size;
  };
  const Case cases[] = {
      {"{{ tags|striptags }}", 0},
      {"{{ comments|striptags }}", 0},
      {"{{ parens|urlize|length }}", 0},
      {"{{ ats|urlize }}", 2 * n},
      {"{{ dots|urlize|length }}", 0},
      {"{{ ipv6|urlize }}", 26 * (n / 40)},
      {"{{ hyphens|wordwrap(7)|length }}", 0},
  };
  for (const auto& c : cases) {
    std::string out = render(Options{}, c.source, vars);
    EXPECT_NE(out.rfind("ERROR", 0), 0u) << c.source << ": " << out.substr(0, 200);
    if (c.expected_size) {
      EXPECT_EQ(out.size(), c.expected_size) << c.source;
    }
  }
  // pprint of a large value nested deep writes each level's text once, not once per level.
  std::string out = render(Options{},
                           "{% set ns = namespace(v=range(5000)|list) %}{% for i in range(900) %}"
                           "{% set ns.v = [ns.v] %}{% endfor %}{{ (ns.v|pprint)|length }}",
                           Json::object());
  EXPECT_NE(out.rfind("ERROR", 0), 0u) << out;
}

} // namespace
