// The format-5 tool-call parsers, flat and nested, and the text helpers they share.
#include <gtest/gtest.h>

#include "parsing/xelt_filter.h"
#include "tool_test_util.h"
#include "json/write.h"

namespace quenlo::parsing {
namespace {

using testing::characters;
using testing::describe_all;
using testing::describe_merged;
using testing::Markup;

// Tokens keeps the case's input pieces exactly as written. Whole joins them into one token.
// Characters joins them and cuts the result into single characters, so every prefix of the text
// reaches the filter once.
enum class Cut { Characters, Whole, Tokens };

// A table row. The markup and the processed flag pick the filter options; processed turns on
// streamed parameter events in place of raw argument text.
struct Case {
  const char* name;
  Markup markup;
  bool processed;
  std::vector<std::string> input;
  Cut cut;
  std::vector<std::string> expected; // describe_merged of all events
};

// For the pieces {"ab", "c"}, Whole gives {"abc"} and Characters gives {"a", "b", "c"}.
std::vector<std::string> tokens_of(const Case& c) {
  if (c.cut == Cut::Tokens) return c.input;
  std::string text;
  for (const auto& piece : c.input)
    text += piece;
  if (c.cut == Cut::Whole) return {text};
  return characters(text);
}

// Each case gets a fresh filter, so text held back by one case never reaches the next. The
// expected list is compared in merged form, so one list holds whether the input arrives whole or
// one character at a time.
void run_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // All cases share one test, so the case name is attached to any failure.
    SCOPED_TRACE(c.name);
    FilterImpl filter = new_filter(testing::tool_options(c.markup, c.processed));
    std::vector<FilterOutput> events = testing::all_events(filter, tokens_of(c));
    EXPECT_EQ(describe_merged(events), c.expected);
  }
}

// A flat call whose string parameter body contains "&amp;". Vrl5Strict decodes it to "&"; Vrl5Flat
// passes it through as written, as the first and third cases show.
const std::string FLAT_CALL = "<xelt:tool_calls><xelt:tool_call id=\"0\" name=\"search\">\n"
                              "<xelt:tool_param name=\"q\" string=\"true\">a &amp; b"
                              "</xelt:tool_param>\n</xelt:tool_call></xelt:tool_calls>";

TEST(ToolXeltFlat, StreamsCallsAsTheSpecifiedEvents) {
  // In raw mode a call shows as one merged args event holding a JSON object. In processed mode
  // each parameter gives a param event and then its value. Bodies marked string="false" are copied
  // as JSON text; other bodies are quoted and escaped. A parameter with no name attribute gets the
  // empty key ("0 param:"). Indexes keep rising across blocks and past the response token: 0, 1,
  // 2.
  run_cases({
      {"string parameter, raw, decoded",
       Markup::Vrl5Strict,
       false,
       {FLAT_CALL},
       Cut::Characters,
       {"0 id:0", "0 name:search", "0 args:{\"q\": \"a & b\"}"}},
      {"string parameter, processed, decoded",
       Markup::Vrl5Strict,
       true,
       {FLAT_CALL},
       Cut::Characters,
       {"0 id:0", "0 name:search", "0 param:q", "0 value:q=\"a & b\""}},
      {"without decoding entities reach the caller as written",
       Markup::Vrl5Flat,
       false,
       {FLAT_CALL},
       Cut::Characters,
       {"0 id:0", "0 name:search", "0 args:{\"q\": \"a &amp; b\"}"}},
      {"a call without parameters",
       Markup::Vrl5Flat,
       false,
       {"<xelt:tool_calls><xelt:tool_call id=\"1\" name=\"now\"></xelt:tool_call>"
        "</xelt:tool_calls>"},
       Cut::Characters,
       {"0 id:1", "0 name:now", "0 args:{}"}},
      {"non-string bodies are JSON text; string bodies are escaped",
       Markup::Vrl5Flat,
       false,
       {"<xelt:tool_calls><xelt:tool_call id=\"0\" name=\"t\"><xelt:tool_param name=\"l\" "
        "string=\"false\">[1, 2]</xelt:tool_param><xelt:tool_param name=\"s\">x\n\"y\"\\\t"
        "</xelt:tool_param></xelt:tool_call></xelt:tool_calls>"},
       Cut::Characters,
       {"0 id:0", "0 name:t", "0 args:{\"l\": [1, 2], \"s\": \"x\\n\\\"y\\\"\\\\\\t\"}"}},
      {"entities in the name attribute are decoded; no name gives the empty key",
       Markup::Vrl5Flat,
       true,
       {"<xelt:tool_calls><xelt:tool_call id=\"0\" name=\"a&lt;b&gt;\"><xelt:tool_param "
        "name=\"&lt;p&gt;\" string=\"false\">1</xelt:tool_param><xelt:tool_param string=\"false\">"
        "2</xelt:tool_param></xelt:tool_call></xelt:tool_calls>"},
       Cut::Characters,
       {"0 id:0", "0 name:a<b>", "0 param:<p>", "0 value:<p>=1", "0 param:", "0 value:=2"}},
      {"several calls and blocks keep counting; text between elements is skipped",
       Markup::Vrl5Flat,
       false,
       {"<xelt:tool_calls>\n<xelt:tool_call id=\"a\" name=\"x\">junk<xelt:tool_param name=\"p\""
        " string=\"false\">1</xelt:tool_param>more</xelt:tool_call>\n<xelt:tool_call id=\"b\" "
        "name=\"y\"></xelt:tool_call></xelt:tool_calls><|START_RESPONSE|>"
        "<xelt:tool_calls><xelt:tool_call id=\"c\" name=\"z\"></xelt:tool_call>"
        "</xelt:tool_calls>"},
       Cut::Whole,
       {"0 id:a", "0 name:x", "0 args:{\"p\": 1}", "1 id:b", "1 name:y", "1 args:{}", "2 id:c",
        "2 name:z", "2 args:{}"}},
  });
}

