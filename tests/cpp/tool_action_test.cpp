// The format-3/4 tool-call parser: the JSON list of call objects, streamed token by token.
#include <gtest/gtest.h>

#include "tool_test_util.h"
#include "json/json.h"

namespace quenlo::parsing {
namespace {

using testing::characters;
using testing::describe_all;
using testing::describe_merged;

constexpr std::string_view EXAMPLE =
    "<|START_ACTION|>[\n"
    "    {\"tool_call_id\": \"0\", \"tool_name\": \"web_search\", \"parameters\": "
    "{\"query\": \"weather\", \"num\": 5}}\n"
    "]<|END_ACTION|>";

enum class Cut { Characters, Whole, Tokens };

struct Case {
  const char* name;
  bool processed;
  std::vector<std::string> input; // one text (cut as `cut` says) or the tokens themselves
  Cut cut;
  std::vector<std::string> expected; // describe_merged of all events
};

std::vector<std::string> tokens_of(const Case& c) {
  if (c.cut == Cut::Tokens) return c.input;
  std::string text;
  for (const auto& piece : c.input)
    text += piece;
  if (c.cut == Cut::Whole) return {text};
  return characters(text);
}

TEST(ToolAction, StreamsCallsAsTheSpecifiedEvents) {
  const std::string ex(EXAMPLE);
  const std::vector<Case> cases = {
      {"example, processed",
       true,
       {ex},
       Cut::Characters,
       {"0 id:0", "0 name:web_search", "0 param:query", "0 value:query=\"weather\"", "0 param:num",
        "0 value:num=5"}},
      {"example, raw",
       false,
       {ex},
       Cut::Characters,
       {"0 id:0", "0 name:web_search", "0 args:{\"query\": \"weather\", \"num\": 5}"}},
      {"example in one piece, raw",
       false,
       {ex},
       Cut::Whole,
       {"0 id:0", "0 name:web_search", "0 args:{\"query\": \"weather\", \"num\": 5}"}},
      {"second call of a list gets index 1",
       true,
       {"<|START_ACTION|>[{\"tool_call_id\": \"0\", \"tool_name\": \"a\", \"parameters\": "
        "{\"x\": 1}}, {\"tool_call_id\": \"1\", \"tool_name\": \"b\", \"parameters\": {\"y\": "
        "[1, 2]}}]<|END_ACTION|>"},
       Cut::Characters,
       {"0 id:0", "0 name:a", "0 param:x", "0 value:x=1", "1 id:1", "1 name:b", "1 param:y",
        "1 value:y=[1, 2]"}},
      {"ids and names keep their escaped quotes",
       true,
       {"<|START_ACTION|>[{\"tool_call_id\": \"a\\\"b\", \"tool_name\": \"n\\\\\", "
        "\"parameters\": {\"p\\\"q\": true}}]<|END_ACTION|>"},
       Cut::Characters,
       {"0 id:a\\\"b", "0 name:n\\\\", "0 param:p\\\"q", "0 value:p\\\"q=true"}},
      {"key spelt tool_call",
       false,
       {"<|START_ACTION|>[{\"tool_call\": \"7\", \"tool_name\": \"t\", \"parameters\": {\"a\": "
        "null}}]<|END_ACTION|>"},
       Cut::Whole,
       {"0 id:7", "0 name:t", "0 args:{\"a\": null}"}},
      {"values of every kind, processed",
       true,
       {"<|START_ACTION|>[{\"tool_call_id\": \"0\", \"tool_name\": \"t\", \"parameters\": "
        "{\"s\": \"a}, \\\"b\\\" [c\", \"o\": {\"k\": [1, {\"z\": \"}\"}]}, \"t\": true, "
        "\"f\": false, \"n\": null, \"x\": -1.5e3, \"e\": \"\"}}]<|END_ACTION|>"},
       Cut::Characters,
       {"0 id:0", "0 name:t", "0 param:s", "0 value:s=\"a}, \\\"b\\\" [c\"", "0 param:o",
        "0 value:o={\"k\": [1, {\"z\": \"}\"}]}", "0 param:t", "0 value:t=true", "0 param:f",
        "0 value:f=false", "0 param:n", "0 value:n=null", "0 param:x", "0 value:x=-1.5e3",
        "0 param:e", "0 value:e=\"\""}},
      {"a blank token inside a string is emitted with the next token",
       true,
       {"<|START_ACTION|>[{\"tool_call_id\": \"0\", \"tool_name\": \"t\", \"parameters\": {\"q\": ",
        "\"hello", " ", "world", "\"}}]", "<|END_ACTION|>"},
       Cut::Tokens,
       {"0 id:0", "0 name:t", "0 param:q", "0 value:q=\"hello world\""}},
      {"a token ending in a blank keeps the blank",
       true,
       {"<|START_ACTION|>[{\"tool_call_id\": \"0\", \"tool_name\": \"t\", \"parameters\": {\"q\": ",
        "\"hello ", "world  ", "\"}}]", "<|END_ACTION|>"},
       Cut::Tokens,
       {"0 id:0", "0 name:t", "0 param:q", "0 value:q=\"hello world  \""}},
      {"a basic value cut before its blank and comma",
       true,
       {"<|START_ACTION|>[{\"tool_call_id\": \"0\", \"tool_name\": \"t\", \"parameters\": {\"a\": ",
        "12", " ", ", \"b\": 3}}]<|END_ACTION|>"},
       Cut::Tokens,
       {"0 id:0", "0 name:t", "0 param:a", "0 value:a=12", "0 param:b", "0 value:b=3"}},
      {"empty parameters: no parameter events, the index still advances",
       true,
       {"<|START_ACTION|>[{\"tool_call_id\": \"0\", \"tool_name\": \"a\", \"parameters\": {}}, "
        "{\"tool_call_id\": \"1\", \"tool_name\": \"b\", \"parameters\": {\"x\": 1}}]"
        "<|END_ACTION|>"},
       Cut::Characters,
       {"0 id:0", "0 name:a", "1 id:1", "1 name:b", "1 param:x", "1 value:x=1"}},
      {"empty parameters in raw mode give the arguments {}",
       false,
       {"<|START_ACTION|>[{\"tool_call_id\": \"0\", \"tool_name\": \"a\", \"parameters\": {}}, "
        "{\"tool_call_id\": \"1\", \"tool_name\": \"b\", \"parameters\": {\"x\": 1}}]"
        "<|END_ACTION|>"},
       Cut::Characters,
       {"0 id:0", "0 name:a", "0 args:{}", "1 id:1", "1 name:b", "1 args:{\"x\": 1}"}},
      {"parameters that are not an object in raw mode give {}",
       false,
       {"<|START_ACTION|>[{\"tool_call_id\": \"0\", \"tool_name\": \"a\", \"parameters\": null}]"
        "<|END_ACTION|>"},
       Cut::Characters,
       {"0 id:0", "0 name:a", "0 args:{}"}},
      {"indentation of raw parameters is stripped up to eight blanks",
       false,
       {"<|START_ACTION|>[\n    {\n        \"tool_call_id\": \"0\",\n        \"tool_name\": "
        "\"t\",\n"
        "        \"parameters\": {\n            \"a\": 1,\n    \"b\": 2\n        }\n    }\n]"
        "<|END_ACTION|>"},
       Cut::Characters,
       {"0 id:0", "0 name:t", "0 args:{\n    \"a\": 1,\n\"b\": 2\n}"}},
      {"Unicode blanks count as blanks in the keys",
       false,
       {"<|START_ACTION|>[{\"tool_call_id\":\u00a0\"0\", \"tool_name\":\u2003\"t\", "
        "\"parameters\":\u3000{\"a\": 1}}]<|END_ACTION|>"},
       Cut::Characters,
       {"0 id:0", "0 name:t", "0 args:{\"a\": 1}"}},
      {"several action blocks keep counting",
       false,
       {"<|START_ACTION|>[{\"tool_call_id\": \"0\", \"tool_name\": \"a\", \"parameters\": {\"x\": "
        "1}}]<|END_ACTION|><|START_RESPONSE|>ok<|END_RESPONSE|><|START_ACTION|>[{\"tool_call_id\":"
        " \"0\", \"tool_name\": \"b\", \"parameters\": {\"y\": 2}}]<|END_ACTION|>"},
       Cut::Characters,
       {"0 id:0", "0 name:a", "0 args:{\"x\": 1}", "text:o", "text:k", "1 id:0", "1 name:b",
        "1 args:{\"y\": 2}"}},
      {"non-ASCII text in names and values, cut inside characters",
       true,
       {"<|START_ACTION|>[{\"tool_call_id\": \"0\", \"tool_name\": \"r\xc3", "\xa9", "sum\xe2\x82",
        "\xac\", \"parameters\": {\"k\": \"\xf0\x9f\x98", "\x80\"}}]<|END_ACTION|>"},
       Cut::Tokens,
       {"0 id:0", "0 name:r\xc3\xa9sum\xe2\x82\xac", "0 param:k",
        "0 value:k=\"\xf0\x9f\x98\x80\""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FilterImpl filter = new_filter(testing::tool_options(testing::Markup::Vrl4, c.processed));
    std::vector<FilterOutput> events = testing::all_events(filter, tokens_of(c));
    EXPECT_EQ(describe_merged(events), c.expected);
  }
}

TEST(ToolAction, WithoutIdsParsingStartsAtTheToolName) {
  FilterOptions options = testing::tool_options(testing::Markup::Vrl4, false);
  options.parse_tool_call_ids = false;
  FilterImpl filter = new_filter(options);
  auto events = testing::all_events(
      filter, characters("<|START_ACTION|>[{\"tool_call_id\": \"9\", \"tool_name\": \"t\", "
                         "\"parameters\": {\"a\": 1}}]<|END_ACTION|>"));
  EXPECT_EQ(describe_merged(events), (std::vector<std::string>{"0 name:t", "0 args:{\"a\": 1}"}));
}

TEST(ToolAction, NothingIsEmittedUntilTheDecidingTokenArrives) {
  struct Step {
    std::string token;
    std::vector<std::string> events; // describe_all of this write's events
  };
  const std::vector<Step> steps = {
      {"<|START_ACTION|>[{\"tool_call_id\": \"0\", \"tool_name\": \"web_", {"0 id:0"}},
      // A text ending in a backslash waits as a whole, the finished name included.
      {"search\", \"parameters\": {\"q\": \"a\\", {}},
      {"n", {"0 name:web_search", "0 param:q", "0 value:q=\"a\\n"}},
      {"b\\\\", {}},
      {"\"", {"0 value:q=b\\\\\""}},
      {" }}", {}},
      {"]", {}},
      {"<|END_ACTION|>", {}},
  };
  FilterImpl filter = new_filter(testing::tool_options(testing::Markup::Vrl4, true));
  for (const Step& step : steps) {
    SCOPED_TRACE(step.token);
    EXPECT_EQ(describe_all(filter.write_text(step.token)), step.events);
  }
  EXPECT_EQ(filter.action.tool_index, 1u);
}

TEST(ToolAction, WithoutStreamingNothingIsEmittedButCallsAreCounted) {
  for (bool processed : {false, true}) {
    FilterOptions options = testing::tool_options(testing::Markup::Vrl4, processed);
    options.stream_tool_actions = false;
    FilterImpl filter = new_filter(options);
    auto events = testing::all_events(
        filter, characters("<|START_ACTION|>[{\"tool_call_id\": \"0\", \"tool_name\": \"a\", "
                           "\"parameters\": {\"x\": \"a b \", \"y\": [1]}}, {\"tool_call_id\": "
                           "\"1\", \"tool_name\": \"b\", \"parameters\": {}}]<|END_ACTION|>"));
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(filter.action.tool_index, 2u);
  }
}

TEST(ToolAction, WholeOutputGivesCompleteCalls) {
  FilterImpl filter = new_filter(testing::tool_options(testing::Markup::Vrl4, false));
  FilterAggregatedResult result = filter.process_full_text(
      "<|START_THINKING|>Look it up.<|END_THINKING|>" + std::string(EXAMPLE));
  ASSERT_EQ(result.tool_calls.size(), 1u);
  EXPECT_EQ(result.tool_calls[0].id, "0");
  EXPECT_EQ(result.tool_calls[0].name, "web_search");
  EXPECT_EQ(json::Json::parse(result.tool_calls[0].arguments),
            json::Json::parse(R"({"query": "weather", "num": 5})"));
  EXPECT_EQ(result.reasoning, "Look it up.");
}

} // namespace
} // namespace quenlo::parsing
