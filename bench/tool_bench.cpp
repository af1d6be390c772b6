// Cost per token of tool-call parsing, in every markup, against a memchr scan of the same bytes
// measured in the same run.
//
//   build/bench/tool_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
//
// BM_LongString/<markup>/<KB>: 4-byte tokens written inside one long string argument after KB
// kilobytes of it have streamed; the 4 and 64 rows should show the same time_per_token, and
// BM_LongStringGrowth reports their ratio directly (growth, 1.0 = no growth).
// BM_ToolBlock/<markup>: a realistic tool block from a fresh filter, tokens of 1 to 8 bytes.
// BM_WholeOutputCalls/<N>: process_full_text of N calls; time_per_call must not grow with N.
#include <benchmark/benchmark.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "parsing/filter.h"

namespace {

using quenlo::parsing::FilterImpl;
using quenlo::parsing::FilterOptions;
using quenlo::parsing::new_filter;

enum Markup : int { Vrl4Processed, Vrl4Raw, Vrl5Nested, Vrl5Strict };
const char* const MARKUP_NAMES[] = {"vrl4_processed", "vrl4_raw", "vrl5_nested", "vrl5_strict"};

FilterOptions options_for(int markup) {
  FilterOptions options;
  switch (markup) {
  case Vrl4Processed:
    options.vrl4().with_stream_processed_params();
    break;
  case Vrl4Raw:
    options.vrl4();
    break;
  case Vrl5Nested:
    options.vrl5();
    break;
  default:
    options.vrl5().with_xelt_nested_xml(false).with_xelt_decode_xml_text(true);
    break;
  }
  return options;
}

// One line of a code argument as each markup writes it inside a string.
std::string code_line(int markup) {
  switch (markup) {
  case Vrl4Processed:
  case Vrl4Raw:
    return "    if (a < b && s == \\\"x\\\") { total += f(a, b); }\\n";
  case Vrl5Nested:
    return "    if (a < b && s == \"x\") { total += f(a, b); }\n";
  default:
    return "    if (a &lt; b &amp;&amp; s == \"x\") { total += f(a, b); }\n";
  }
}

std::string long_string_prefix(int markup) {
  if (markup == Vrl4Processed || markup == Vrl4Raw)
    return "<|START_ACTION|>[\n    {\"tool_call_id\": \"0\", \"tool_name\": \"run_code\", "
           "\"parameters\": {\"language\": \"c\", \"code\": \"";
  if (markup == Vrl5Nested)
    return "<xelt:tool_calls>\n<xelt:tool_call id=\"0\" name=\"run_code\">\n<xelt:value "
           "name=\"code\" type=\"raw\">";
  return "<xelt:tool_calls>\n<xelt:tool_call id=\"0\" name=\"run_code\">\n<xelt:tool_param "
         "name=\"code\" string=\"true\">";
}

// 4-byte tokens of the string's text, enough for `bytes` bytes.
std::vector<std::string> code_tokens(int markup, std::size_t bytes) {
  std::string text;
  const std::string line = code_line(markup);
  while (text.size() < bytes)
    text += line;
  std::vector<std::string> tokens;
  for (std::size_t i = 0; i < bytes; i += 4)
    tokens.push_back(text.substr(i, 4));
  return tokens;
}

constexpr std::size_t MEASURED_TOKENS = 256;

// A filter that has streamed `kb` kilobytes of the string argument.
FilterImpl filter_inside_string(int markup, std::size_t kb) {
  FilterImpl filter = new_filter(options_for(markup));
  filter.write_decoded("<|START_THINKING|>Run it.<|END_THINKING|>");
  filter.write_decoded(long_string_prefix(markup));
  for (const auto& t : code_tokens(markup, kb * 1024))
    filter.write_decoded(t);
  return filter;
}

// CPU time of this thread: the machine the benchmarks run on is shared, and wall-clock time
// there mostly measures the other processes.
double thread_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double seconds_for_next_tokens(const FilterImpl& prepared, const std::vector<std::string>& next) {
  FilterImpl filter = prepared;
  const double start = thread_seconds();
  for (const auto& t : next)
    benchmark::DoNotOptimize(filter.write_decoded(t));
  return thread_seconds() - start;
}

void BM_LongString(benchmark::State& state) {
  const int markup = static_cast<int>(state.range(0));
  const auto kb = static_cast<std::size_t>(state.range(1));
  state.SetLabel(MARKUP_NAMES[markup]);
  const FilterImpl prepared = filter_inside_string(markup, kb);
  // The tokens that follow, aligned with the text already written.
  const auto more = code_tokens(markup, kb * 1024 + MEASURED_TOKENS * 4);
  const std::vector<std::string> next(more.end() - MEASURED_TOKENS, more.end());
  for (auto _ : state)
    state.SetIterationTime(seconds_for_next_tokens(prepared, next));
  state.counters["time_per_token"] = benchmark::Counter(
      static_cast<double>(MEASURED_TOKENS),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_LongString)
    ->ArgsProduct({{Vrl4Processed, Vrl4Raw, Vrl5Nested, Vrl5Strict}, {4, 64}})
    ->UseManualTime();

// The 64 KB position against the 4 KB position, measured alternately in the same iterations.
void BM_LongStringGrowth(benchmark::State& state) {
  const int markup = static_cast<int>(state.range(0));
  state.SetLabel(MARKUP_NAMES[markup]);
  const FilterImpl at4 = filter_inside_string(markup, 4);
  const FilterImpl at64 = filter_inside_string(markup, 64);
  const auto more4 = code_tokens(markup, 4 * 1024 + MEASURED_TOKENS * 4);
  const auto more64 = code_tokens(markup, 64 * 1024 + MEASURED_TOKENS * 4);
  const std::vector<std::string> next4(more4.end() - MEASURED_TOKENS, more4.end());
  const std::vector<std::string> next64(more64.end() - MEASURED_TOKENS, more64.end());
  double total4 = 0, total64 = 0;
  for (auto _ : state) {
    const double t4 = seconds_for_next_tokens(at4, next4);
    const double t64 = seconds_for_next_tokens(at64, next64);
    total4 += t4;
    total64 += t64;
    state.SetIterationTime(t4 + t64);
  }
  state.counters["growth"] = total4 > 0 ? total64 / total4 : 0;
}
BENCHMARK(BM_LongStringGrowth)->DenseRange(Vrl4Processed, Vrl5Strict)->UseManualTime();

struct Rng {
  std::uint32_t state;
  std::uint32_t next() {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  }
};

// Tokens of 1 to 8 bytes that do not split characters; special tokens stay whole.
void append_tokens(std::vector<std::string>& tokens, const std::string& text, Rng& rng) {
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t end = std::min(text.size(), i + 1 + rng.next() % 8);
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
      ++end;
    tokens.push_back(text.substr(i, end - i));
    i = end;
  }
}

// Two calls with a string, a number, a list and a nested object, as each markup writes them.
std::vector<std::string> tool_block(int markup) {
  Rng rng{3};
  std::vector<std::string> tokens{"<|START_THINKING|>", "I will search.", "<|END_THINKING|>"};
  std::string body;
  if (markup == Vrl4Processed || markup == Vrl4Raw) {
    tokens.push_back("<|START_ACTION|>");
    body = "[\n    {\"tool_call_id\": \"0\", \"tool_name\": \"web_search\", \"parameters\": "
           "{\"query\": \"caf\u00e9s open late in Paris \\\"rive gauche\\\"\", \"num\": 5, "
           "\"sites\": [\"a.example\", \"b.example\"], \"filter\": {\"lang\": \"fr\", "
           "\"safe\": true, \"since\": null}}},\n    {\"tool_call_id\": \"1\", \"tool_name\": "
           "\"calendar\", \"parameters\": {\"date\": \"2026-12-13\", \"days\": 3}}\n]";
    append_tokens(tokens, body, rng);
    tokens.push_back("<|END_ACTION|>");
    return tokens;
  }
  tokens.push_back("<xelt:tool_calls>");
  if (markup == Vrl5Nested) {
    body = "\n<xelt:tool_call id=\"0\" name=\"web_search\">\n<xelt:value name=\"query\" "
           "type=\"raw\">caf\u00e9s open late in Paris \"rive gauche\"</xelt:value>\n<xelt:value "
           "name=\"num\" type=\"json\">5</xelt:value>\n<xelt:value name=\"sites\" type=\"list\">\n"
           "  <xelt:value type=\"raw\">a.example</xelt:value>\n  <xelt:value type=\"raw\">"
           "b.example</xelt:value>\n</xelt:value>\n<xelt:value name=\"filter\" type=\"dict\">\n"
           "  <xelt:value name=\"lang\" type=\"raw\">fr</xelt:value>\n  <xelt:value name=\"safe\" "
           "type=\"json\">true</xelt:value>\n  <xelt:value name=\"since\" type=\"json\">null"
           "</xelt:value>\n</xelt:value>\n</xelt:tool_call>\n<xelt:tool_call id=\"1\" "
           "name=\"calendar\">\n<xelt:value name=\"date\" type=\"raw\">2026-12-13</xelt:value>\n"
           "<xelt:value name=\"days\" type=\"json\">3</xelt:value>\n</xelt:tool_call>\n";
  } else {
    body = "\n<xelt:tool_call id=\"0\" name=\"web_search\">\n<xelt:tool_param name=\"query\" "
           "string=\"true\">caf\u00e9s open late in Paris &amp; \"rive gauche\"</xelt:tool_param>\n"
           "<xelt:tool_param name=\"num\" string=\"false\">5</xelt:tool_param>\n<xelt:tool_param "
           "name=\"sites\" string=\"false\">[\"a.example\", \"b.example\"]</xelt:tool_param>\n"
           "<xelt:tool_param name=\"filter\" string=\"false\">{\"lang\": \"fr\", \"safe\": true, "
           "\"since\": null}</xelt:tool_param>\n</xelt:tool_call>\n<xelt:tool_call id=\"1\" "
           "name=\"calendar\">\n<xelt:tool_param name=\"date\" string=\"true\">2026-12-13"
           "</xelt:tool_param>\n<xelt:tool_param name=\"days\" string=\"false\">3</xelt:tool_param>"
           "\n</xelt:tool_call>\n";
  }
  append_tokens(tokens, body, rng);
  tokens.push_back("</xelt:tool_calls>");
  return tokens;
}

std::string joined(const std::vector<std::string>& tokens) {
  std::string s;
  for (const auto& t : tokens)
    s += t;
  return s;
}

void BM_ToolBlock(benchmark::State& state) {
  const int markup = static_cast<int>(state.range(0));
  state.SetLabel(MARKUP_NAMES[markup]);
  const auto tokens = tool_block(markup);
  const FilterOptions options = options_for(markup);
  for (auto _ : state) {
    FilterImpl filter = new_filter(options);
    for (const auto& t : tokens)
      benchmark::DoNotOptimize(filter.write_decoded(t));
    benchmark::DoNotOptimize(filter.flush_partials());
  }
  state.counters["time_per_token"] = benchmark::Counter(
      static_cast<double>(tokens.size()),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.SetBytesProcessed(static_cast<std::int64_t>(joined(tokens).size()) * state.iterations());
}
BENCHMARK(BM_ToolBlock)->DenseRange(Vrl4Processed, Vrl5Strict);

// The baseline: finding every "<" of the same tool block with memchr.
void BM_MemchrBaseline(benchmark::State& state) {
  const int markup = static_cast<int>(state.range(0));
  state.SetLabel(MARKUP_NAMES[markup]);
  const std::string text = joined(tool_block(markup));
  for (auto _ : state) {
    std::size_t count = 0;
    const char* p = text.data();
    const char* end = p + text.size();
    while (const void* hit = std::memchr(p, '<', static_cast<std::size_t>(end - p))) {
      ++count;
      p = static_cast<const char*>(hit) + 1;
    }
    benchmark::DoNotOptimize(count);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(text.size()) * state.iterations());
}
BENCHMARK(BM_MemchrBaseline)->DenseRange(Vrl4Processed, Vrl5Strict);

// A whole output of N format-4 calls in one list, processed in one call: time_per_call at 10k and
// 40k calls should be the same (merging is linear in the number of events).
void BM_WholeOutputCalls(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::string text = "<|START_ACTION|>[";
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) text += ", ";
    text += "{\"tool_call_id\": \"" + std::to_string(i) +
            "\", \"tool_name\": \"f\", \"parameters\": {\"x\": " + std::to_string(i) + "}}";
  }
  text += "]<|END_ACTION|>";
  const FilterOptions options = options_for(Vrl4Raw);
  for (auto _ : state) {
    FilterImpl filter = new_filter(options);
    benchmark::DoNotOptimize(filter.process_full_text(text));
  }
  state.counters["time_per_call"] =
      benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate |
                                                     benchmark::Counter::kInvert);
}
BENCHMARK(BM_WholeOutputCalls)->Arg(10000)->Arg(40000)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
