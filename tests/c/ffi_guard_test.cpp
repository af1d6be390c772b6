// The guard behind the C filter calls: how a result is converted, and how a failure during the
// run or the conversion becomes an error record. A result string holding a NUL byte cannot become
// a C string, which is the one failure the conversion itself can meet.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "ffi/convert.h"
#include "quenlo.h"

namespace {

using quenlo::ffi::guarded_filter_result;
using quenlo::parsing::FilterAggregatedResult;

// Frees the record when the test scope ends, so an ASSERT that returns early still releases it.
struct Owned {
  CFilterResult* record;
  explicit Owned(CFilterResult* r) : record(r) {}
  ~Owned() { quenlo_aggregated_result_free(record); }
};

// Fills every field of the aggregate so one run exercises every conversion: a call with parameters
// and one without, and a citation source with result indices and one without.
FilterAggregatedResult full_result() {
  FilterAggregatedResult r;
  r.content = "answer";
  // Present but empty, to tell an empty string apart from an absent one after conversion.
  r.reasoning = "";
  // Fields are index, id, name, raw arguments and processed parameters; the first parameter value
  // starts with a quote character.
  r.tool_calls.push_back({2, "call_2", "search", R"({"q":"x"})", {{"q", "\"x"}, {"n", "1"}}});
  r.tool_calls.push_back({3, "call_3", "noop", "{}", {}});
  // Source 0 carries result indices and a document id; source 5 carries neither. The trailing true
  // marks the citation as thinking.
  r.citations.push_back({1, 4, "abc", {{0, {1, 2}, {"doc"}}, {5, {}, {}}}, true});
  r.search_queries.push_back({7, "cats"});
  return r;
}

TEST(FfiGuard, ConvertsEveryField) {
  // The producer runs inside the guard and returns normally, so the record must carry a result and
  // no error.
  Owned out(guarded_filter_result([] { return full_result(); }));
  ASSERT_NE(out.record, nullptr);
  ASSERT_EQ(out.record->error, nullptr);
  const CFilterAggregatedResult* a = out.record->result;
  ASSERT_NE(a, nullptr);
  EXPECT_STREQ(a->content, "answer");
  EXPECT_STREQ(a->reasoning, ""); // present but empty is "", not NULL
  ASSERT_EQ(a->tool_calls_len, 2u);
  EXPECT_EQ(a->tool_calls[0].index, 2u);
  EXPECT_STREQ(a->tool_calls[0].id, "call_2");
  EXPECT_STREQ(a->tool_calls[0].name, "search");
  EXPECT_STREQ(a->tool_calls[0].arguments, R"({"q":"x"})");
  ASSERT_EQ(a->tool_calls[0].processed_params_len, 2u);
  EXPECT_STREQ(a->tool_calls[0].processed_params[1].name, "n");
  EXPECT_STREQ(a->tool_calls[0].processed_params[0].value_delta, "\"x");
  // An empty vector becomes a NULL pointer with length 0, unlike the empty reasoning string, which
  // stays "".
  EXPECT_EQ(a->tool_calls[1].processed_params, nullptr);
  EXPECT_EQ(a->tool_calls[1].processed_params_len, 0u);
  ASSERT_EQ(a->citations_len, 1u);
  const CFilterCitation& c = a->citations[0];
  EXPECT_EQ(c.start_index, 1u);
  EXPECT_EQ(c.end_index, 4u);
  EXPECT_TRUE(c.is_thinking);
  ASSERT_EQ(c.sources_len, 2u);
  ASSERT_EQ(c.sources[0].tool_result_indices_len, 2u);
  EXPECT_EQ(c.sources[0].tool_result_indices[1], 2u);
  EXPECT_EQ(c.sources[1].tool_call_index, 5u);
  // The same rule holds one level deeper, for a source without result indices.
  EXPECT_EQ(c.sources[1].tool_result_indices, nullptr);
  ASSERT_EQ(a->search_queries_len, 1u);
  EXPECT_EQ(a->search_queries[0].index, 7u);
  EXPECT_STREQ(a->search_queries[0].text, "cats");
}

// Each failure gives `result` NULL and the internal-failure text; the half-built tree of a failed
// conversion is released (the sanitizer build checks that nothing leaks).
TEST(FfiGuard, FailuresBecomeErrorRecords) {
  // The explicit length keeps the NUL byte and the 'b' after it; constructing from the literal
  // alone would stop at the NUL.
  const std::string nul("a\0b", 3);
  struct Case {
    const char* name;
    std::function<FilterAggregatedResult()> produce;
    const char* error;
  };
  // The cases cover a NUL at each depth of the tree, an exception with a message, one with an
  // empty message, and a thrown non-exception.
  const Case cases[] = {
      {"NUL in the content",
       [&] {
         FilterAggregatedResult r;
         r.content = nul;
         return r;
       },
       "internal error: a result string contained null bytes"},
      {"NUL deep in a tree, after other arrays were filled",
       [&] {
         FilterAggregatedResult r = full_result();
         // The NUL goes into the last array, so the conversion fails after content, tool calls and
         // citations have already been built.
         r.search_queries.push_back({8, nul});
         return r;
       },
       "internal error: a result string contained null bytes"},
      {"NUL in a parameter name",
       [&] {
         FilterAggregatedResult r = full_result();
         // The call at index 1 had no parameters, so this adds one whose name holds the NUL.
         r.tool_calls[1].processed_params.push_back({nul, "1"});
         return r;
       },
       "internal error: a result string contained null bytes"},
      {"exception with a message",
       []() -> FilterAggregatedResult { throw std::logic_error("broken invariant"); },
       "internal error: broken invariant"},
      {"exception without a message",
       []() -> FilterAggregatedResult { throw std::runtime_error(""); },
       "internal error: unknown error"},
      {"something that is not an exception", []() -> FilterAggregatedResult { throw 42; },
       "internal error: unknown error"},
  };
  // Each record goes through Owned, so error records are freed too. SCOPED_TRACE names the case in
  // any failure.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Owned out(guarded_filter_result(c.produce));
    ASSERT_NE(out.record, nullptr);
    EXPECT_EQ(out.record->result, nullptr);
    EXPECT_STREQ(out.record->error, c.error);
  }
}

// copy_error never gives up: a message with a NUL becomes a fixed replacement text.
// copy_string_or_empty falls back to "", and only copy_string throws. The test releases each copy
// with std::free.
TEST(FfiGuard, ErrorAndStringCopies) {
  const std::string nul("x\0y", 3);
  char* e = quenlo::ffi::copy_error(nul);
  EXPECT_STREQ(e, "error message contained null bytes");
  std::free(e);
  e = quenlo::ffi::copy_error("plain");
  EXPECT_STREQ(e, "plain");
  std::free(e);
  char* s = quenlo::ffi::copy_string_or_empty(nul);
  EXPECT_STREQ(s, "");
  std::free(s);
  EXPECT_THROW(quenlo::ffi::copy_string(nul), std::runtime_error);
}

} // namespace
