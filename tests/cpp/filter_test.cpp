// The streaming filter: presets, the write path (keys split across tokens, stops, chunking,
// trimming), the visible-text handlers and whole-output processing.
#include "parsing/filter.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "text/log.h"

namespace quenlo::parsing {
namespace {

using Tokens = std::vector<std::string>;

// Filters built from this preset start in reasoning mode, as IsReasoningAndDefaultFilter shows.
FilterOptions vrl4() {
  return FilterOptions().vrl4();
}

// Everything a stream of writes produced, merged, with the flush at the end.
struct Collected {
  // Concatenated across every write and the final flush; an absent part adds nothing.
  std::string content;
  std::string reasoning;
  std::vector<FilterCitation> citations;
  std::vector<SearchQueryDelta> queries;
  std::vector<FilterAggregatedResult> per_write; // one per write, then the flush
};

// Takes the options by value and moves them into the filter, writes each token in order, flushes,
// and folds every result into one Collected.
Collected stream(FilterOptions options, const Tokens& tokens) {
  FilterImpl filter = new_filter(std::move(options));
  Collected c;
  // Citations and queries are copied out before the result is moved into per_write, so
  // per_write[i] belongs to token i and the last entry is the flush.
  auto take = [&](FilterAggregatedResult r) {
    if (r.content) c.content += *r.content;
    if (r.reasoning) c.reasoning += *r.reasoning;
    for (auto& x : r.citations)
      c.citations.push_back(x);
    for (auto& q : r.search_queries)
      c.queries.push_back(q);
    c.per_write.push_back(std::move(r));
  };
  for (const auto& t : tokens)
    take(filter.write_decoded(t));
  take(filter.flush_partials());
  return c;
}

// Expected citations are in the answer by default, so thinking defaults to false.
FilterCitation citation(std::size_t start, std::size_t end, std::string text,
                        std::vector<Source> sources, bool thinking = false) {
  return FilterCitation{start, end, std::move(text), std::move(sources), thinking};
}

TEST(FilterOptions, PresetsAndSettings) {
  FilterOptions defaults;
  EXPECT_TRUE(defaults.special_tokens.empty());
  // With a chunk size of 1, any write may emit output at once.
  EXPECT_EQ(defaults.chunk_size, 1u);
  EXPECT_TRUE(defaults.xelt_decode_xml_text);
  EXPECT_FALSE(defaults.right_trimmed || defaults.stream_tool_actions || defaults.xelt_nested_xml);
  EXPECT_EQ(defaults.initial_mode, FilterMode::PlainText);

  // vrl5 on top of vrl3 removes the action keys, adds the xelt tool-call keys, keeps
  // START_RESPONSE, and flips the xelt flags.
  FilterOptions v5 = FilterOptions().vrl3().vrl5();
  EXPECT_FALSE(v5.special_tokens.contains("<|START_ACTION|>"));
  EXPECT_FALSE(v5.special_tokens.contains("<|END_ACTION|>"));
  EXPECT_TRUE(v5.special_tokens.contains("<xelt:tool_calls>"));
  EXPECT_TRUE(v5.special_tokens.contains("<|START_RESPONSE|>"));
  EXPECT_TRUE(v5.xelt_tool_calls && v5.xelt_nested_xml && !v5.xelt_decode_xml_text);

  // no_tools removes both kinds of tool markup but leaves the reasoning end token set.
  FilterOptions no_tools = FilterOptions().vrl3().no_tools();
  for (auto key : {"<|START_ACTION|>", "<|END_ACTION|>", "<xelt:tool_calls>", "</xelt:tool_calls>"})
    EXPECT_FALSE(no_tools.special_tokens.contains(key)) << key;
  EXPECT_EQ(no_tools.reasoning_end_token, std::optional<std::string>("<|END_THINKING|>"));
  // On options without tool keys, no_tools changes nothing, down to equality of the whole record.
  EXPECT_EQ(FilterOptions().no_tools(), FilterOptions());

  EXPECT_EQ(FilterOptions().vrl4().remove_token("<|NOPE|>"), FilterOptions().vrl4());
  // A second call replaces the stop list; it does not append to it.
  EXPECT_EQ(
      FilterOptions().with_inclusive_stops({"a"}).with_inclusive_stops({"b", "c"}).inclusive_stops,
      (std::vector<std::string>{"b", "c"}));
  // Order matters: the preset's initial mode overrides an earlier start_in_answer, while a later
  // start_in_answer sets GroundedAnswer.
  EXPECT_EQ(FilterOptions().start_in_answer().vrl4().initial_mode, FilterMode::Reasoning);
  EXPECT_EQ(FilterOptions().vrl4().start_in_answer().initial_mode, FilterMode::GroundedAnswer);

  // A later preset overrides the modes of keys they share; the union of keys stays.
  FilterOptions combined = FilterOptions().handle_rag().handle_search_query();
  EXPECT_TRUE(combined.special_tokens.contains("Grounded answer:"));
  EXPECT_TRUE(combined.special_tokens.contains("Search:"));
}

TEST(Filter, Vrl4ReasoningThenAnswerTokenByToken) {
  Tokens tokens{
      "I should",     " look.", "<|END_THINKING|>", "<|START_RESPONSE|>", "Hello ", "<co>", "world",
      "</co: 0:[1]>", "!",      "<|END_RESPONSE|>"};
  Collected c = stream(vrl4(), tokens);
  EXPECT_EQ(c.reasoning, "I should look.");
  EXPECT_EQ(c.content, "Hello world!");
  ASSERT_EQ(c.citations.size(), 1u);
  // Positions count emitted content: "Hello " is 6 characters, so "world" spans 6 to 11. Its
  // source is tool call 0, result 1.
  EXPECT_EQ(c.citations[0], citation(6, 11, "world", {Source{0, {1}, {}}}));
  // per_write[2] and per_write[3] belong to END_THINKING and START_RESPONSE.
  EXPECT_TRUE(c.per_write[2].empty()); // the special tokens themselves produce nothing
  EXPECT_TRUE(c.per_write[3].empty());
  EXPECT_TRUE(c.per_write.back().empty()); // flush after END_RESPONSE
}

TEST(Filter, SpecialTokenSplitAcrossWrites) {
  FilterImpl f = new_filter(FilterOptions().vrl4().start_in_answer());
  // "<|START_" may grow into a key, so the whole write is held, including the "Hi " before it.
  EXPECT_TRUE(f.write_decoded("Hi <|START_").empty());
  EXPECT_EQ(f.pending(), "Hi <|START_");
  FilterAggregatedResult r = f.write_decoded("THINKING|>hmm");
  // Once the key completes, the held text comes out as content without its trailing blank, and the
  // text after the key is reasoning.
  EXPECT_EQ(r.content, std::optional<std::string>("Hi"));
  EXPECT_EQ(r.reasoning, std::optional<std::string>("hmm"));
  EXPECT_TRUE(f.is_reasoning());
}

// Every way of cutting a key into two writes gives the same result as one write.
TEST(Filter, KeySplitAtEveryPosition) {
  const std::string text = "thinking<|END_THINKING|>answer<|END_RESPONSE|>ignored";
  // cut runs from 0 to the full size, so a write that is entirely empty is tested at both ends.
  // "ignored" after END_RESPONSE must never appear.
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    Collected c = stream(vrl4(), {text.substr(0, cut), text.substr(cut)});
    EXPECT_EQ(c.reasoning, "thinking") << cut;
    EXPECT_EQ(c.content, "answer") << cut;
  }
}

TEST(Filter, PartialKeyHoldsWholePendingText) {
  FilterImpl f = new_filter(FilterOptions().start_in_answer().vrl3());
  // A "<" that may start a vrl3 key holds back the whole pending text, not just the "<".
  EXPECT_TRUE(f.write_decoded("abc <").empty());
  EXPECT_EQ(f.pending(), "abc <");
  // "<b>" completes no key, so everything held comes out together with the new write.
  EXPECT_EQ(f.write_decoded("b>").content, std::optional<std::string>("abc <b>"));
}

TEST(Filter, ChunkSizeCountsWrites) {
  auto opts = FilterOptions().with_chunk_size(3);
  FilterImpl f = new_filter(opts);
  EXPECT_TRUE(f.write_decoded("a").empty());
  EXPECT_TRUE(f.write_decoded("b").empty());
  // With chunk size 3, output is released only on every third write.
  EXPECT_EQ(f.write_decoded("c").content, std::optional<std::string>("abc"));
  EXPECT_TRUE(f.write_decoded("d").empty());
  EXPECT_TRUE(f.write_decoded("").empty());
  // The held "d" from the fourth write comes out on the sixth, because the two empty writes count
  // toward the three.
  EXPECT_EQ(f.write_decoded("").content, std::optional<std::string>("d")); // empty writes count

  // A key on the second write releases the text before it at once.
  FilterImpl g = new_filter(FilterOptions().vrl4().with_chunk_size(3));
  EXPECT_TRUE(g.write_decoded("think").empty());
  // A key releases the text before it at once, despite the chunk count. "ans" after the key stays
  // held, so content is absent.
  FilterAggregatedResult r = g.write_decoded("ing<|END_THINKING|>ans");
  EXPECT_EQ(r.reasoning, std::optional<std::string>("thinking"));
  EXPECT_FALSE(r.content);

  // 0 behaves like 1.
  FilterImpl z = new_filter(FilterOptions().with_chunk_size(0));
  EXPECT_EQ(z.write_decoded("x").content, std::optional<std::string>("x"));
}

TEST(Filter, Stops) {
  struct Case {
    const char* name;
    FilterOptions options;
    Tokens tokens;
    std::string content;
  };
  std::vector<Case> cases{
      {"inclusive keeps the stop and drops the rest",
       FilterOptions().with_inclusive_stops({"STOP"}),
       {"ab", "cSTOPde"},
       "abcSTOP"},
      {"exclusive drops the stop",
       FilterOptions().with_exclusive_stops({"STOP"}),
       {"ab", "c  STOPde"},
       "abc  "},
      {"exclusive trims with right trimming",
       FilterOptions().with_right_trimmed().with_exclusive_stops({"STOP"}),
       {"ab", "c  STOPde"},
       "abc"},
      {"exclusive at the very start",
       FilterOptions().with_exclusive_stops({"STOP"}),
       {"STOPab"},
       ""},
      {"split stop", FilterOptions().with_exclusive_stops({"STOP"}), {"x ST", "OP y"}, "x "},
      {"both kinds: exclusive wins",
       FilterOptions().with_inclusive_stops({"END"}).with_exclusive_stops({"END"}),
       {"aEND"},
       "a"},
  };
  // After a stop the filter stays stopped, so further writes and the flush produce nothing.
  // Inclusive stops keep their text, exclusive ones drop it, and right trimming also removes the
  // blanks before an exclusive stop.
  for (auto& c : cases) {
    FilterImpl f = new_filter(c.options);
    std::string content;
    for (auto& t : c.tokens) {
      auto r = f.write_decoded(t);
      if (r.content) content += *r.content;
    }
    EXPECT_EQ(content, c.content) << c.name;
    EXPECT_TRUE(f.is_stopped()) << c.name;
    EXPECT_TRUE(f.write_decoded("more").empty()) << c.name;
    EXPECT_TRUE(f.flush_partials().empty()) << c.name;
  }
}

TEST(Filter, InclusiveStopAfterStreamedCitationEmitsOnlyTheRest) {
  FilterImpl f = new_filter(FilterOptions().vrl4().start_in_answer().with_inclusive_stops({"##"}));
  // The open tag is not shown, but the citation's text streams at once.
  EXPECT_EQ(f.write_decoded("A <co>cited").content, std::optional<std::string>("A cited"));
  // Only the text after the streamed citation is emitted up to and including the stop; "cited" is
  // not repeated.
  EXPECT_EQ(f.write_decoded(" more##x").content, std::optional<std::string>(" more##"));
}

TEST(Filter, RagAnswerMarker) {
  // In Ignore mode "Answer:" switches to Answer; inside an answer it is text of that answer, and
  // keys after it in the same write still count.
  auto opts = FilterOptions().handle_rag().with_stream_non_grounded_answer();
  // "junk " is in Ignore mode and dropped. Only with_stream_non_grounded_answer makes the Answer
  // text visible at all.
  Collected c = stream(opts, {"junk Answer: plain", " text"});
  EXPECT_EQ(c.content, "plain text");

  FilterImpl f = new_filter(FilterOptions().handle_rag());
  EXPECT_TRUE(f.write_decoded("Grounded answer: one").content.has_value());
  auto r = f.write_decoded(" Answer: two Grounded answer: three");
  // The second "Grounded answer:" is a key again: the marker is removed and the mode stays
  // GroundedAnswer.
  EXPECT_EQ(r.content, std::optional<std::string>(" Answer: two three"));
  EXPECT_EQ(f.current_mode(), FilterMode::GroundedAnswer);

  // A stop after the marker in the same write is honoured, however the output was cut.
  for (const Tokens& tokens : {Tokens{"Grounded answer: Answer: 42 STOP more"},
                               Tokens{"Grounded answer: Answer: 42", " STOP more"}}) {
    // The exclusive stop drops itself and the blank before it, ending the grounded section; the
    // blank after the marker stays in the content.
    Collected stopped = stream(FilterOptions().handle_rag().with_exclusive_stops({"STOP"}), tokens);
    EXPECT_EQ(stopped.content, " Answer: 42") << tokens.size();
  }
}

// A stop ends the current section like any key: the text before it is handled by that section's
// handler, so ignored text stays ignored, reasoning stays reasoning and citations are parsed.
TEST(Filter, StopsEndTheCurrentSection) {
  struct Case {
    const char* name;
    FilterOptions options;
    Tokens tokens;
    std::string content;
    std::string reasoning;
    std::size_t citations;
  };
  std::vector<Case> cases{
      {"ignored preamble",
       FilterOptions().handle_rag().with_inclusive_stops({"STOP"}),
       {"secret preamble STOP"},
       "",
       "",
       0},
      {"reasoning",
       FilterOptions().vrl4().with_exclusive_stops({"STOP"}),
       {"<|START_THINKING|>abcd STOP"},
       "",
       "abcd",
       0},
      {"reasoning, inclusive: the blank before the stop stays",
       FilterOptions().vrl4().with_inclusive_stops({"STOP"}),
       {"<|START_THINKING|>abcd STOP"},
       "",
       "abcd STOP",
       0},
      {"citation before the stop",
       FilterOptions().vrl4().with_exclusive_stops({"STOP"}),
       {"<|START_RESPONSE|>Hi <co>a</co: 0:[1]> STOP"},
       "Hi a",
       "",
       1},
      {"plain text keeps whitespace without trimming",
       FilterOptions().with_inclusive_stops({"\n\n"}),
       {"a  \n\nb"},
       "a  \n\n",
       "",
       0},
  };
  for (auto& c : cases) {
    // Every cut of the single token is tried, including an empty first or second write.
    for (std::size_t cut = 0; cut <= c.tokens[0].size(); ++cut) {
      const std::string& t = c.tokens[0];
      // Cases: an ignored preamble stays ignored even with an inclusive stop; reasoning loses its
      // trailing blank before an exclusive stop; the citation is still parsed; plain text keeps
      // all whitespace.
      Collected got = stream(c.options, {t.substr(0, cut), t.substr(cut)});
      EXPECT_EQ(got.content, c.content) << c.name << " cut " << cut;
      EXPECT_EQ(got.reasoning, c.reasoning) << c.name << " cut " << cut;
      EXPECT_EQ(got.citations.size(), c.citations) << c.name << " cut " << cut;
    }
  }
}

TEST(Filter, SearchQueries) {
  const std::string text = "Search: first query|||second query\n";
  // A streamed query may arrive in several fragments, so the fragments are joined per index. No
  // index above 1 may appear, which would mean a separator was counted twice.
  auto check = [](const Collected& c, const char* how) {
    std::string q0, q1;
    for (auto& q : c.queries)
      (q.index == 0 ? q0 : q1) += q.text;
    EXPECT_EQ(q0, "first query") << how;
    EXPECT_EQ(q1, "second query") << how;
    for (auto& q : c.queries)
      EXPECT_LE(q.index, 1u) << how;
  };
  check(stream(FilterOptions().handle_search_query(), {text}), "one write");
  Tokens chars;
  // One byte per write; the text is ASCII, so no character is cut.
  for (char ch : text)
    chars.emplace_back(1, ch);
  check(stream(FilterOptions().handle_search_query(), chars), "char by char");

  // A separator right after "Search:" does not advance the index.
  Collected c = stream(FilterOptions().handle_search_query(), {"Search:|||only\n"});
  ASSERT_EQ(c.queries.size(), 1u);
  // A single delta at index 0, without the newline that ends the query.
  EXPECT_EQ(c.queries[0], (SearchQueryDelta{0, "only"}));

  // The second word arriving with the separator keeps its space and the query's index.
  FilterImpl f = new_filter(FilterOptions().handle_search_query());
  f.write_decoded("Search: alpha");
  auto r = f.write_decoded(" beta|||gamma");
  ASSERT_EQ(r.search_queries.size(), 2u);
  // The blank belongs to the query, so " beta" keeps it and stays at index 0; the separator moves
  // "gamma" to index 1.
  EXPECT_EQ(r.search_queries[0], (SearchQueryDelta{0, " beta"}));
  EXPECT_EQ(r.search_queries[1], (SearchQueryDelta{1, "gamma"}));
}

TEST(Filter, NoToolsReleasesHeldTextAtReasoningEnd) {
  FilterImpl f = new_filter(FilterOptions().vrl4().no_tools());
  // The trailing "<" may start a key, so all of "x <" is held.
  EXPECT_TRUE(f.write_decoded("x <").empty());
  // The end token sends "x" to reasoning without its blank. The "<" after it comes out as content
  // in the same write instead of waiting.
  auto r = f.write_decoded("|END_THINKING|><");
  EXPECT_EQ(r.reasoning, std::optional<std::string>("x"));
  EXPECT_EQ(r.content, std::optional<std::string>("<"));
  // Tool markup is ordinary text now.
  EXPECT_EQ(f.write_decoded("<|START_ACTION|>").content,
            std::optional<std::string>("<|START_ACTION|>"));
}

TEST(Filter, IsReasoningAndDefaultFilter) {
  FilterImpl f = new_filter(vrl4());
  // A vrl4 filter starts in reasoning mode, and END_THINKING leaves it.
  EXPECT_TRUE(f.is_reasoning());
  f.write_decoded("<|END_THINKING|>");
  EXPECT_FALSE(f.is_reasoning());

  // A default-built filter has no keys and no trimming, so whitespace and key-like markup pass
  // through unchanged.
  FilterImpl plain;
  EXPECT_EQ(plain.write_decoded("  as is  ").content, std::optional<std::string>("  as is  "));
  EXPECT_EQ(plain.write_decoded("<|END_THINKING|>").content,
            std::optional<std::string>("<|END_THINKING|>"));
}

TEST(Filter, Trimming) {
  // Right trimming holds whitespace until more text follows.
  {
    FilterImpl f = new_filter(FilterOptions().with_right_trimmed());
    EXPECT_EQ(f.write_decoded("word").content, std::optional<std::string>("word"));
    // The lone blank is held, since it could be trailing, and is released in front of the next
    // text.
    EXPECT_TRUE(f.write_decoded(" ").empty());
    EXPECT_EQ(f.write_decoded("next").content, std::optional<std::string>(" next"));
  }
  // Left trimming strips only the first piece that has more than whitespace.
  {
    FilterImpl f = new_filter(FilterOptions().with_left_trimmed());
    EXPECT_TRUE(f.write_decoded(" \n").empty());
    EXPECT_TRUE(f.pending().empty()); // consumed, the flag stays set
    // Only "a" loses its leading blanks; from then on leading whitespace is kept.
    EXPECT_EQ(f.write_decoded("  a").content, std::optional<std::string>("a"));
    EXPECT_EQ(f.write_decoded("  b").content, std::optional<std::string>("  b"));
  }
  // Unicode whitespace counts (U+3000 and U+00A0).
  {
    FilterImpl f = new_filter(FilterOptions().with_left_trimmed().with_right_trimmed());
    EXPECT_EQ(f.write_decoded("\u3000x\u00a0").content, std::optional<std::string>("x"));
  }
  // Whitespace at the end of a section is dropped with it; the initial mode trims its start only
  // when left trimming was asked for, a mode entered through a key always does.
  Collected c = stream(vrl4(), {"  think  ", "<|END_THINKING|>", " answer ", "<|END_RESPONSE|>"});
  // Started in reasoning without left trimming, the leading blanks stay; the trailing ones go at
  // END_THINKING.
  EXPECT_EQ(c.reasoning, "  think");
  Collected d = stream(vrl4(), {"<|START_THINKING|>", "  think  ", "<|END_THINKING|>"});
  // Entered through START_THINKING, the reasoning loses its leading blanks as well.
  EXPECT_EQ(d.reasoning, "think");
  // The answer keeps its leading blank and loses the trailing one at END_RESPONSE.
  EXPECT_EQ(c.content, " answer");
}

TEST(Filter, Utf8Guard) {
  // A character cut between writes comes out whole.
  {
    FilterImpl f;
    // The first two bytes of a three-byte sequence: nothing is emitted until the last byte
    // arrives.
    EXPECT_TRUE(f.write_decoded("\xE2\x82").empty());
    EXPECT_EQ(f.write_decoded("\xAC").content, std::optional<std::string>("\xE2\x82\xAC"));
  }
  // A longer text ending inside a character emits the complete part and keeps the rest.
  {
    FilterImpl f;
    // Only the complete prefix "price " comes out; the two lead bytes wait.
    EXPECT_EQ(f.write_decoded("price \xE2\x82").content, std::optional<std::string>("price "));
    EXPECT_EQ(f.write_decoded("\xAC!").content, std::optional<std::string>("\xE2\x82\xAC!"));
  }
  // An invalid byte becomes U+FFFD and is reported at warn level.
  {
    std::vector<std::string> lines;
    text::log::Sink sink;
    sink.context = &lines;
    // The sink records the log target and the message for each warning.
    sink.write = [](void* ctx, const text::log::Record& r) {
      static_cast<std::vector<std::string>*>(ctx)->emplace_back(std::string(r.target) + " " +
                                                                std::string(r.message));
    };
    text::log::set_sink(sink, text::log::Level::Warn);
    FilterImpl f;
    EXPECT_EQ(f.write_decoded("ab\xFF"
                              "cd")
                  .content,
              std::optional<std::string>("ab\uFFFDcd"));
    // The sink is cleared before asserting, so a failed assertion cannot leave it pointing at the
    // local vector.
    text::log::clear_sink();
    ASSERT_EQ(lines.size(), 1u);
    // One warning, naming the filter's log target and listing the bytes of the write.
    EXPECT_EQ(lines[0],
              "tarvex_quenlo::parsing::filter emitting invalid utf8: [97, 98, 255, 99, 100]");
  }
  // A stream that ends inside a character flushes U+FFFD rather than losing the bytes silently.
  {
    FilterImpl f;
    // The start of a four-byte sequence is held. The flush replaces it with a single U+FFFD.
    EXPECT_TRUE(f.write_decoded("\xF0\x9F").empty());
    EXPECT_EQ(f.flush_partials().content, std::optional<std::string>("\uFFFD"));
  }
}

TEST(Filter, ModesWithoutOutput) {
  // Non-grounded answers are dropped unless streamed; reasoning needs the tool-action flag.
  Collected c = stream(FilterOptions().handle_rag(), {"Answer: hidden"});
  EXPECT_EQ(c.content, "");
  FilterOptions quiet;
  // Set directly rather than through a preset, so stream_tool_actions keeps its false default.
  quiet.initial_mode = FilterMode::Reasoning;
  Collected r = stream(quiet, {"silent", " thoughts"});
  EXPECT_EQ(r.reasoning, "");
}

// ---- citations -------------------------------------------------------------------------------

struct CitationCase {
  const char* name;
  // true parses the "tool:[results]" close-tag form; false parses the legacy "<co: ...>" form,
  // whose list becomes the results of tool 0.
  bool multi_tool;
  Tokens tokens;
  std::string content;
  std::vector<FilterCitation> citations;
};

TEST(Citations, Table) {
  // Positions count characters, not bytes: "héllo " is 6 characters though 7 bytes, so "wörld"
  // spans 6 to 11.
  std::vector<CitationCase> cases{
      {"multi-tool",
       true,
       {"Hello <co>world</co: 0:[0,1]>"},
       "Hello world",
       {citation(6, 11, "world", {Source{0, {0, 1}, {}}})}},
      {"legacy",
       false,
       {"Hello <co: 0,1>world</co: 0,1>"},
       "Hello world",
       {citation(6, 11, "world", {Source{0, {0, 1}, {}}})}},
      {"positions count characters",
       true,
       {"h\u00e9llo <co>w\u00f6rld</co: 1:[2]>"},
       "h\u00e9llo w\u00f6rld",
       {citation(6, 11, "w\u00f6rld", {Source{1, {2}, {}}})}},
      {"split open tag",
       true,
       {"Hello <c", "o>wor", "ld</co: 0:[1]>"},
       "Hello world",
       {citation(6, 11, "world", {Source{0, {1}, {}}})}},
      {"close tag pause that is not a close tag",
       true,
       {"a <co>x </c", "ode> y</co: 0:[0]>"},
       "a x </code> y",
       {citation(2, 13, "x </code> y", {Source{0, {0}, {}}})}},
      {"close tag alone is text", true, {"see </co: 0:[1]> here"}, "see </co: 0:[1]> here", {}},
      {"empty citation",
       true,
       {"<co></co: 0:[1]>"},
       "",
       {citation(0, 0, "", {Source{0, {1}, {}}})}},
      {"two citations",
       true,
       {"<co>a</co: 0:[0]> and <co>b</co: 1:[0]>"},
       "a and b",
       {citation(0, 1, "a", {Source{0, {0}, {}}}), citation(6, 7, "b", {Source{1, {0}, {}}})}},
      {"trailing comma in list",
       true,
       {"<co>a</co: 0:[1,2],1:[0],>"},
       "a",
       {citation(0, 1, "a", {Source{0, {1, 2}, {}}, Source{1, {0}, {}}})}},
      {"no bracket gives no sources", true, {"<co>a</co: 0:1>"}, "a", {citation(0, 1, "a", {})}},
      {"blank before bracket keeps it",
       true,
       {"<co>a</co: 0: [1,2]>"},
       "a",
       {citation(0, 1, "a", {Source{0, {2}, {}}})}},
      {"citation never closes", true, {"x <co>open", " text"}, "x open text", {}},
      {"open tag never completes", true, {"x <c"}, "x <c", {}},
      {"positions continue after earlier text",
       true,
       {"ab ", "<co>c</co: 0:[0]>"},
       "ab c",
       {citation(3, 4, "c", {Source{0, {0}, {}}})}},
  };
  // Every case starts in the answer, so no reasoning end token is needed before the citations.
  for (auto& c : cases) {
    FilterOptions opts = FilterOptions().vrl4().start_in_answer();
    opts.multi_tool_citations = c.multi_tool;
    Collected got = stream(opts, c.tokens);
    EXPECT_EQ(got.content, c.content) << c.name;
    EXPECT_EQ(got.citations, c.citations) << c.name;
  }
}

TEST(Citations, StreamingAndHoldBack) {
  FilterImpl f = new_filter(FilterOptions().vrl4().start_in_answer());
  EXPECT_TRUE(f.write_decoded("Hello <c").empty());
  auto r = f.write_decoded("o>wor");
  EXPECT_EQ(r.content, std::optional<std::string>("Hello wor"));
  EXPECT_EQ(f.pending(), "<co>wor");
  r = f.write_decoded("ld</co: 0:[1]>");
  EXPECT_EQ(r.content, std::optional<std::string>("ld"));
  ASSERT_EQ(r.citations.size(), 1u);
  EXPECT_EQ(r.citations[0], citation(6, 11, "world", {Source{0, {1}, {}}}));

  // With non-grounded streaming, an open citation waits whole.
  FilterImpl g =
      new_filter(FilterOptions().vrl4().start_in_answer().with_stream_non_grounded_answer());
  EXPECT_TRUE(g.write_decoded("Hi <co>wor").empty());
  EXPECT_EQ(g.write_decoded("ld</co: 0:[1]>").content, std::optional<std::string>("Hi world"));
}

TEST(Citations, UnclosedCitationReleasedAtSectionEnd) {
  // Streamed text is not repeated; the rest comes out verbatim when the section ends.
  Collected c = stream(vrl4(), {"<|END_THINKING|>", "A <co>b", " </co: 0:", "<|END_RESPONSE|>"});
  EXPECT_EQ(c.content, "A b </co: 0:");
  Collected w = stream(FilterOptions().vrl4().start_in_answer().with_stream_non_grounded_answer(),
                       {"A <co>b", " c"});
  EXPECT_EQ(w.content, "A <co>b c");
}

TEST(Citations, CloseBeforeOpenWaitsAndComesOutVerbatim) {
  Collected c = stream(FilterOptions().vrl4().start_in_answer(), {"x </co: 0:[1]> y <co>z", " w"});
  EXPECT_EQ(c.content, "x </co: 0:[1]> y <co>z w");
  EXPECT_TRUE(c.citations.empty());
}

TEST(Citations, ReasoningCitationsAndDocumentIds) {
  FilterOptions opts = FilterOptions().vrl4();
  opts.document_ids = {{"doc-a", "doc-b"}};
  Collected c = stream(opts, {"<co>t</co: 0:[1,5],3:[0]>"});
  EXPECT_EQ(c.reasoning, "t");
  ASSERT_EQ(c.citations.size(), 1u);
  EXPECT_TRUE(c.citations[0].is_thinking);
  EXPECT_EQ(c.citations[0].sources[0].document_ids, (std::vector<std::string>{"doc-b", ""}));
  EXPECT_TRUE(c.citations[0].sources[1].document_ids.empty());
}

TEST(Citations, Helpers) {
  // Only items that parse as plain non-negative numbers survive: " 2", "-1", "+", the empty item
  // and "x" are dropped, while "+7" gives 7.
  EXPECT_EQ(convert_string_to_int_list("1, 2,+7,-1,+,,x,3"), (std::vector<std::size_t>{1, 7, 3}));
  // A value too large for std::size_t is dropped, not wrapped.
  EXPECT_EQ(convert_string_to_int_list("99999999999999999999"), std::vector<std::size_t>{});
  EXPECT_EQ(parse_multi_tool_source_list(" 0:[1,2],1:[0] ").size(), 2u);
  // A source needs its bracketed list; without it, or with a non-numeric tool index, nothing is
  // parsed.
  EXPECT_TRUE(parse_multi_tool_source_list("0:1").empty());
  EXPECT_TRUE(parse_multi_tool_source_list("x:[1]").empty());
  // A non-numeric item inside the brackets is dropped, but the source and its other indices
  // remain.
  ASSERT_EQ(parse_multi_tool_source_list("0:[a,1]").size(), 1u);
  EXPECT_EQ(parse_multi_tool_source_list("0:[a,1]")[0].tool_result_indices,
            std::vector<std::size_t>{1});
  FilterImpl f;
  // start is the offset of "</co: " (2) and end is the offset of the closing ">" (11). In the
  // legacy form, "1,2" becomes one source with results 1 and 2.
  CitationTag tag = f.find_an_element("ab</co: 1,2> c", "</co: ", false);
  EXPECT_EQ(tag.start, std::optional<std::size_t>(2));
  EXPECT_EQ(tag.end, std::optional<std::size_t>(11));
  ASSERT_EQ(tag.sources.size(), 1u);
  EXPECT_EQ(tag.sources[0].tool_result_indices, (std::vector<std::size_t>{1, 2}));
  // Without a closing ">", start is found and end stays empty.
  tag = f.find_an_element("ab</co", "</co: ", false);
  EXPECT_EQ(tag.start, std::optional<std::size_t>(2));
  EXPECT_FALSE(tag.end);
}

TEST(FindPartial, Table) {
  using K = PartialMatchResult::Kind;
  struct Case {
    std::string text;
    std::vector<std::string> patterns;
    K kind;
    std::size_t position;
  };
  std::vector<Case> cases{
      {"abc<x>", {"<x>", "b"}, K::FullMatch, 1},
      {"abc<x", {"<x>"}, K::PartialMatch, 3},
      {"abc", {"<x>"}, K::NoMatch, 0},
      {"a\xC3", {"\xC3\xA9!"}, K::NoMatch, 0}, // a cut inside a character is not a prefix
      {"a\xC3\xA9", {"\xC3\xA9!"}, K::PartialMatch, 1},
      {"xx<|END", {"<|END_A|>", "<|END_B|>"}, K::PartialMatch, 2},
  };
  for (auto& c : cases) {
    PartialMatchResult r = find_partial(c.text, c.patterns);
    EXPECT_EQ(r.kind, c.kind) << c.text;
    if (r.kind != K::NoMatch) {
      EXPECT_EQ(r.position, c.position) << c.text;
    }
  }
}

// ---- whole outputs and aggregation -----------------------------------------------------------

TEST(Aggregate, MergesByKindAndIndex) {
  // An empty event list aggregates to an empty result.
  EXPECT_TRUE(aggregate({}).empty());
  std::vector<FilterOutput> events(7);
  events[0].text = "a";
  events[1].text = "r";
  events[1].in_reasoning = true;
  events[2].text = "b";
  events[3].tool_call = FilterToolCallDelta{1, "id1", "f", "", FilterToolParameter{"p", "1"}};
  events[4].tool_call = FilterToolCallDelta{0, "", "g", "{}", std::nullopt};
  events[5].tool_call = FilterToolCallDelta{1, "", "", "", FilterToolParameter{"p", "2"}};
  events[6].tool_call = FilterToolCallDelta{1, "", "", "", FilterToolParameter{"q", "3"}};
  // Text events join content or reasoning by their flag. Deltas with the same call index merge:
  // the id comes from the first, and parameters with the same name append their values, so "1" and
  // "2" give "12".
  FilterAggregatedResult r = aggregate(std::move(events));
  EXPECT_EQ(r.content, std::optional<std::string>("ab"));
  EXPECT_EQ(r.reasoning, std::optional<std::string>("r"));
  ASSERT_EQ(r.tool_calls.size(), 2u);
  // Calls come out in ascending index, even though call 0 appeared after call 1.
  EXPECT_EQ(r.tool_calls[0].index, 0u);
  EXPECT_EQ(r.tool_calls[0].arguments, "{}");
  EXPECT_EQ(r.tool_calls[1].id, "id1");
  EXPECT_EQ(r.tool_calls[1].processed_params,
            (std::vector<FilterToolParameter>{{"p", "12"}, {"q", "3"}}));
}

// Fragments of calls that come back to earlier calls, or skip ahead, join the right call.
TEST(Aggregate, FragmentsOutOfOrderJoinTheirCall) {
  // The indices revisit earlier calls and skip 4; each call's expected arguments are its pieces in
  // arrival order.
  const std::vector<std::size_t> order = {2, 0, 2, 1, 0, 5, 3, 1, 5, 0};
  std::vector<FilterOutput> events(order.size());
  std::vector<std::string> expected(6);
  for (std::size_t i = 0; i < order.size(); ++i) {
    const std::string piece = std::to_string(i) + ";";
    events[i].tool_call = FilterToolCallDelta{order[i], "", "", piece, std::nullopt};
    expected[order[i]] += piece;
  }
  FilterAggregatedResult r = aggregate(std::move(events));
  // Five calls, since index 4 never occurs and gets no empty placeholder.
  ASSERT_EQ(r.tool_calls.size(), 5u);
  std::size_t k = 0;
  for (std::size_t index : {0, 1, 2, 3, 5}) {
    EXPECT_EQ(r.tool_calls[k].index, index);
    EXPECT_EQ(r.tool_calls[k++].arguments, expected[index]);
  }
}

TEST(WholeOutput, ProcessFullAndText) {
  const std::string text =
      "Let me think.<|END_THINKING|><|START_RESPONSE|>It is <co>sunny</co: 0:[0]>.<|END_RESPONSE|>";
  FilterImpl a = new_filter(vrl4());
  FilterAggregatedResult whole = a.process_full_text(text);
  EXPECT_EQ(whole.reasoning, std::optional<std::string>("Let me think."));
  EXPECT_EQ(whole.content, std::optional<std::string>("It is sunny."));
  ASSERT_EQ(whole.citations.size(), 1u);
  // After process_full_text the filter is finished, so further writes produce nothing.
  EXPECT_TRUE(a.write_decoded("more").empty());

  FilterImpl b = new_filter(vrl4());
  Tokens tokens;
  for (std::size_t i = 0; i < text.size(); i += 3)
    tokens.push_back(text.substr(i, 3));
  // Feeding the same text as 3-byte tokens through process_full gives an equal result, and nothing
  // is left for a flush.
  EXPECT_EQ(b.process_full(tokens), whole);
  EXPECT_TRUE(b.flush_partials().empty());

  // An unclosed citation at the end comes out verbatim.
  FilterImpl c = new_filter(vrl4());
  FilterAggregatedResult open = c.process_full({"<|END_THINKING|>", "x <co>y"});
  // The open tag itself does not appear in the content.
  EXPECT_EQ(open.content, std::optional<std::string>("x y"));
}

TEST(WholeOutput, ClassifyContentChunks) {
  FilterImpl f = new_filter(vrl4());
  std::vector<bool> flags =
      f.classify_content_chunks({"plan", " more", "<|END_THINKING|>", "Hi", " ", "there"});
  // One flag per chunk: true only for the chunks that yielded answer content. Reasoning, the key
  // and the lone blank give false.
  EXPECT_EQ(flags, (std::vector<bool>{false, false, false, true, false, true}));
  // Classifying chunks leaves the filter unstopped.
  EXPECT_FALSE(f.is_stopped());
}

// ---- streaming equals one-shot -----------------------------------------------------------------

// Outputs written in the presets' markup, cut every way, give the same merged result.
TEST(Filter, AnyCutGivesTheSameResult) {
  struct Sample {
    const char* name;
    std::function<FilterOptions()> options;
    std::string text;
  };
  std::vector<Sample> samples{
      {"vrl4", [] { return FilterOptions().vrl4(); },
       "First I check <co>the docs</co: 0:[0]>.\n<|END_THINKING|><|START_RESPONSE|>The answer is "
       "<co>42</co: 0:[1,2],1:[0]> and <co>caf\u00e9 \u2603</co: 2:[3]>, not 41.  "
       "<|END_RESPONSE|>trailing"},
      {"vrl3", [] { return FilterOptions().vrl3(); },
       "<|START_THINKING|>hmm<|END_THINKING|><|START_RESPONSE|>Yes <co>this</co: 0:[0]>"
       "<|END_RESPONSE|>"},
      {"rag", [] { return FilterOptions().handle_rag(); },
       "Relevant: 1\nAnswer: plain\nGrounded answer: It <co: 0>rains</co: 0,2> today."},
      {"multi-hop", [] { return FilterOptions().handle_multi_hop(); },
       "Plan: look it up\nAction: ```json []```\nRelevant Documents: 0\nCited Documents: 0\n"
       "Grounded answer: Fine <co: 1>weather</co: 1>."},
      {"search", [] { return FilterOptions().handle_search_query(); },
       "Search: weather paris|||weather london\nclimate"},
  };
  for (const auto& s : samples) {
    FilterImpl one = new_filter(s.options());
    // The reference is a one-shot run with the whole text as a single token.
    FilterAggregatedResult expected = one.process_full({s.text});
    // Guards against a vacuous comparison of two empty results.
    ASSERT_TRUE(expected.content || expected.reasoning || !expected.search_queries.empty())
        << s.name;
    // Turns results back into events and re-aggregates them, so per-write output and the one-shot
    // result are compared in the same shape. A reasoning event is added only when reasoning is
    // present.
    auto merged = [](const std::vector<FilterAggregatedResult>& results) {
      std::vector<FilterOutput> events;
      for (const auto& r : results) {
        if (r.reasoning) events.push_back(FilterOutput{*r.reasoning, {}, {}, {}, true});
        events.push_back(FilterOutput{r.content.value_or(""), r.citations, {}, {}, false});
        for (auto& q : r.search_queries)
          events.push_back(FilterOutput{"", {}, q, {}, false});
      }
      return aggregate(std::move(events));
    };
    auto run = [&](const Tokens& tokens) {
      FilterImpl f = new_filter(s.options());
      std::vector<FilterAggregatedResult> results;
      for (const auto& t : tokens)
        results.push_back(f.write_decoded(t));
      results.push_back(f.flush_partials());
      return merged(results);
    };
    // Search queries may be cut into more fragments: compare their concatenation per index.
    auto normalise = [](FilterAggregatedResult r) {
      std::vector<SearchQueryDelta> joined;
      for (auto& q : r.search_queries) {
        if (!joined.empty() && joined.back().index == q.index) {
          joined.back().text += q.text;
        } else {
          joined.push_back(q);
        }
      }
      r.search_queries = joined;
      return r;
    };
    const FilterAggregatedResult want = normalise(merged({expected}));
    const std::string& text = s.text;
    // Every two-way cut, including those with an empty half.
    for (std::size_t cut = 0; cut <= text.size(); ++cut)
      ASSERT_EQ(normalise(run({text.substr(0, cut), text.substr(cut)})), want)
          << s.name << " cut at " << cut;
    Tokens chars;
    for (std::size_t i = 0; i < text.size();) {
      std::size_t len = 1;
      // UTF-8 continuation bytes have the top bits 10, which is what the 0xC0 mask tests; keeping
      // them with their lead byte makes each token one whole character.
      while (i + len < text.size() && (static_cast<unsigned char>(text[i + len]) & 0xC0) == 0x80)
        ++len;
      chars.push_back(text.substr(i, len));
      i += len;
    }
    ASSERT_EQ(normalise(run(chars)), want) << s.name << " characters";
    // A fixed seed makes the 50 rounds of random lengths, each 1 to 9 bytes, the same on every
    // run.
    std::uint32_t seed = 12345;
    for (int round = 0; round < 50; ++round) {
      Tokens tokens;
      for (std::size_t i = 0; i < text.size();) {
        seed = seed * 1103515245u + 12345u;
        std::size_t len = 1 + (seed >> 16) % 9;
        tokens.push_back(text.substr(i, len)); // may cut characters: the filter must cope
        i += len;
      }
      ASSERT_EQ(normalise(run(tokens)), want) << s.name << " random round " << round;
    }
  }
}

// A complete key that a longer or earlier key may still grow around waits for it, so a stop
// sequence inside a special token acts the same however the output was cut.
TEST(Filter, KeyInsideAFormingKeyWaits) {
  for (const Tokens& tokens :
       {Tokens{"ab<|END_TH", "INKING|>cd"}, Tokens{"ab<|END_THINKING|>cd"}}) {
    // The stop "<|END" is a prefix of END_THINKING. The longer key wins, so the text is split into
    // reasoning and content and no stop happens.
    Collected c = stream(FilterOptions().vrl4().with_exclusive_stops({"<|END"}), tokens);
    EXPECT_EQ(c.reasoning, "ab") << tokens.size();
    EXPECT_EQ(c.content, "cd") << tokens.size(); // the longer key wins at one position
  }
  for (const Tokens& tokens :
       {Tokens{"ab<xelt:to", "ol_calls>x"}, Tokens{"ab<xelt:tool_calls>x"}}) {
    // The stop "x" occurs inside "<xelt:tool_calls>"; the key wins over the stop however the
    // output was cut.
    Collected c = stream(FilterOptions().vrl5().with_inclusive_stops({"x"}), tokens);
    EXPECT_EQ(c.reasoning, "ab") << tokens.size();
  }
}

// When a section ends, what its handler left unconsumed comes out verbatim, even after an event.
TEST(Filter, SectionEndReleasesUnconsumedText) {
  for (const Tokens& tokens :
       {Tokens{"<|END_THINKING|>abc <co>def</c", "<|END_RESPONSE|>"},
        Tokens{"<|END_THINKING|>abc <co>de", "f</c<|END_RESPONSE|>"},
        Tokens{"<|END_THINKING|>x <co>y</co: 0:[0]> <", "<|END_RESPONSE|>"}}) {
    Collected c = stream(vrl4(), tokens);
    // The first two samples must give "abc def</c" and the third must give "x y <".
    EXPECT_TRUE(c.content == "abc def</c" || c.content == "x y <") << c.content;
  }
}

// Long stretches that stay pending (ignored text full of "<", a citation open for pages) exercise
// the searches that resume across writes; the result must match the one-shot run.
TEST(Filter, LongPendingStretchesMatchOneShot) {
  // Inside an open citation, 400 repetitions of "<" and "<c" that are not tags keep the text
  // pending.
  std::string text = "r<|END_THINKING|>Intro <co>";
  for (int i = 0; i < 400; ++i)
    text += "cited words " + std::to_string(i) + " < not a tag <c ";
  // After the long citation, a malformed "<co: bad>" gives no citation before the one around "y".
  text += "end</co: 0:[3]> after <co: bad> x <co>y</co: 1:[0]><|END_RESPONSE|>";
  for (int i = 0; i < 400; ++i)
    text += "<div> a <|b <co> ";
  text += "<|START_RESPONSE|>back<|END_RESPONSE|>";
  FilterImpl one = new_filter(vrl4());
  const FilterAggregatedResult want = one.process_full({text});
  ASSERT_EQ(want.citations.size(), 2u);
  EXPECT_TRUE(want.content->ends_with("back"));
  // Byte steps of 1, 3 and 7 are safe here because the text is ASCII.
  for (std::size_t step : {1u, 3u, 7u}) {
    FilterImpl f = new_filter(vrl4());
    std::string content;
    std::vector<FilterCitation> citations;
    auto take = [&](const FilterAggregatedResult& r) {
      if (r.content) content += *r.content;
      citations.insert(citations.end(), r.citations.begin(), r.citations.end());
    };
    for (std::size_t i = 0; i < text.size(); i += step)
      take(f.write_decoded(text.substr(i, step)));
    take(f.flush_partials());
    EXPECT_EQ(content, *want.content) << step;
    EXPECT_EQ(citations, want.citations) << step;
  }
}

} // namespace
} // namespace quenlo::parsing

