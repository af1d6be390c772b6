// Fuzzes the filter's write path: random presets and settings, then an output that is either
// random bytes or assembled from the markup the presets know, cut into tokens at random places.
// Every run must finish without a sanitizer report. For assembled outputs (valid UTF-8) the
// token cuts must not matter: the texts, citations, search queries and tool calls collected over
// the stream equal those of the same output written as one token.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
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

// What the current input did, printed with a fault so it can be reported and replayed.
std::string g_steps;
std::vector<std::string> g_tokens;

std::string escaped(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    }
  }
  return out + "\"";
}

[[noreturn]] void fault(const char* what, const std::string& got = {},
                        const std::string& expected = {}) {
  std::fprintf(stderr, "filter_fuzz: %s\n  options:%s\n  tokens:", what, g_steps.c_str());
  for (const auto& t : g_tokens)
    std::fprintf(stderr, " %s", escaped(t).c_str());
  std::fprintf(stderr, "\n  split gives: %s\n  whole gives: %s\n", escaped(got).c_str(),
               escaped(expected).c_str());
  std::abort();
}

// Pieces an output is assembled from: the special tokens and markers of every preset, tool-call
// markup, and text with multi-byte characters and white space. Citations come whole, in the
// markup the options parse (see `citation`): a stray or misordered citation tag holds the whole
// section back by design, which makes the result depend on where the tokens were cut.
// clang-format off
const char* const PIECES[] = {
    "<|START_THINKING|>", "<|END_THINKING|>", "<|START_RESPONSE|>", "<|END_RESPONSE|>",
    "<|START_TEXT|>", "<|END_TEXT|>", "<|START_ACTION|>", "<|END_ACTION|>", "<xelt:tool_calls>",
    "</xelt:tool_calls>", "Grounded answer:", "Answer:", "Plan:", "Reflection:", "Action:",
    "Relevant Documents:", "Cited Documents:", "Search:", "|||", "\n", "Hello", " world", "  ",
    "\t", "\r\n", "h\xC3\xA9llo", "\xE2\x9C\x93", "\xF0\x9F\x98\x80", "\xC2\xA0", "STOP", "END",
    "[{\"tool_call_id\": \"0\", \"tool_name\": \"search\", \"parameters\": {\"q\": \"x\", \"n\": [1, {\"a\": null}]}}]",
    "{\"tool_name\": \"a\", \"parameters\": {}}", "\"", "\\", "{", "}", "[", "]", ",", ":",
    "<xelt:tool_call id=\"c1\" name=\"search\">", "</xelt:tool_call>",
    "<xelt:param name=\"q\">", "</xelt:param>", "&amp;", "&lt;", "&#", "0;",
    "[{\"tool_call_id\": \"1\", \"tool_name\": \"a\", \"parameters\": null}, {\"tool_call_id\": \"2\", \"tool_name\": \"b\", \"parameters\": {\"s\": \"\\ud83d\"}}]",
    "{\"tool_name\": \"c\", \"parameters\": 5}", "{\"tool_name\": \"d\", \"parameters\": []}",
    "{\"tool_name\": \"e\", \"parameters\": {\"s\": \"x\\udc00\"}}",
    "Observation", "Observation:", "<|END", nullptr};
const char* const MULTI_TOOL_CITATIONS[] = {
    "<co>cit\xC3\xA9" "d</co: 0:[1,2]>", "<co>two</co: 1:[0],2:[3]>", "<co>none</co: >", "<co></co: 0:[4]>"};
const char* const LEGACY_CITATIONS[] = {"<co: 1,2>cit\xC3\xA9" "d</co: 1,2>", "<co: 0>one</co: 0>", "<co: 3></co: 3>"};
// clang-format on