// Each step writes one token and checks the unmerged events it returns, so these scripts show
// exactly what the filter withholds until later text settles it.
TEST(ToolXeltFlat, HoldsBackPartialEntitiesAndCloseTags) {
  // One token and the exact events that write_text returns for it.
  struct Step {
    std::string token;
    std::vector<std::string> events;
  };
  // The steps run in order on one filter, so held text carries from one step to the next.
  struct Script {
    const char* name;
    Markup markup;
    std::vector<Step> steps;
  };
  // Everything up to the start of the string body. Each first step therefore also yields id, name,
  // the object's opening "{\"q\": " and the quote.
  const std::string open = "<xelt:tool_calls><xelt:tool_call id=\"0\" name=\"t\">"
                           "<xelt:tool_param name=\"q\" string=\"true\">";
  // Entity trace: "x &am" emits "x " and holds "&am". Then "p; y" completes "&amp;", which decodes
  // to "&" ahead of " y". A lone "&" is held until "z" shows it starts no entity. The unfinished
  // "&amp" is released as written when the close tag arrives.
  const std::vector<Script> scripts = {
      {"an entity cut in two",
       Markup::Vrl5Strict,
       {{open + "x &am", {"0 id:0", "0 name:t", "0 args:{\"q\": ", "0 args:\"", "0 args:x "}},
        {"p; y", {"0 args:& y"}},
        {"&", {}},
        {"z", {"0 args:&z"}},
        {"&amp", {}},
        {"</xelt:tool_param></xelt:tool_call>", {"0 args:&amp\"", "0 args:}"}}}},
      // (A tail that may begin a special token is held by the filter itself; these tails cannot.)
      {"a close tag cut in two",
       Markup::Vrl5Flat,
       {{open + "ab</xelt:tool_p",
         {"0 id:0", "0 name:t", "0 args:{\"q\": ", "0 args:\"", "0 args:ab"}},
        {"aram>", {"0 args:\""}},
        {"</xelt:tool_call>", {"0 args:}"}}}},
      {"a tail that turns out not to be a close tag",
       Markup::Vrl5Flat,
       {{open + "a</xelt:tool_pa",
         {"0 id:0", "0 name:t", "0 args:{\"q\": ", "0 args:\"", "0 args:a"}},
        {"x", {"0 args:</xelt:tool_pax"}}}},
  };
  // Each script gets its own filter; within a script, held tails pass between steps.
  for (const Script& script : scripts) {
    SCOPED_TRACE(script.name);
    // Processed is off, so the output appears as args fragments that can be compared one by one.
    FilterImpl filter = new_filter(testing::tool_options(script.markup, false));
    for (const Step& step : script.steps) {
      // Names the failing token within its script.
      SCOPED_TRACE(step.token);
      EXPECT_EQ(describe_all(filter.write_text(step.token)), step.events);
    }
  }
}

