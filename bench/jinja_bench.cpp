// Parse + render, parse alone and render alone, of every corpus chat template with one 10-turn
// conversation, in transformers' environment. Parse reports its throughput in source bytes.
// bench/jinja_compare.py runs this next to the Python peers and prints ratios. Options: --vars=FILE
// (a JSON object of variables; default: the built-in conversation).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "templating/hf_env.h"
#include "templating/jinja_env.h"

namespace {

using quenlo::json::Json;
using quenlo::templating::CHAT_TEMPLATE_NAME;
using quenlo::templating::get_hf_jinja_env;
using quenlo::templating::JinjaEnv;

// Built once on first use: one system message, then five user/assistant pairs (11 messages in
// all), plus the generation-prompt flag and the begin and end tokens that chat templates read.
Json default_conversation() {
  Json messages = Json::array();
  messages.push_back({{"role", "system"}, {"content", "You are a helpful assistant."}});
  for (int turn = 0; turn < 5; ++turn) {
    messages.push_back({{"role", "user"},
                        {"content", "Question " + std::to_string(turn) +
                                        ": what is the capital of France, and why?"}});
    messages.push_back({{"role", "assistant"},
                        {"content", "Answer " + std::to_string(turn) +
                                        ": Paris. It has been the seat of "
                                        "government for centuries."}});
  }
  return Json{{"messages", messages},
              {"add_generation_prompt", true},
              {"bos_token", "<s>"},
              {"eos_token", "</s>"}};
}

// A function-local static returned by non-const reference, so that main can replace it from --vars
// before any benchmark runs; all three benchmark kinds of every template render against this one
// object.
Json& vars() {
  static Json v = default_conversation();
  return v;
}

// Each iteration builds a fresh environment and renders it, so both steps are timed together.
void parse_and_render(benchmark::State& state, const std::string& source) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto env = get_hf_jinja_env(CHAT_TEMPLATE_NAME, source);
    auto* e = std::get_if<JinjaEnv>(&env);
    // get_hf_jinja_env returns a variant; anything other than a JinjaEnv means the template did
    // not parse, and returning after SkipWithError ends this benchmark at its first failing
    // iteration.
    if (!e) {
      state.SkipWithError("does not parse");
      return;
    }
    auto r = (*e)->render(CHAT_TEMPLATE_NAME, vars());
    if (!r.ok()) {
      state.SkipWithError("does not render");
      return;
    }
    // Sums the rendered output over all iterations, so bytes_per_second here counts output bytes,
    // not the source bytes that parse_only counts.
    bytes += r.value().size();
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

// Parse only: a fresh environment holding the template, as every parse + render builds it.
void parse_only(benchmark::State& state, const std::string& source) {
  for (auto _ : state) {
    auto env = get_hf_jinja_env(CHAT_TEMPLATE_NAME, source);
    if (!std::holds_alternative<JinjaEnv>(env)) {
      state.SkipWithError("does not parse");
      return;
    }
    benchmark::DoNotOptimize(env);
  }
  // Source size times iterations: e.g. a 2 KB template parsed 1000 times reports 2 MB processed.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * source.size()));
}

// Render only, the template parsed once before the loop.
void render_only(benchmark::State& state, const std::string& source) {
  // Parsed outside the loop, so only render is timed; no byte count is set, so this row has time
  // but no throughput.
  auto env = get_hf_jinja_env(CHAT_TEMPLATE_NAME, source);
  auto* e = std::get_if<JinjaEnv>(&env);
  if (!e) {
    state.SkipWithError("does not parse");
    return;
  }
  for (auto _ : state) {
    auto r = (*e)->render(CHAT_TEMPLATE_NAME, vars());
    if (!r.ok()) {
      state.SkipWithError("does not render");
      return;
    }
    benchmark::DoNotOptimize(r);
  }
}

} // namespace

// The --vars option is taken out of the argument list before benchmark::Initialize sees it, and
// the file is read before any benchmark is registered or run.
int main(int argc, char** argv) {
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--vars=", 7) == 0) {
      // argv[i] + 7 skips the seven characters of "--vars=" and leaves the file path.
      std::ifstream in(argv[i] + 7);
      vars() = Json::parse(in);
    } else {
      args.push_back(argv[i]);
    }
  }
  namespace fs = std::filesystem;
  // The corpus directory comes from QUENLO_SHARED_DIR, fixed at build time; only files ending in
  // .jinja are taken.
  fs::path dir = fs::path(QUENLO_SHARED_DIR) / "corpus" / "chat_templates";
  std::vector<fs::path> files;
  if (fs::is_directory(dir))
    for (const auto& entry : fs::directory_iterator(dir))
      if (entry.path().extension() == ".jinja") files.push_back(entry.path());
  // directory_iterator has no set order, so sorting keeps the registration order, and so the
  // report order, the same from run to run.
  std::sort(files.begin(), files.end());
  // A missing directory and a directory without .jinja files both end here with exit status 1.
  if (files.empty()) {
    std::fprintf(stderr, "no corpus at %s\n", dir.c_str());
    return 1;
  }
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    std::string source((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Each lambda captures source by value, so the text outlives this loop; every file yields
    // three benchmarks named parse_render/, parse/ and render/ plus its file name.
    benchmark::RegisterBenchmark(("parse_render/" + f.filename().string()).c_str(),
                                 [source](benchmark::State& s) { parse_and_render(s, source); });
    benchmark::RegisterBenchmark(("parse/" + f.filename().string()).c_str(),
                                 [source](benchmark::State& s) { parse_only(s, source); });
    benchmark::RegisterBenchmark(("render/" + f.filename().string()).c_str(),
                                 [source](benchmark::State& s) { render_only(s, source); });
  }
  // n and args.data() describe the remaining arguments, with --vars removed.
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
