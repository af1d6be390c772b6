// Liquid engine benchmarks: parse + render and render only, over the shared benchmark fixtures
// that need no partials and over a chat-shaped template rendering a 10-turn conversation.
// bench/liquid_compare.py runs the same work through python-liquid and Ruby Liquid and prints
// the ratios.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "liquid/liquid.h"
#include "json/json.h"

namespace {

namespace fs = std::filesystem;
using quenlo::json::Json;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Workload {
  std::string name;
  std::string source;
  Json data;
};

std::vector<Workload> workloads() {
  std::vector<Workload> out;
  // The data folder beside this file; QUENLO_BENCH_DATA names it when the build recorded a
  // relative source path (as with a compiler cache's base directory).
  const char* data_dir = std::getenv("QUENLO_BENCH_DATA");
  fs::path here = data_dir ? fs::path(data_dir) : fs::path(__FILE__).parent_path() / "data";
  out.push_back({"chat_10_turns", read_file(here / "liquid_chat.liquid"),
                 Json::parse(read_file(here / "liquid_chat.json"))});
  fs::path fixtures = fs::path(QUENLO_SHARED_DIR) / "conformance" / "liquid" / "benchmark_fixtures";
  // 001 and 006 include partials, which need a file system.
  for (const char* id : {"002", "004", "005"}) {
    fs::path dir = fixtures / id;
    if (!fs::exists(dir / "templates" / "index.liquid")) continue;
    out.push_back({std::string("fixture_") + id, read_file(dir / "templates" / "index.liquid"),
                   Json::parse(read_file(dir / "data.json"))});
  }
  return out;
}

void parse_and_render(benchmark::State& state, const Workload* w) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto r = quenlo::liquid::render(w->name, w->source, w->data);
    if (!r) {
      state.SkipWithError(r.error().to_string().c_str());
      return;
    }
    bytes += r.value().size();
    benchmark::DoNotOptimize(r.value().data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void render_only(benchmark::State& state, const Workload* w) {
  auto t = quenlo::liquid::Template::parse(w->name, w->source);
  if (!t) {
    state.SkipWithError(t.error().to_string().c_str());
    return;
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto r = t.value().render(w->data);
    if (!r) {
      state.SkipWithError(r.error().to_string().c_str());
      return;
    }
    bytes += r.value().size();
    benchmark::DoNotOptimize(r.value().data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

} // namespace

int main(int argc, char** argv) {
  static const std::vector<Workload> all = workloads();
  for (const auto& w : all) {
    benchmark::RegisterBenchmark(("liquid_parse_render/" + w.name).c_str(), parse_and_render, &w);
    benchmark::RegisterBenchmark(("liquid_render/" + w.name).c_str(), render_only, &w);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