// Inside a block but outside any call, text waits in pending(). Blank text alone leaves nothing
// pending. Other text stays and grows until a call tag drops it or the block's close tag clears
// it.
TEST(ToolXeltFlat, TextOutsideACallWaitsUnlessBlank) {
  FilterImpl filter = new_filter(testing::tool_options(Markup::Vrl5Flat, false));
  // After the block tag, "\n  " is only blanks, so nothing is pending.
  filter.write_text("<xelt:tool_calls>\n  ");
  EXPECT_EQ(filter.pending(), "");
  filter.write_text("oops ");
  EXPECT_EQ(filter.pending(), "oops ");
  filter.write_text("more");
  EXPECT_EQ(filter.pending(), "oops more");
  // A call tag ends the wait; the stray text before it is dropped.
  EXPECT_EQ(describe_all(filter.write_text("<xelt:tool_call id=\"0\" name=\"t\">")),
            (std::vector<std::string>{"0 id:0", "0 name:t"}));
  // The stray "oops more" was dropped when the call tag arrived, not emitted.
  EXPECT_EQ(filter.pending(), "");
  filter.write_text("</xelt:tool_call>stray");
  // Text after a call's close tag waits in the same way as text before one.
  EXPECT_EQ(filter.pending(), "stray");
  filter.write_text("</xelt:tool_calls>");
  // The block's close tag clears the waiting text.
  EXPECT_EQ(filter.pending(), "");
}

// One nested call using every value type: raw bodies become JSON strings, json bodies are copied,
// list children have no names, and dict children are keyed by name. Raw mode yields {"q": "hi",
// "n": 3, "tags": ["a", "b"], "opt": {"x": null}}.
const std::string NESTED_CALL = "<xelt:tool_calls>\n<xelt:tool_call id=\"0\" name=\"f\">\n"
                                "<xelt:value name=\"q\" type=\"raw\">hi</xelt:value>\n"
                                "<xelt:value name=\"n\" type=\"json\">3</xelt:value>\n"
                                "<xelt:value name=\"tags\" type=\"list\">\n"
                                "  <xelt:value type=\"raw\">a</xelt:value>\n"
                                "  <xelt:value type=\"raw\">b</xelt:value>\n"
                                "</xelt:value>\n"
                                "<xelt:value name=\"opt\" type=\"dict\">\n"
                                "  <xelt:value name=\"x\" type=\"json\">null</xelt:value>\n"
                                "</xelt:value>\n"
                                "</xelt:tool_call>\n</xelt:tool_calls>";

