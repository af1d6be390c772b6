// Fuzzes the filter's write path: random presets and settings, then an output that is either
// random bytes or assembled from the markup the presets know, cut into tokens at random places.
// Every run must finish without a sanitizer report. For assembled outputs (valid UTF-8) the
// token cuts must not matter: the texts, citations, search queries and tool calls collected over
// the stream equal those of the same output written as one token.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "parsing/filter.h"
#include "parsing/options.h"
#include "text/utf8.h"

namespace {

using namespace quenlo::parsing;

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "filter_fuzz: %s\n", what);
  std::abort();
}

// Pieces an output is assembled from: the special tokens and markers of every preset, citation
// and tool-call markup, and text with multi-byte characters and white space.
// clang-format off
const char* const PIECES[] = {
    "<|START_THINKING|>", "<|END_THINKING|>", "<|START_RESPONSE|>", "<|END_RESPONSE|>",
    "<|START_TEXT|>", "<|END_TEXT|>", "<|START_ACTION|>", "<|END_ACTION|>", "<xelt:tool_calls>",
    "</xelt:tool_calls>", "Grounded answer:", "Answer:", "Plan:", "Reflection:", "Action:",
    "Relevant Documents:", "Cited Documents:", "Search:", "|||", "\n", "<co>", "</co: 0:[1,2]>",
    "</co: 1:[0],2:[3]>", "</co: >", "<co: 1,2>", "</co: 1,2>", "<co", "</co: ", ">", "<",
    "Hello", " world", "  ", "\t", "\r\n", "h\xC3\xA9llo", "\xE2\x9C\x93", "\xF0\x9F\x98\x80",
    "\xC2\xA0", "STOP", "END",
    "[{\"tool_call_id\": \"0\", \"tool_name\": \"search\", \"parameters\": {\"q\": \"x\", \"n\": [1, {\"a\": null}]}}]",
    "{\"tool_name\": \"a\", \"parameters\": {}}", "\"", "\\", "{", "}", "[", "]", ",", ":",
    "<xelt:tool_call id=\"c1\" name=\"search\">", "</xelt:tool_call>",
    "<xelt:param name=\"q\">", "</xelt:param>", "&amp;", "&lt;", "&#", "0;"};
const char* const TOKENS[] = {
    "<|START_RESPONSE|>", "<|END_RESPONSE|>", "<|START_THINKING|>", "<|START_ACTION|>",
    "<xelt:tool_calls>", "Answer:", "|||", "\n", "STOP", "END", "x"};
// clang-format on

std::string pick(FuzzedDataProvider& in, const char* const* list, std::size_t n) {
  return list[in.ConsumeIntegralInRange<std::size_t>(0, n - 1)];
}

FilterOptions random_options(FuzzedDataProvider& in) {
  FilterOptions o;
  const int steps = in.ConsumeIntegralInRange(0, 6);
  for (int i = 0; i < steps; ++i) {
    switch (in.ConsumeIntegralInRange(0, 19)) {
    case 0:
      o.vrl3();
      break;
    case 1:
      o.vrl4();
      break;
    case 2:
      o.vrl5();
      break;
    case 3:
      o.handle_rag();
      break;
    case 4:
      o.handle_multi_hop();
      break;
    case 5:
      o.handle_search_query();
      break;
    case 6:
      o.start_in_answer();
      break;
    case 7:
      o.with_stream_non_grounded_answer();
      break;
    case 8:
      o.with_stream_processed_params();
      break;
    case 9:
      o.with_stream_tool_actions();
      break;
    case 10:
      o.with_left_trimmed();
      break;
    case 11:
      o.with_right_trimmed();
      break;
    case 12:
      o.with_chunk_size(in.ConsumeIntegralInRange<std::size_t>(0, 8));
      break;
    case 13:
      o.with_inclusive_stops({pick(in, TOKENS, std::size(TOKENS))});
      break;
    case 14:
      o.with_exclusive_stops({pick(in, TOKENS, std::size(TOKENS))});
      break;
    case 15:
      o.remove_token(pick(in, TOKENS, std::size(TOKENS)));
      break;
    case 16:
      o.with_xelt_decode_xml_text(in.ConsumeBool());
      break;
    case 17:
      o.with_xelt_nested_xml(in.ConsumeBool());
      break;
    case 18:
      o.no_tools();
      break;
    default:
      o.with_document_ids({{"doc-a", "doc-b"}, {in.ConsumeRandomLengthString(8)}});
      break;
    }
  }
  return o;
}

