// Speed of the vision parser, as a ratio against a baseline measured in the same run: a memchr
// scan that finds every line of the same bytes (the least any line-based parser must do).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "parsing/vision.h"

namespace {

// A page-like generation: paragraphs of text (some non-ASCII) between elements with every field,
// multi-line descriptions and indented tag lines.
std::string make_generation(std::size_t elements) {
  std::string out;
  for (std::size_t i = 0; i < elements; ++i) {
    out += "Paragraph " + std::to_string(i) +
           " of the page, with text that runs for a while before it ends.\n"
           "A second line, caf\xC3\xA9 and \xE2\x9C\x93 included, then a blank line.\n\n";
    out += (i % 2 == 0) ? "[visual_element]\n" : "  [visual_element]\r\n";
    out += "type: table\nbbox: 10, 20, " + std::to_string(300 + i) + ", 400\n";
    out += "title: Table " + std::to_string(i) + "\n";
    out += "description: quarterly figures\n  continued on an indented line\n\n  and more\n";
    out += "html: <table><tr><td>1</td><td>2</td></tr></table>\n";
    out += "[/visual_element]\n";
  }
  return out;
}

const std::string& generation() {
  static const std::string text = make_generation(2000);
  return text;
}

void BM_line_scan_baseline(benchmark::State& state) {
  const std::string& text = generation();
  for (auto _ : state) {
    std::size_t lines = 0;
    const char* p = text.data();
    const char* end = p + text.size();
    while (p < end) {
      const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
      if (nl == nullptr) break;
      p = static_cast<const char*>(nl) + 1;
      ++lines;
    }
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_line_scan_baseline);

void BM_parse_vision_generation(benchmark::State& state) {
  const std::string& text = generation();
  for (auto _ : state) {
    auto result = quenlo::parsing::parse_vision_generation(text);
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_parse_vision_generation);

// Prints the usual table, then each benchmark's CPU time as a multiple of the baseline's.
class RatioReporter : public benchmark::ConsoleReporter {
public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // CPU time: the machine is shared, and wall time counts the waits for a core. With
    // repetitions, the mean stands for the benchmark.
    for (const auto& run : runs) {
      if (run.error_occurred) continue;
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "mean") continue;
      times_[run.run_name.function_name] = run.GetAdjustedCPUTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    auto base = times_.find("BM_line_scan_baseline");
    if (base == times_.end() || base->second <= 0) return;
    std::printf("\nratio to BM_line_scan_baseline (same input, %zu bytes):\n", generation().size());
    for (const auto& [name, time] : times_)
      if (name != base->first) std::printf("  %-40s %8.1fx\n", name.c_str(), time / base->second);
  }

private:
  std::map<std::string, double> times_;
};

} // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