// An empty json leaf becomes null, while a blank one is copied as is, giving "\"b\":   ". Tags
// with blanks after "<" or "</", or before ">", are still recognised. Blanks between elements are
// skipped.
TEST(ToolXeltNested, StreamsCallsAsTheSpecifiedEvents) {
  run_cases({
      {"arguments of every kind, raw",
       Markup::Vrl5Nested,
       false,
       {NESTED_CALL},
       Cut::Characters,
       {"0 id:0", "0 name:f",
        "0 args:{\"q\": \"hi\", \"n\": 3, \"tags\": [\"a\", \"b\"], \"opt\": {\"x\": null}}"}},
      {"arguments of every kind, processed",
       Markup::Vrl5Nested,
       true,
       {NESTED_CALL},
       Cut::Characters,
       {"0 id:0", "0 name:f", "0 param:q", "0 value:q=\"hi\"", "0 param:n", "0 value:n=3",
        "0 param:tags", "0 value:tags=[\"a\", \"b\"]", "0 param:opt", "0 value:opt={\"x\": null}"}},
      {"a call with no arguments",
       Markup::Vrl5Nested,
       false,
       {"<xelt:tool_calls><xelt:tool_call id=\"0\" name=\"f\"></xelt:tool_call></xelt:tool_calls>"},
       Cut::Characters,
       {"0 id:0", "0 name:f", "0 args:{}"}},
      {"raw leaves are escaped; blanks before a leaf's close tag belong to it",
       Markup::Vrl5Nested,
       false,
       {"<xelt:tool_calls><xelt:tool_call id=\"0\" name=\"f\"><xelt:value name=\"s\" type=\"raw\">"
        "say \"hi\"\n\\ </xelt:value></xelt:tool_call></xelt:tool_calls>"},
       Cut::Characters,
       {"0 id:0", "0 name:f", "0 args:{\"s\": \"say \\\"hi\\\"\\n\\\\ \"}"}},
      {"empty and blank json leaves",
       Markup::Vrl5Nested,
       false,
       {"<xelt:tool_calls><xelt:tool_call id=\"0\" name=\"f\"><xelt:value name=\"a\" type=\"json\">"
        "</xelt:value><xelt:value name=\"b\" type=\"json\">  </xelt:value></xelt:tool_call>"
        "</xelt:tool_calls>"},
       Cut::Characters,
       {"0 id:0", "0 name:f", "0 args:{\"a\": null, \"b\":   }"}},
      {"unnamed list items have no keys; an unnamed dict entry has the key \"\"",
       Markup::Vrl5Nested,
       false,
       {"<xelt:tool_calls><xelt:tool_call id=\"0\" name=\"f\"><xelt:value name=\"l\" type=\"list\">"
        "<xelt:value type=\"json\">1</xelt:value><xelt:value type=\"dict\"><xelt:value "
        "type=\"raw\">v</xelt:value></xelt:value><xelt:value type=\"list\"></xelt:value>"
        "</xelt:value></xelt:tool_call></xelt:tool_calls>"},
       Cut::Characters,
       {"0 id:0", "0 name:f", "0 args:{\"l\": [1, {\"\": \"v\"}, []]}"}},
      {"tags with blanks inside; several calls keep counting",
       Markup::Vrl5Nested,
       false,
       {"<xelt:tool_calls>< xelt:tool_call  id=\"0\" name=\"f\"><xelt:value\tname=\"a\" "
        "type=\"json\">1</ xelt:value ></ xelt:tool_call >\n<xelt:tool_call id=\"1\" name=\"g\">"
        "</xelt:tool_call></xelt:tool_calls><xelt:tool_calls><xelt:tool_call id=\"2\" name=\"h\">"
        "</xelt:tool_call></xelt:tool_calls>"},
       Cut::Whole,
       {"0 id:0", "0 name:f", "0 args:{\"a\": 1}", "1 id:1", "1 name:g", "1 args:{}", "2 id:2",
        "2 name:h", "2 args:{}"}},
  });
}

// "ab</xelt:va" emits "ab" and holds the tail, which could still begin the leaf's close tag.
TEST(ToolXeltNested, HoldsBackAPartialCloseTag) {
  FilterImpl filter = new_filter(testing::tool_options(Markup::Vrl5Nested, false));
  EXPECT_EQ(describe_all(filter.write_text(
                "<xelt:tool_calls><xelt:tool_call id=\"0\" name=\"f\"><xelt:value name=\"s\" "
                "type=\"raw\">ab</xelt:va")),
            (std::vector<std::string>{"0 id:0", "0 name:f", "0 args:{\"s\": \"", "0 args:ab"}));
  // "ry>" shows the tail was not a close tag, so the held text is emitted as leaf content.
  EXPECT_EQ(describe_all(filter.write_text("ry>")),
            (std::vector<std::string>{"0 args:</xelt:vary>"}));
  // The real close tag ends the leaf, and only the closing quote follows "c".
  EXPECT_EQ(describe_all(filter.write_text("c</xelt:value>")),
            (std::vector<std::string>{"0 args:c\""}));
}