const char* const TOKENS[] = {"<|START_RESPONSE|>",
                              "<|END_RESPONSE|>",
                              "<|START_THINKING|>",
                              "<|START_ACTION|>",
                              "<xelt:tool_calls>",
                              "Answer:",
                              "|||",
                              "\n",
                              "STOP",
                              "END",
                              "Observation",
                              "Observation:",
                              "<|END",
                              "x"};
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
      g_steps += " vrl3";
      break;
    case 1:
      o.vrl4();
      g_steps += " vrl4";
      break;
    case 2:
      o.vrl5();
      g_steps += " vrl5";
      break;
    case 3:
      o.handle_rag();
      g_steps += " handle_rag";
      break;
    case 4:
      o.handle_multi_hop();
      g_steps += " handle_multi_hop";
      break;
    case 5:
      o.handle_search_query();
      g_steps += " handle_search_query";
      break;
    case 6:
      o.start_in_answer();
      g_steps += " start_in_answer";
      break;
    case 7:
      o.with_stream_non_grounded_answer();
      g_steps += " with_stream_non_grounded_answer";
      break;
    case 8:
      o.with_stream_processed_params();
      g_steps += " with_stream_processed_params";
      break;
    case 9:
      o.with_stream_tool_actions();
      g_steps += " with_stream_tool_actions";
      break;
    case 10:
      o.with_left_trimmed();
      g_steps += " with_left_trimmed";
      break;
    case 11:
      o.with_right_trimmed();
      g_steps += " with_right_trimmed";
      break;
    case 12: {
      std::size_t n = in.ConsumeIntegralInRange<std::size_t>(0, 8);
      o.with_chunk_size(n);
      g_steps += " with_chunk_size(" + std::to_string(n) + ")";
      break;
    }
    case 13: {
      std::string stop = pick(in, TOKENS, std::size(TOKENS));
      g_steps += " with_inclusive_stops(" + escaped(stop) + ")";
      o.with_inclusive_stops({stop});
      break;
    }
    case 14: {
      std::string stop = pick(in, TOKENS, std::size(TOKENS));
      g_steps += " with_exclusive_stops(" + escaped(stop) + ")";
      o.with_exclusive_stops({stop});
      break;
    }
    case 15: {
      std::string token = pick(in, TOKENS, std::size(TOKENS));
      g_steps += " remove_token(" + escaped(token) + ")";
      o.remove_token(token);
      break;
    }
    case 16: {
      bool enabled = in.ConsumeBool();
      g_steps += std::string(" with_xelt_decode_xml_text(") + (enabled ? "true)" : "false)");
      o.with_xelt_decode_xml_text(enabled);
      break;
    }
    case 17: {
      bool enabled = in.ConsumeBool();
      g_steps += std::string(" with_xelt_nested_xml(") + (enabled ? "true)" : "false)");
      o.with_xelt_nested_xml(enabled);
      break;
    }
    case 18:
      o.no_tools();
      g_steps += " no_tools";
      break;
    default:
      o.with_document_ids({{"doc-a", "doc-b"}, {in.ConsumeRandomLengthString(8)}});
      g_steps += " with_document_ids";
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

// After the reasoning end token (set by no_tools) the filter releases what it holds back instead
// of waiting, by design, so text held back in the token that carries the end token comes out as
// it stands. The reference for such options cuts the output right after every end token, as a
// model emits it; a cutting is compared with it when each token that goes on past an end token
// holds back nothing there: it goes on with an open citation's text, which streams, ending on a
// letter.
std::vector<std::string> cut_after(const std::string& output, const std::string& end_token) {
  std::vector<std::string> tokens;
  std::size_t from = 0;
  for (std::size_t at = output.find(end_token); at != std::string::npos;
       at = output.find(end_token, at + end_token.size())) {
    tokens.push_back(output.substr(from, at + end_token.size() - from));
    from = at + end_token.size();
  }
  tokens.push_back(output.substr(from));
  return tokens;
}

bool nothing_held_after(const std::vector<std::string>& tokens, const std::string& end_token,
                        std::size_t chunk_size, bool citations_stream) {
  // The filter sees one piece per chunk of writes, and an end token may straddle pieces: what
  // matters is the rest of the piece whose bytes complete each end token.
  // A chunk size of 0 hands every write on, as 1 does.
  const std::size_t per_piece = std::max<std::size_t>(chunk_size, 1);
  std::string output;
  std::vector<std::size_t> piece_ends;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    output += tokens[i];
    if ((i + 1) % per_piece == 0 || i + 1 == tokens.size()) piece_ends.push_back(output.size());
  }
  for (std::size_t at = output.find(end_token); at != std::string::npos;
       at = output.find(end_token, at + end_token.size())) {
    const std::size_t done = at + end_token.size();
    const std::size_t piece_end = *std::lower_bound(piece_ends.begin(), piece_ends.end(), done);
    const std::string rest = output.substr(done, piece_end - done);
    if (rest.empty()) continue;
    const std::size_t open = rest.find("<co>");
    // An open citation's text streams only when the non-grounded answer does not: otherwise the
    // citation is held back whole, and released as it stands.
    if (open == std::string::npos || !citations_stream) return false;
    const std::string body = rest.substr(open + 4);
    if (body.empty() || body.find('<') != std::string::npos) return false;
    const char last = body.back();
    if (!((last >= 'a' && last <= 'z') || (last >= 'A' && last <= 'Z'))) return false;
  }
  return true;
}

