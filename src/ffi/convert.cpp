// Allocation, string copies and error texts of the C interface.
#include "ffi/convert.h"

#include <cstring>
#include <exception>
#include <stdexcept>

namespace quenlo::ffi {

namespace {

// Uses malloc so the C caller can release each string with free. The NUL terminator is written
// even for an empty view; memcpy is skipped then because an empty view's data may be null.
char* copy_raw(std::string_view s) {
  auto* p = static_cast<char*>(std::malloc(s.size() + 1));
  if (p == nullptr) out_of_memory();
  if (!s.empty()) std::memcpy(p, s.data(), s.size());
  p[s.size()] = '\0';
  return p;
}

bool has_nul(std::string_view s) {
  return s.find('\0') != std::string_view::npos;
}

// Only the tool call index and the result indices are copied. The index array is NULL for an empty
// list, because new_records returns NULL for zero.
void fill_source(const parsing::Source& in, CSource& out) {
  out.tool_call_index = in.tool_call_index;
  out.tool_result_indices = new_records<std::size_t>(in.tool_result_indices.size());
  out.tool_result_indices_len = in.tool_result_indices.size();
  for (std::size_t i = 0; i < in.tool_result_indices.size(); ++i)
    out.tool_result_indices[i] = in.tool_result_indices[i];
}

// The sources array and its count are attached before the sources are filled, and the text is
// copied last. If copy_string throws, everything already allocated is still reachable for
// free_citation.
void fill_citation(const parsing::FilterCitation& in, CFilterCitation& out) {
  out.start_index = in.start_index;
  out.end_index = in.end_index;
  out.is_thinking = in.is_thinking;
  out.sources = new_records<CSource>(in.sources.size());
  out.sources_len = in.sources.size();
  for (std::size_t i = 0; i < in.sources.size(); ++i)
    fill_source(in.sources[i], out.sources[i]);
  out.text = copy_string(in.text);
}

// The params array and its count are attached first, so a throw from any copy_string leaves
// allocated strings reachable. Unfilled slots are zeroed, and freeing them does nothing.
void fill_tool_call(const parsing::AccumulatedToolCall& in, CAccumulatedToolCall& out) {
  out.index = in.index;
  out.processed_params = new_records<CFilterToolParameter>(in.processed_params.size());
  out.processed_params_len = in.processed_params.size();
  out.id = copy_string(in.id);
  out.name = copy_string(in.name);
  out.arguments = copy_string(in.arguments);
  for (std::size_t i = 0; i < in.processed_params.size(); ++i) {
    out.processed_params[i].name = copy_string(in.processed_params[i].name);
    out.processed_params[i].value_delta = copy_string(in.processed_params[i].value_delta);
  }
}

// Relies on free(NULL) doing nothing, so a citation whose text or sources were never set can still
// be released.
void free_citation(CFilterCitation& c) {
  std::free(c.text);
  for (std::size_t i = 0; i < c.sources_len; ++i)
    std::free(c.sources[i].tool_result_indices);
  std::free(c.sources);
}

void free_tool_call(CAccumulatedToolCall& t) {
  std::free(t.id);
  std::free(t.name);
  std::free(t.arguments);
  for (std::size_t i = 0; i < t.processed_params_len; ++i) {
    std::free(t.processed_params[i].name);
    std::free(t.processed_params[i].value_delta);
  }
  std::free(t.processed_params);
}

} // namespace

// A NUL inside a result would cut the C string short, so copy_string throws instead.
// guarded_filter_result turns that into the record's error text.
char* copy_string(std::string_view s) {
  if (has_nul(s)) throw std::runtime_error("a result string contained null bytes");
  return copy_raw(s);
}

// A text with a NUL is replaced whole by "", not cut at the NUL.
char* copy_string_or_empty(std::string_view s) {
  return copy_raw(has_nul(s) ? "" : s);
}

// An error text must still reach the caller, so a NUL swaps it for a fixed message rather than
// throwing.
char* copy_error(std::string_view s) {
  return copy_raw(has_nul(s) ? NUL_IN_ERROR : s);
}

// Rethrows the exception in flight to learn its type. bad_alloc aborts, a std::exception gives its
// what() text, and anything else becomes "unknown error". For example, runtime_error("x") yields
// "internal error: x".
char* current_failure_text() noexcept {
  std::string message;
  try {
    throw;
  } catch (const std::bad_alloc&) {
    out_of_memory();
  } catch (const std::exception& e) {
    message = e.what();
  } catch (...) {
  }
  if (message.empty()) message = "unknown error";
  if (has_nul(message)) message = NUL_IN_ERROR;
  return copy_raw(std::string(INTERNAL_FAILURE_PREFIX) + message);
}

void fill_aggregated(const parsing::FilterAggregatedResult& in, CFilterAggregatedResult& out) {
  // Arrays are attached with their counts before their elements are filled, so a failure half way
  // leaves a tree that free_aggregated releases completely.
  out.tool_calls = new_records<CAccumulatedToolCall>(in.tool_calls.size());
  out.tool_calls_len = in.tool_calls.size();
  out.citations = new_records<CFilterCitation>(in.citations.size());
  out.citations_len = in.citations.size();
  out.search_queries = new_records<CSearchQueryDelta>(in.search_queries.size());
  out.search_queries_len = in.search_queries.size();
  // content and reasoning stay NULL when absent, so the C caller can tell a missing field from an
  // empty string.
  if (in.content) out.content = copy_string(*in.content);
  if (in.reasoning) out.reasoning = copy_string(*in.reasoning);
  for (std::size_t i = 0; i < in.tool_calls.size(); ++i)
    fill_tool_call(in.tool_calls[i], out.tool_calls[i]);
  for (std::size_t i = 0; i < in.citations.size(); ++i)
    fill_citation(in.citations[i], out.citations[i]);
  for (std::size_t i = 0; i < in.search_queries.size(); ++i) {
    out.search_queries[i].index = in.search_queries[i].index;
    out.search_queries[i].text = copy_string(in.search_queries[i].text);
  }
}

// Walks each array only up to its recorded length and relies on free(NULL) doing nothing. A tree
// left partly filled by a throwing fill_aggregated is therefore released completely, and the
// record itself is freed last.
void free_aggregated(CFilterAggregatedResult* r) noexcept {
  if (r == nullptr) return;
  std::free(r->content);
  std::free(r->reasoning);
  for (std::size_t i = 0; i < r->tool_calls_len; ++i)
    free_tool_call(r->tool_calls[i]);
  std::free(r->tool_calls);
  for (std::size_t i = 0; i < r->citations_len; ++i)
    free_citation(r->citations[i]);
  std::free(r->citations);
  for (std::size_t i = 0; i < r->search_queries_len; ++i)
    std::free(r->search_queries[i].text);
  std::free(r->search_queries);
  std::free(r);
}

} // namespace quenlo::ffi