TEST(ToolXeltText, Helpers) {
  struct Decode {
    std::string in, out;
  };
  // Only the five named entities decode, and each decodes once: "&amp;lt;" gives "&lt;", not "<".
  // Numeric "&#60;", unknown "&foo;", a lone "&" and an unfinished "&am" stay as written. In
  // "&&lt;" the first "&" stays and "&lt;" decodes.
  for (const Decode& d :
       std::vector<Decode>{{"a &lt;b&gt; &quot;c&quot; &apos;d&apos;", "a <b> \"c\" 'd'"},
                           {"&amp;lt;", "&lt;"},
                           {"&amp;amp;", "&amp;"},
                           {"&#60; &foo; & &am", "&#60; &foo; & &am"},
                           {"&&lt;", "&<"}}) {
    EXPECT_EQ(decode_xml_entities(d.in), d.out) << d.in;
  }
  // The number of trailing bytes to hold back because they may still become an entity.
  struct Hold {
    std::string text;
    bool final;
    std::size_t held;
  };
  // "a &quot" holds 5 bytes because its semicolon has not arrived yet. "a &x" holds none, since
  // "&x" starts no entity. With final set, nothing is held. In "&lt; &a" only "&a" (2 bytes) is
  // held.
  for (const Hold& h : std::vector<Hold>{{"a &", false, 1},
                                         {"a &am", false, 3},
                                         {"a &quot", false, 5},
                                         {"a &amp;", false, 0},
                                         {"a &x", false, 0},
                                         {"a &am", true, 0},
                                         {"&lt; &a", false, 2},
                                         {"", false, 0}}) {
    EXPECT_EQ(split_xml_entity_holdback(h.text, h.final), h.held) << h.text;
  }
  EXPECT_EQ(json::json_escape_string("a\"b\\c\b\f\n\r\t\x01\x1f/\xc3\xa9"),
            "a\\\"b\\\\c\\b\\f\\n\\r\\t\\u0001\\u001f/\xc3\xa9");
  // The quoted value is returned with its blanks kept. An unclosed quote or a missing attribute
  // gives nullopt, while empty quotes give "", which differs from an absent attribute.
  EXPECT_EQ(extract_attr("id=\"1\" name=\"x y\"", "name"), "x y");
  EXPECT_EQ(extract_attr("id=\"1\" name=\"x", "name"), std::nullopt);
  EXPECT_EQ(extract_attr("id=\"1\"", "name"), std::nullopt);
  EXPECT_EQ(extract_attr("name=\"\"", "name"), "");

  using Kind = PartialMatchResult::Kind;
  // The expected match kind and, for a full or partial match, the byte offset where the tag
  // begins.
  struct Close {
    std::string text;
    Kind kind;
    std::size_t start;
  };
  // Blanks are allowed after "</" and before ">". A text ending in a possible prefix of the tag is
  // a partial match, while "ab</xelt:vary" cannot become one. In "</xelt:value <", the only
  // candidate is the final "<" at offset 13, so the earlier tag without ">" is passed over.
  for (const Close& c : std::vector<Close>{{"ab</xelt:value>", Kind::FullMatch, 2},
                                           {"ab</ xelt:value\n>", Kind::FullMatch, 2},
                                           {"ab<", Kind::PartialMatch, 2},
                                           {"ab</ \t", Kind::PartialMatch, 2},
                                           {"ab</xelt:va", Kind::PartialMatch, 2},
                                           {"ab</ xelt:value  ", Kind::PartialMatch, 2},
                                           {"ab</xelt:vary", Kind::NoMatch, 0},
                                           {"a<b", Kind::NoMatch, 0},
                                           {"</xelt:value <", Kind::PartialMatch, 13},
                                           {"ab", Kind::NoMatch, 0}}) {
    LeafClose r = find_leaf_value_close(c.text);
    EXPECT_EQ(r.kind, c.kind) << c.text;
    // Start is compared only for expected matches, so the 0 written for NoMatch rows is never
    // checked.
    if (r.kind == c.kind && c.kind != Kind::NoMatch) {
      EXPECT_EQ(r.start, c.start) << c.text;
    }
  }
}

} // namespace
} // namespace quenlo::parsing