namespace quenlo::parsing {
namespace {

// Lines logged at warn level or above while `body` runs.
std::vector<std::string> warnings_during(const std::function<void()>& body) {
  // Only each record's message is kept, not its target.
  std::vector<std::string> lines;
  text::log::Sink sink;
  sink.context = &lines;
  sink.write = [](void* ctx, const text::log::Record& r) {
    static_cast<std::vector<std::string>*>(ctx)->emplace_back(r.message);
  };
  text::log::set_sink(sink, text::log::Level::Warn);
  body();
  text::log::clear_sink();
  return lines;
}

// Where the output ends, and where it is cut, must not change what a stop does.
TEST(FilterStops, DecideTheSameAtTheEndOfTheOutputAndAtAnyCut) {
  struct Case {
    FilterOptions options;
    std::string text;
    std::string content;
  };
  // Both "Observation" and "Observation:" end the output at the same place, whether the output
  // ends right after the word or goes on. An inclusive "<|END" inside an unfinished vrl3 key still
  // stops, keeping "<|END".
  const std::vector<Case> cases = {
      {FilterOptions().with_exclusive_stops({"Observation", "Observation:"}),
       "Thought: x Observation", "Thought: x "},
      {FilterOptions().with_exclusive_stops({"Observation", "Observation:"}),
       "Thought: x Observation: y", "Thought: x "},
      {FilterOptions().vrl3().with_inclusive_stops({"<|END"}), "ok <|END_RESP", "ok <|END"},
      {FilterOptions().vrl3().with_inclusive_stops({"<|END"}), "ok <|END", "ok <|END"},
      // A blank before an inclusive stop is followed by the stop's text: it stays.
      {vrl4().with_inclusive_stops({"STOP"}), "<|END_THINKING|>a b STOP tail", "a b STOP"},
      {vrl4().with_inclusive_stops({"STOP"}), "<|END_THINKING|>a b  \nSTOP", "a b  \nSTOP"},
      // An exclusive stop still ends its section: the blank before it goes.
      {vrl4().with_exclusive_stops({"STOP"}), "<|END_THINKING|>a b STOP tail", "a b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The one-shot run, then one byte per write, then every cut with two non-empty halves.
    EXPECT_EQ(new_filter(c.options).process_full_text(c.text).content.value_or(""), c.content);
    Tokens chars;
    for (char ch : c.text)
      chars.emplace_back(1, ch);
    EXPECT_EQ(stream(c.options, chars).content, c.content);
    for (std::size_t cut = 1; cut < c.text.size(); ++cut) {
      EXPECT_EQ(stream(c.options, {c.text.substr(0, cut), c.text.substr(cut)}).content, c.content)
          << "cut at " << cut;
    }
  }
}

// After the reasoning end token of a reasoning-only filter, the release of held-back text must
// not repeat what an open citation already streamed, nor end the citation.
TEST(FilterNoTools, ReleaseAfterReasoningEndKeepsAnOpenCitation) {
  const FilterOptions options = vrl4().no_tools();
  const Tokens tokens = {"think<|END_THINKING|> <co>abc", " def</co: 0:[1]>"};
  FilterAggregatedResult whole = new_filter(options).process_full_text(tokens[0] + tokens[1]);
  FilterAggregatedResult cut = new_filter(options).process_full(tokens);
  // Content starts with the blank after the end token, so the citation spans 1 to 8.
  const std::vector<FilterCitation> expected = {citation(1, 8, "abc def", {Source{0, {1}, {}}})};
  EXPECT_EQ(whole.content, std::optional<std::string>(" abc def"));
  EXPECT_EQ(whole.citations, expected);
  EXPECT_EQ(cut.content, whole.content);
  EXPECT_EQ(cut.citations, expected);
  // The same wherever the token that carries the end token stops inside the citation's text.
  const std::string text = "think<|END_THINKING|> <co>abc def ghi</co: 0:[1]> end.";
  // Offset just past "<co>": the cuts below fall inside the citation's text.
  const std::size_t body = text.find("<co>") + 4;
  for (std::size_t cut = body + 1; cut < text.find("</co"); ++cut) {
    // The first token carries the end token and stops inside the citation; the next 5 bytes are a
    // separate write.
    if (text[cut - 1] == ' ') continue; // a trailing blank is held back, then released
    FilterAggregatedResult split = new_filter(options).process_full(
        {text.substr(0, cut), text.substr(cut, 5), text.substr(cut + 5)});
    EXPECT_EQ(split, new_filter(options).process_full_text(text)) << "cut at " << cut;
  }
  // Held-back text that no citation streamed is still released at once.
  FilterImpl f = new_filter(options);
  // With no citation open, the held "a <" comes out in the same write as the end token.
  EXPECT_EQ(f.write_decoded("think<|END_THINKING|>a <").content, std::optional<std::string>("a <"));
}

// A close tag before an open tag keeps the rest waiting; it is reported once, not on every write.
TEST(FilterCitations, MisorderedTagIsLoggedOnce) {
  FilterImpl f = new_filter(vrl4());
  std::string content;
  const std::vector<std::string> lines = warnings_during([&] {
    // The close tag comes before the open tag, and the later writes keep the text waiting.
    for (const char* token : {"<|START_RESPONSE|>a </co: 0:[1]> b <co>c", " d", " e", " f"}) {
      FilterAggregatedResult r = f.write_decoded(token);
      content += r.content.value_or("");
    }
    content += f.flush_partials().content.value_or("");
  });
  // Four writes and a flush produce exactly one warning.
  ASSERT_EQ(lines.size(), 1u);
  // rfind with position 0 tests that the message starts with the given prefix.
  EXPECT_EQ(lines[0].rfind("Invalid citation: text=", 0), 0u) << lines[0];
  // Both tags come out verbatim, and no text is lost or repeated.
  EXPECT_EQ(content, "a </co: 0:[1]> b <co>c d e f");
}

} // namespace
} // namespace quenlo::parsing
