// The streaming filter's cost per token and its whole-output throughput, against a memchr scan of
// the same bytes measured in the same run.
//
//   build/bench/filter_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
//
// time_per_token is the figure to read for the write path; bytes_per_second for throughput. The
// *At4k and *At64k pairs time 4096 tokens written 4k and 64k tokens into an output, to show
// whether the per-token cost grows with the length of the output.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "parsing/filter.h"

namespace {

using quenlo::parsing::FilterImpl;
using quenlo::parsing::FilterOptions;
using quenlo::parsing::new_filter;

const char* const WORDS[] = {"the",    "weather", "in",    "Paris", "is",        "sunny",
                             "and",    "warm",    "today", "with",  "a",         "light",
                             "breeze", "from",    "the",   "west",  "caf\u00e9", "visitors",
                             "should", "expect",  "clear", "skies", "until",     "evening"};

struct Rng {
  std::uint32_t state;
  std::uint32_t next() {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  }
};

// Cuts text into tokens of 1 to 8 bytes without splitting characters; special tokens stay whole,
// as a tokenizer emits them.
void append_tokens(std::vector<std::string>& tokens, const std::string& text, Rng& rng,
                   bool whole = false) {
  if (whole) {
    tokens.push_back(text);
    return;
  }
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t len = 1 + rng.next() % 8;
    std::size_t end = std::min(text.size(), i + len);
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
      ++end;
    tokens.push_back(text.substr(i, end - i));
    i = end;
  }
}

std::string sentence(Rng& rng, int words) {
  std::string s;
  for (int w = 0; w < words; ++w) {
    if (w > 0) s += ' ';
    s += WORDS[rng.next() % (sizeof(WORDS) / sizeof(WORDS[0]))];
  }
  return s + ". ";
}

// A format-4 output of about `target` tokens: reasoning, then an answer in which every third
// sentence carries a citation.
std::vector<std::string> realistic_output(std::size_t target) {
  Rng rng{42};
  std::vector<std::string> tokens;
  while (tokens.size() < target / 4)
    append_tokens(tokens, sentence(rng, 12), rng);
  append_tokens(tokens, "<|END_THINKING|>", rng, true);
  append_tokens(tokens, "<|START_RESPONSE|>", rng, true);
  int n = 0;
  while (tokens.size() + 1 < target) {
    if (++n % 3 == 0) {
      append_tokens(tokens, "<co>" + sentence(rng, 6) + "</co: 0:[" + std::to_string(n % 5) + "]>",
                    rng);
    } else {
      append_tokens(tokens, sentence(rng, 10), rng);
    }
  }
  tokens.resize(target - 1);
  tokens.push_back("<|END_RESPONSE|>");
  return tokens;
}

// Text after the end token that the filter must ignore, full of "<" that could start a key.
std::vector<std::string> ignored_tail_output(std::size_t target) {
  Rng rng{7};
  std::vector<std::string> tokens{"<|END_THINKING|>", "<|START_RESPONSE|>", "Done.",
                                  "<|END_RESPONSE|>"};
  while (tokens.size() < target)
    append_tokens(tokens, "<div> a < b </div> ", rng);
  tokens.resize(target);
  return tokens;
}

// A citation that opens and never closes: its text streams while the open tag stays pending.
std::vector<std::string> open_citation_output(std::size_t target) {
  Rng rng{9};
  std::vector<std::string> tokens{"<|END_THINKING|>", "<|START_RESPONSE|>", "See <co>"};
  while (tokens.size() < target)
    append_tokens(tokens, sentence(rng, 10), rng);
  tokens.resize(target);
  return tokens;
}

std::string joined(const std::vector<std::string>& tokens) {
  std::string s;
  for (const auto& t : tokens)
    s += t;
  return s;
}

