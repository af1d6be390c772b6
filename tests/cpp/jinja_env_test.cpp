// The library's Jinja environment: JSON spacing, its tojson filter, and get_jinja_env; and what
// the published-template environment adds.
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "templating/hf_env.h"
#include "templating/jinja_env.h"
#include "json/spacing.h"

namespace {

using quenlo::json::add_spaces_to_json_encoding;
using quenlo::templating::CHAT_TEMPLATE_NAME;
using quenlo::templating::get_hf_jinja_env;
using quenlo::templating::get_jinja_env;
using quenlo::templating::JinjaEnv;
using Json = quenlo::json::Json;

// Separators get a blank after them only outside strings. An escaped quote, as in `"q\",:"`, does
// not close the string, so its comma and colon stay as they are. In `"back\\"` the doubled
// backslash is one escaped backslash, so the next quote closes the string and the comma after it
// is spaced. Empty input stays empty, and non-ASCII bytes pass through.
TEST(JsonSpacing, BlankAfterSeparatorsOutsideStrings) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"a":[1,2],"b":"x,y"})", R"({"a": [1, 2], "b": "x,y"})"},
      {R"(["q\",:",1])", R"(["q\",:", 1])"},
      {R"(["back\\",":"])", R"(["back\\", ":"])"},
      {R"({"k":"a\\\"b,c"})", R"({"k": "a\\\"b,c"})"},
      {"[]", "[]"},
      {"", ""},
      {R"({"é":"ü"})", R"({"é": "ü"})"},
  };
  for (const auto& [in, out] : cases)
    EXPECT_EQ(add_spaces_to_json_encoding(in), out) << in;
}

// Compile errors and render errors both come back as "ERROR " plus their text, so each test
// compares a single string.
std::string render(std::string_view source, const Json& vars) {
  auto env = get_jinja_env(CHAT_TEMPLATE_NAME, source);
  if (auto* err = std::get_if<quenlo::jinja::Error>(&env)) return "ERROR " + err->to_string();
  auto r = std::get<JinjaEnv>(env)->render(CHAT_TEMPLATE_NAME, vars);
  return r.ok() ? r.value() : "ERROR " + r.error().to_string();
}

// The source key order is kept (`z` before `a`), floats keep their `.0`, and separators are
// spaced. `<` and non-ASCII text are written unescaped.
TEST(LibraryTojson, CompactSpacedInsertionOrder) {
  Json doc = Json::parse(R"({"z": 1, "a": [1.0, 2.5, null, true], "s": "<tag> \"q\" é\n"})");
  EXPECT_EQ(render("{{ doc|tojson }}", {{"doc", doc}}),
            R"({"z": 1, "a": [1.0, 2.5, null, true], "s": "<tag> \"q\" é\n"})");
  EXPECT_EQ(render("{{ {'b': 1, 'a': 'x'}|tojson }}", Json::object()), R"({"b": 1, "a": "x"})");
  // The adjacent literals `'it'` and `'s'` join into one string, so the quote between them is not
  // an escape.
  EXPECT_EQ(render("{{ 'it''s'|tojson }}", Json::object()), R"("its")");
}

// `range` is a function, not data. `rfind(prefix, 0) == 0` tests that the output starts with the
// message.
TEST(LibraryTojson, UnserializableFails) {
  std::string out = render("{{ range|tojson }}", Json::object());
  EXPECT_EQ(out.rfind("ERROR cannot serialize to JSON", 0), 0u) << out;
}

// A newline after a block tag is dropped while the indentation before `x` stays. An undefined name
// renders empty and is not defined. `<b>` is not escaped. The template's final newline is dropped.
// A compile error names the template.
TEST(LibraryEnv, SettingsAndCompileErrors) {
  EXPECT_EQ(render("{% if true %}\n  x\n{% endif %}\n", Json::object()), "  x\n");
  EXPECT_EQ(render("{{ nope }}|{{ nope is defined }}", Json::object()), "|False");
  EXPECT_EQ(render("{{ x }}\n", {{"x", "<b>"}}), "<b>");
  std::string bad = render("{% for %}", Json::object());
  EXPECT_EQ(bad.rfind("ERROR ", 0), 0u);
  EXPECT_NE(bad.find("chat_template.jinja"), std::string::npos) << bad;
}

// raise_exception's error carries the template's words, and never an empty message: a caller
// would be left with an error that says nothing.
TEST(PublishedTemplateEnv, RaiseExceptionAlwaysSaysSomething) {
  const struct {
    const char* source;
    const char* message;
  } cases[] = {
      {"{{ raise_exception('no tools here') }}", "no tools here"},
      {"{{ raise_exception('') }}", "template error"},
      {"{{ raise_exception() }}", "template error"},
      {"{{ raise_exception(0) }}", "0"},
  };
  // The published-template environment must compile each source and then fail while rendering. An
  // empty string or no argument falls back to "template error", and the number 0 becomes its text.
  for (const auto& c : cases) {
    auto env = get_hf_jinja_env(CHAT_TEMPLATE_NAME, c.source);
    ASSERT_TRUE(std::holds_alternative<JinjaEnv>(env)) << c.source;
    auto r = std::get<JinjaEnv>(env)->render(CHAT_TEMPLATE_NAME, Json::object());
    ASSERT_FALSE(r.ok()) << c.source;
    EXPECT_EQ(r.error().message, c.message) << c.source;
  }
}

} // namespace
