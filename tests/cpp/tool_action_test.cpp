// The format-3/4 tool-call parser: the JSON list of call objects, streamed token by token.
#include <gtest/gtest.h>

#include "tool_test_util.h"
#include "json/json.h"

namespace quenlo::parsing {
namespace {

using testing::characters;
using testing::describe_all;
using testing::describe_merged;

// A single action block holding one call, with the list and the call indented across lines. The
// first three cases use it, and the whole-output test puts a thinking block in front of it.
constexpr std::string_view EXAMPLE =
    "<|START_ACTION|>[\n"
    "    {\"tool_call_id\": \"0\", \"tool_name\": \"web_search\", \"parameters\": "
    "{\"query\": \"weather\", \"num\": 5}}\n"
    "]<|END_ACTION|>";

// Tells tokens_of how to turn a case's input into writes. Characters splits it into single
// characters, Whole makes one write, and Tokens keeps the pieces exactly as listed, so a case can
// choose its own token boundaries.
enum class Cut { Characters, Whole, Tokens };

struct Case {
  const char* name;
  // Passed as the last argument of tool_options. True cases expect "param:" and "value:" events
  // for each parameter, and false cases expect a single "args:" event per call.
  bool processed;
  std::vector<std::string> input; // one text (cut as `cut` says) or the tokens themselves
  Cut cut;
  // Each entry begins with the call's index, which counts calls across the whole output and is
  // separate from the call's own tool_call_id. Text outside the blocks appears as "text:" entries.
  std::vector<std::string> expected; // describe_merged of all events
};

// For Characters and Whole the pieces are joined first, so the case's own piece boundaries are
// lost. For example, {"ab", "c"} becomes {"a", "b", "c"} under Characters and {"abc"} under Whole.
// Only Tokens keeps the pieces as given.
std::vector<std::string> tokens_of(const Case& c) {
  if (c.cut == Cut::Tokens) return c.input;
  std::string text;
  for (const auto& piece : c.input)
    text += piece;
  if (c.cut == Cut::Whole) return {text};
  return characters(text);
}

// Each case feeds its own fresh filter and compares all the events of the run at once. The
// stepwise test below checks when events appear.
TEST(ToolAction, StreamsCallsAsTheSpecifiedEvents) {
  const std::string ex(EXAMPLE);
  // Several rows pin details that are easy to break. A token holding only a blank inside a string
  // is held back and merged with the next token. Raw parameters lose at most eight blanks of
  // indentation per line. In the several-blocks case the index goes from 0 to 1 across blocks even
  // though both ids are "0", and the response text between the blocks shows up as one text event
  // per character. Non-ASCII cases cut tokens in the middle of multi-byte UTF-8 sequences.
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
    // Labels any failure with the case name, because all cases share this one test.
    SCOPED_TRACE(c.name);
    // A new filter per case is needed because the call index carries over from block to block.
    // Reusing one filter would shift every later case's indices.
    FilterImpl filter = new_filter(testing::tool_options(testing::Markup::Vrl4, c.processed));
    std::vector<FilterOutput> events = testing::all_events(filter, tokens_of(c));
    EXPECT_EQ(describe_merged(events), c.expected);
  }
}

// Turning off parse_tool_call_ids drops the id event even though the text holds "tool_call_id":
// "9". The call index still starts at 0, and the name is the first thing reported.
TEST(ToolAction, WithoutIdsParsingStartsAtTheToolName) {
  FilterOptions options = testing::tool_options(testing::Markup::Vrl4, false);
  options.parse_tool_call_ids = false;
  FilterImpl filter = new_filter(options);
  auto events = testing::all_events(
      filter, characters("<|START_ACTION|>[{\"tool_call_id\": \"9\", \"tool_name\": \"t\", "
                         "\"parameters\": {\"a\": 1}}]<|END_ACTION|>"));
  EXPECT_EQ(describe_merged(events), (std::vector<std::string>{"0 name:t", "0 args:{\"a\": 1}"}));
}

// Compares the events of each write on its own, so the test checks when events come out, not just
// which ones. The parser holds text back until the next token settles what it means.
TEST(ToolAction, NothingIsEmittedUntilTheDecidingTokenArrives) {
  struct Step {
    std::string token;
    // An empty list means this write must produce no events at all.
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
  // Processed mode is used so that value deltas are visible and the moment each delta is released
  // can be checked.
  FilterImpl filter = new_filter(testing::tool_options(testing::Markup::Vrl4, true));
  for (const Step& step : steps) {
    SCOPED_TRACE(step.token);
    // write_text returns only the events produced by this token. The held-back text from the
    // second step therefore has to appear in the third step's result, together with the name that
    // was already finished.
    EXPECT_EQ(describe_all(filter.write_text(step.token)), step.events);
  }
  // One call was parsed, so the index that the next call would get is 1. The closing tokens
  // produced no events but still left the count correct.
  EXPECT_EQ(filter.action_tool_index(), 1u);
}

TEST(ToolAction, WithoutStreamingNothingIsEmittedButCallsAreCounted) {
  // Both modes are run, because turning streaming off has to silence parameter events as well as
  // raw "args" events.
  for (bool processed : {false, true}) {
    FilterOptions options = testing::tool_options(testing::Markup::Vrl4, processed);
    options.stream_tool_actions = false;
    FilterImpl filter = new_filter(options);
    auto events = testing::all_events(
        filter, characters("<|START_ACTION|>[{\"tool_call_id\": \"0\", \"tool_name\": \"a\", "
                           "\"parameters\": {\"x\": \"a b \", \"y\": [1]}}, {\"tool_call_id\": "
                           "\"1\", \"tool_name\": \"b\", \"parameters\": {}}]<|END_ACTION|>"));
    // Nothing is emitted, not even the ids or names.
    EXPECT_TRUE(events.empty());
    // Both calls are counted even though nothing was streamed, including the second call whose
    // parameters are empty.
    EXPECT_EQ(filter.action_tool_index(), 2u);
  }
}

// process_full_text takes the whole output in one call and returns the collected result. The
// thinking block has to end up in reasoning and must not disturb the call that follows it.
TEST(ToolAction, WholeOutputGivesCompleteCalls) {
  FilterImpl filter = new_filter(testing::tool_options(testing::Markup::Vrl4, false));
  FilterAggregatedResult result = filter.process_full_text(
      "<|START_THINKING|>Look it up.<|END_THINKING|>" + std::string(EXAMPLE));
  ASSERT_EQ(result.tool_calls.size(), 1u);
  EXPECT_EQ(result.tool_calls[0].id, "0");
  EXPECT_EQ(result.tool_calls[0].name, "web_search");
  // The arguments are compared as parsed JSON, so any change in spacing between the raw text and
  // the expected text does not matter.
  EXPECT_EQ(json::Json::parse(result.tool_calls[0].arguments),
            json::Json::parse(R"({"query": "weather", "num": 5})"));
  EXPECT_EQ(result.reasoning, "Look it up.");
}

// A call whose parameters are empty, not an object, or hold an unpaired surrogate escape gives the
// same calls whether its block arrives whole, in two pieces or character by character: raw
// arguments "{}" when there is no object to read, and never another call's parameters.
TEST(ToolAction, CallsAreTheSameHoweverTheBlockIsCut) {
  // What one call must yield: its raw arguments text in raw mode, or its processed parameters in
  // processed mode.
  struct Expected {
    std::string raw;                                         // the raw arguments
    std::vector<std::pair<std::string, std::string>> params; // processed: name and value text
  };
  // Only the first call's parameters vary from case to case. The second call is always the same.
  struct Case {
    std::string parameters; // the first call's parameters, as written
    Expected first;
  };
  // The fixed second call. Checking it in every cutting catches the first call's parameters
  // spilling over into the next call.
  const Expected second{"{\"y\": 2}", {{"y", "2"}}};
  // Non-object parameters (null, [], 5 and a string) give "{}" and no processed parameters.
  // Strings with unpaired surrogate escapes are passed through as written, both as raw text and as
  // the value text.
  const std::vector<Case> cases = {
      {"{}", {"{}", {}}},
      {"null", {"{}", {}}},
      {"[]", {"{}", {}}},
      {"5", {"{}", {}}},
      {"\"text\"", {"{}", {}}},
      {"{\"s\": \"\\ud83d\"}", {"{\"s\": \"\\ud83d\"}", {{"s", "\"\\ud83d\""}}}},
      {"{\"s\": \"a\\udc00b\", \"t\": [\"\\ud800\"]}",
       {"{\"s\": \"a\\udc00b\", \"t\": [\"\\ud800\"]}",
        {{"s", "\"a\\udc00b\""}, {"t", "[\"\\ud800\"]"}}}},
  };
  for (const Case& c : cases) {
    const std::string text = "<|START_ACTION|>[{\"tool_call_id\": \"0\", \"tool_name\": \"a\", "
                             "\"parameters\": " +
                             c.parameters +
                             "}, {\"tool_call_id\": \"1\", \"tool_name\": \"b\", \"parameters\": "
                             "{\"y\": 2}}]<|END_ACTION|>";
    SCOPED_TRACE(text);
    std::vector<std::vector<std::string>> cuttings = {{text}, characters(text)};
    // cut runs from 1 to size - 1, so neither part is ever empty.
    for (std::size_t cut = 1; cut < text.size(); ++cut)
      cuttings.push_back({text.substr(0, cut), text.substr(cut)});
    for (bool processed : {false, true}) {
      const FilterOptions options = testing::tool_options(testing::Markup::Vrl4, processed);
      for (const auto& tokens : cuttings) {
        const std::vector<AccumulatedToolCall> calls = testing::tool_calls(options, tokens);
        // The token count identifies which cutting failed: 1 for the whole block, 2 for a split,
        // and the text length for character by character.
        ASSERT_EQ(calls.size(), 2u) << tokens.size() << " tokens";
        for (std::size_t i = 0; i < 2; ++i) {
          // Index 0 is checked against the case's expectation and index 1 against the fixed second
          // call.
          const Expected& want = i == 0 ? c.first : second;
          EXPECT_EQ(calls[i].name, i == 0 ? "a" : "b");
          // Raw mode only fills arguments, so that is the only thing compared.
          if (!processed) {
            EXPECT_EQ(calls[i].arguments, want.raw) << "call " << i;
            continue;
          }
          // Each processed parameter is reduced to its name and the value text gathered for it, in
          // the order the parameters came.
          std::vector<std::pair<std::string, std::string>> params;
          for (const auto& p : calls[i].processed_params)
            params.emplace_back(p.name, p.value_delta);
          EXPECT_EQ(params, want.params) << "call " << i << ", " << tokens.size() << " tokens";
        }
      }
    }
  }
}

// A block whose text ends in a run of backslashes right before the key that closes it: the run can
// never be completed, but the calls before it are whole and must come out whether the block
// arrived in one write (where the run ends the handler's text) or cut before the run.
TEST(ToolAction, BackslashesEndingTheBlockHoldBackOnlyThemselves) {
  // Each case gives a block and the calls it must yield. The run of backslashes before the end
  // marker is never completed.
  struct Case {
    std::string block;                                      // the text between the action tokens
    std::vector<std::pair<std::string, std::string>> calls; // name and raw arguments
  };
  // A call whose parameters are null, which yields the raw arguments "{}".
  const std::string call0 = R"({"tool_call_id": "0", "tool_name": "a", "parameters": null})";
  // A call with an unpaired surrogate escape, which stays in the arguments as written.
  const std::string call1 =
      R"({"tool_call_id": "1", "tool_name": "b", "parameters": {"s": "\ud83d"}})";
  // The first two cases close the list and then add one or three backslashes. The last two stop
  // inside a string value, after "x\" and after "x\\". In both of those the expected raw arguments
  // end at the x.
  const std::vector<Case> cases = {
      {"[" + call0 + ", " + call1 + "]\\", {{"a", "{}"}, {"b", R"({"s": "\ud83d"})"}}},
      {"[" + call1 + "]\\\\\\", {{"b", R"({"s": "\ud83d"})"}}},
      // Cut inside a string: what streamed of the value stays, the dangling escape does not.
      {"[" + call0 + R"(, {"tool_call_id": "1", "tool_name": "b", "parameters": {"s": "x\)",
       {{"a", "{}"}, {"b", R"({"s": "x)"}}},
      {R"([{"tool_call_id": "0", "tool_name": "a", "parameters": {"s": "x\\)",
       {{"a", R"({"s": "x)"}}},
  };
  for (const Case& c : cases) {
    const std::string text = "<|START_ACTION|>" + c.block + "<|END_ACTION|>";
    SCOPED_TRACE(text);
    // The same cuttings as in the previous test, so the trailing backslashes are sometimes the end
    // of a write and sometimes split from the text before them.
    std::vector<std::vector<std::string>> cuttings = {{text}, characters(text)};
    for (std::size_t cut = 1; cut < text.size(); ++cut)
      cuttings.push_back({text.substr(0, cut), text.substr(cut)});
    const FilterOptions options = testing::tool_options(testing::Markup::Vrl4, false);
    for (const auto& tokens : cuttings) {
      std::vector<std::pair<std::string, std::string>> calls;
      for (const auto& call : testing::tool_calls(options, tokens))
        calls.emplace_back(call.name, call.arguments);
      // The token count and the size of the first token identify the cutting, because the two-part
      // splits differ only in where they cut.
      EXPECT_EQ(calls, c.calls) << tokens.size() << " tokens, first " << tokens[0].size();
    }
    // Processed parameters name the same calls, each with its own parameters.
    const FilterOptions processed = testing::tool_options(testing::Markup::Vrl4, true);
    const std::vector<AccumulatedToolCall> whole = testing::tool_calls(processed, {text});
    // The whole block must give as many calls as the raw mode expects, so both modes agree on
    // which calls are complete.
    ASSERT_EQ(whole.size(), c.calls.size());
    for (const auto& tokens : cuttings) {
      const std::vector<AccumulatedToolCall> calls = testing::tool_calls(processed, tokens);
      // The count is asserted before indexing, because the loop below reads whole[i] for every i.
      ASSERT_EQ(calls.size(), whole.size());
      for (std::size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].name, whole[i].name);
        ASSERT_EQ(calls[i].processed_params.size(), whole[i].processed_params.size());
        for (std::size_t j = 0; j < calls[i].processed_params.size(); ++j) {
          EXPECT_EQ(calls[i].processed_params[j].name, whole[i].processed_params[j].name);
          EXPECT_EQ(calls[i].processed_params[j].value_delta,
                    whole[i].processed_params[j].value_delta);
        }
      }
    }
  }
}

} // namespace
} // namespace quenlo::parsing