void write_all(benchmark::State& state, const std::vector<std::string>& tokens) {
  for (auto _ : state) {
    FilterImpl filter = new_filter(FilterOptions().vrl4());
    for (const auto& t : tokens)
      benchmark::DoNotOptimize(filter.write_decoded(t));
    benchmark::DoNotOptimize(filter.flush_partials());
  }
  // Seconds per token, printed with an SI prefix ("88.6n" is 88.6 ns).
  state.counters["time_per_token"] = benchmark::Counter(
      static_cast<double>(tokens.size()),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.SetBytesProcessed(static_cast<std::int64_t>(joined(tokens).size()) * state.iterations());
}

void BM_WriteDecoded(benchmark::State& state) {
  static const auto tokens = realistic_output(4096);
  write_all(state, tokens);
}
BENCHMARK(BM_WriteDecoded);

// The cost of 4096 tokens written after `offset` tokens of the same kind of output: equal figures
// at offsets 4k and 64k show that a write does not get dearer as the output grows.
void write_window(benchmark::State& state, const std::vector<std::string>& tokens,
                  std::size_t offset) {
  constexpr std::size_t WINDOW = 4096;
  for (auto _ : state) {
    state.PauseTiming();
    FilterImpl filter = new_filter(FilterOptions().vrl4());
    for (std::size_t i = 0; i < offset; ++i)
      benchmark::DoNotOptimize(filter.write_decoded(tokens[i]));
    state.ResumeTiming();
    for (std::size_t i = offset; i < offset + WINDOW; ++i)
      benchmark::DoNotOptimize(filter.write_decoded(tokens[i]));
  }
  state.counters["time_per_token"] = benchmark::Counter(
      static_cast<double>(WINDOW),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// An answer with citations all the way, so the windows at both offsets hold the same mix.
const std::vector<std::string>& long_answer() {
  static const std::vector<std::string> tokens = [] {
    Rng rng{42};
    std::vector<std::string> t{"<|END_THINKING|>", "<|START_RESPONSE|>"};
    int n = 0;
    while (t.size() < 70000) {
      if (++n % 3 == 0) {
        append_tokens(t, "<co>" + sentence(rng, 6) + "</co: 0:[" + std::to_string(n % 5) + "]>",
                      rng);
      } else {
        append_tokens(t, sentence(rng, 10), rng);
      }
    }
    return t;
  }();
  return tokens;
}

void BM_AnswerAt4k(benchmark::State& state) {
  write_window(state, long_answer(), 4096);
}
void BM_AnswerAt64k(benchmark::State& state) {
  write_window(state, long_answer(), 65536);
}
BENCHMARK(BM_AnswerAt4k)->Iterations(40);
BENCHMARK(BM_AnswerAt64k)->Iterations(40);

void BM_IgnoredTailAt4k(benchmark::State& state) {
  static const auto tokens = ignored_tail_output(70000);
  write_window(state, tokens, 4096);
}
void BM_IgnoredTailAt64k(benchmark::State& state) {
  static const auto tokens = ignored_tail_output(70000);
  write_window(state, tokens, 65536);
}
BENCHMARK(BM_IgnoredTailAt4k)->Iterations(40);
BENCHMARK(BM_IgnoredTailAt64k)->Iterations(40);

void BM_OpenCitationAt4k(benchmark::State& state) {
  static const auto tokens = open_citation_output(70000);
  write_window(state, tokens, 4096);
}
void BM_OpenCitationAt64k(benchmark::State& state) {
  static const auto tokens = open_citation_output(70000);
  write_window(state, tokens, 65536);
}
BENCHMARK(BM_OpenCitationAt4k)->Iterations(40);
BENCHMARK(BM_OpenCitationAt64k)->Iterations(40);

void BM_ProcessFullText(benchmark::State& state) {
  static const std::string text = joined(realistic_output(4096));
  for (auto _ : state) {
    FilterImpl filter = new_filter(FilterOptions().vrl4());
    benchmark::DoNotOptimize(filter.process_full_text(text));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(text.size()) * state.iterations());
}
BENCHMARK(BM_ProcessFullText);

// The baseline: finding every "<" of the same text with memchr, the least any parser of this
// markup must do.
void BM_MemchrBaseline(benchmark::State& state) {
  static const std::string text = joined(realistic_output(4096));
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
BENCHMARK(BM_MemchrBaseline);

} // namespace

BENCHMARK_MAIN();