// What a stream produced, gathered over all its results.
struct Collected {
  std::string content;
  std::string reasoning;
  std::vector<FilterCitation> citations;
  std::map<std::size_t, std::string> search_queries;
  std::map<std::size_t, AccumulatedToolCall> tool_calls;

  void add(FilterAggregatedResult&& r) {
    if ((r.content && r.content->empty()) || (r.reasoning && r.reasoning->empty()))
      fault("a present string is empty");
    if (r.content) content += *r.content;
    if (r.reasoning) reasoning += *r.reasoning;
    for (auto& c : r.citations) {
      if (c.start_index > c.end_index) fault("citation ends before it starts");
      citations.push_back(std::move(c));
    }
    for (auto& q : r.search_queries)
      search_queries[q.index] += q.text;
    for (auto& t : r.tool_calls) {
      AccumulatedToolCall& call = tool_calls[t.index];
      call.index = t.index;
      if (!t.id.empty()) call.id = t.id;
      if (!t.name.empty()) call.name = t.name;
      call.arguments += t.arguments;
      for (auto& p : t.processed_params)
        call.processed_params.push_back(std::move(p));
    }
  }
};

Collected run(const FilterOptions& options, const std::vector<std::string>& tokens) {
  FilterImpl filter = new_filter(options);
  Collected out;
  for (const auto& token : tokens)
    out.add(filter.write_decoded(token));
  out.add(filter.flush_partials());
  // A flushed filter is stopped: later tokens produce nothing.
  if (!filter.write_decoded("Hello <|START_RESPONSE|>x").empty()) fault("output after flush");
  return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const FilterOptions options = random_options(in);
  const bool assembled = in.ConsumeBool();

  std::string output;
  if (assembled) {
    const int pieces = in.ConsumeIntegralInRange(0, 40);
    for (int i = 0; i < pieces; ++i)
      output += pick(in, PIECES, std::size(PIECES));
  } else {
    output = in.ConsumeRandomLengthString(512);
  }

  // Cut points: a run of token lengths, the remaining bytes of the input choosing them.
  std::vector<std::string> tokens;
  std::size_t pos = 0;
  while (pos < output.size()) {
    std::size_t len = in.remaining_bytes() > 0 ? in.ConsumeIntegralInRange<std::size_t>(0, 12)
                                               : output.size() - pos;
    len = std::min(len, output.size() - pos);
    tokens.push_back(output.substr(pos, len));
    pos += len;
  }

  Collected split = run(options, tokens);
  if (!assembled) return 0;

  Collected whole = run(options, {output});
  if (!quenlo::text::is_valid_utf8(split.content) || !quenlo::text::is_valid_utf8(split.reasoning))
    fault("invalid UTF-8 out of valid UTF-8 in");
  if (split.content != whole.content) fault("content depends on the token cuts");
  if (split.reasoning != whole.reasoning) fault("reasoning depends on the token cuts");
  if (split.citations != whole.citations) fault("citations depend on the token cuts");
  if (split.search_queries != whole.search_queries)
    fault("search queries depend on the token cuts");
  for (auto& [index, call] : split.tool_calls) {
    auto it = whole.tool_calls.find(index);
    if (it == whole.tool_calls.end() || it->second.id != call.id || it->second.name != call.name ||
        it->second.arguments != call.arguments)
      fault("tool calls depend on the token cuts");
  }
  if (split.tool_calls.size() != whole.tool_calls.size())
    fault("tool calls depend on the token cuts");
  return 0;
}