// The tool calls as one line, to show what differs when they depend on the cuts.
std::string describe(const std::map<std::size_t, AccumulatedToolCall>& calls) {
  std::string out;
  for (const auto& [index, call] : calls)
    out += std::to_string(index) + ":" + call.id + "/" + call.name + "/" + call.arguments + "; ";
  return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  g_steps.clear();
  g_tokens.clear();
  const FilterOptions options = random_options(in);
  const bool assembled = in.ConsumeBool();

  std::string output;
  if (assembled) {
    const int pieces = in.ConsumeIntegralInRange(0, 40);
    for (int i = 0; i < pieces; ++i) {
      // The null entry stands for a citation.
      const char* piece = PIECES[in.ConsumeIntegralInRange<std::size_t>(0, std::size(PIECES) - 1)];
      if (piece != nullptr)
        output += piece;
      else if (options.multi_tool_citations)
        output += pick(in, MULTI_TOOL_CITATIONS, std::size(MULTI_TOOL_CITATIONS));
      else
        output += pick(in, LEGACY_CITATIONS, std::size(LEGACY_CITATIONS));
    }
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

  g_tokens = tokens;
  Collected split = run(options, tokens);
  if (!assembled) return 0;
  const std::string end_token = options.reasoning_end_token.value_or("");
  if (!end_token.empty() && !nothing_held_after(tokens, end_token, options.chunk_size,
                                                !options.stream_non_grounded_answer))
    return 0;
  // The reference cuts right after each end token; chunked writes would merge its pieces again.
  if (!end_token.empty() && options.chunk_size > 1) return 0;
  Collected whole = run(options, end_token.empty() ? std::vector<std::string>{output}
                                                   : cut_after(output, end_token));
  if (!quenlo::text::is_valid_utf8(split.content) || !quenlo::text::is_valid_utf8(split.reasoning))
    fault("invalid UTF-8 out of valid UTF-8 in");
  if (split.content != whole.content)
    fault("content depends on the token cuts", split.content, whole.content);
  if (split.reasoning != whole.reasoning)
    fault("reasoning depends on the token cuts", split.reasoning, whole.reasoning);
  if (split.citations != whole.citations) fault("citations depend on the token cuts");
  if (split.search_queries != whole.search_queries)
    fault("search queries depend on the token cuts");
  // The whole output in one call, cut at its keys inside, gives what writing it whole gave.
  if (end_token.empty()) {
    FilterImpl filter = new_filter(options);
    Collected full;
    full.add(filter.process_full_text(output));
    if (full.content != whole.content)
      fault("process_full_text content differs", full.content, whole.content);
    if (full.reasoning != whole.reasoning)
      fault("process_full_text reasoning differs", full.reasoning, whole.reasoning);
    if (full.citations != whole.citations) fault("process_full_text citations differ");
    if (full.search_queries != whole.search_queries)
      fault("process_full_text search queries differ");
    if (describe(full.tool_calls) != describe(whole.tool_calls))
      fault("process_full_text tool calls differ", describe(full.tool_calls),
            describe(whole.tool_calls));
  }
  bool calls_differ = split.tool_calls.size() != whole.tool_calls.size();
  for (auto& [index, call] : split.tool_calls) {
    auto it = whole.tool_calls.find(index);
    if (it == whole.tool_calls.end() || it->second.id != call.id || it->second.name != call.name ||
        it->second.arguments != call.arguments)
      calls_differ = true;
  }
  if (calls_differ)
    fault("tool calls depend on the token cuts", describe(split.tool_calls),
          describe(whole.tool_calls));
  return 0;
}
