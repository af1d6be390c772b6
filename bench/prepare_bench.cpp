// Reading, preparing and rendering a realistic chat request (10 turns with tool calls and results,
// 5 tools with schemas, 10 documents of about 1 KB), in the Liquid and the Jinja form, against the
// bare parse of the same JSON text by nlohmann::json. Each stage adds one step to the one before
// (read; + preparation and the variable map; + compiling the template; + rendering it, which is
// the whole render call), so the differences give the cost split. Prints the ratios at the end.
#include <cstdio>
#include <map>
#include <string>

#include <benchmark/benchmark.h>

#include "liquid/liquid.h"
#include "request/reader.h"
#include "templating/jinja_env.h"
#include "templating/prepare.h"
#include "templating/render.h"
#include "json/parse.h"

namespace {

using quenlo::json::Json;

std::string paragraph(int seed, std::size_t bytes) {
  static const char* words[] = {"retrieval", "quarterly", "revenue", "grew",   "by",     "percent",
                                "the",       "report",    "noted",   "strong", "demand", "in",
                                "Europe",    "caf\u00e9", "and",     "Asia"};
  std::string out;
  for (int i = seed; out.size() < bytes; ++i) {
    if (!out.empty()) out += ' ';
    out += words[(i * 7 + seed) % 16];
  }
  return out;
}

// A tool whose parameter schema has a string, a bounded integer and an array of enum strings, with
// only "query" required.
Json tool(int i) {
  return {{"name", "tool_" + std::to_string(i)},
          {"description", "Looks things up in source " + std::to_string(i) + "; returns \"hits\"."},
          {"parameters",
           {{"type", "object"},
            {"properties",
             {{"query", {{"type", "string"}, {"description", "what to look for"}}},
              {"limit", {{"type", "integer"}, {"minimum", 1}, {"maximum", 50}}},
              {"filters",
               {{"type", "array"}, {"items", {{"type", "string"}, {"enum", {"a", "b", "c"}}}}}}}},
            {"required", {"query"}}}}};
}

// One system message plus four messages per turn over 10 turns gives 41 messages: user text, a
// chatbot message with one tool call, a tool result holding a document and a text part, and a
// chatbot answer with one citation.
std::string request_text() {
  Json req = Json::object();
  Json messages = Json::array();
  messages.push_back(
      {{"role", "system"}, {"content", {{{"type", "text"}, {"text", paragraph(1, 300)}}}}});
  for (int turn = 0; turn < 10; ++turn) {
    const std::string id = "call_" + std::to_string(turn);
    messages.push_back(
        {{"role", "user"}, {"content", {{{"type", "text"}, {"text", paragraph(turn, 200)}}}}});
    messages.push_back(
        {{"role", "chatbot"},
         {"content", {{{"type", "text"}, {"text", "I will search for " + paragraph(turn, 60)}}}},
         {"tool_calls",
          {{{"id", id},
            {"name", "tool_" + std::to_string(turn % 5)},
            {"parameters", R"({"query": "revenue 2024", "limit": 5, "filters": ["a", "b"]})"}}}}});
    messages.push_back(
        {{"role", "tool"},
         {"tool_call_id", id},
         {"content",
          {{{"type", "document"},
            {"document",
             {{"id", "doc_" + id}, {"title", "Result"}, {"text", paragraph(turn, 400)}}}},
           {{"type", "text"}, {"text", paragraph(turn + 3, 100)}}}}});
    messages.push_back(
        {{"role", "chatbot"},
         {"content", {{{"type", "text"}, {"text", paragraph(turn + 5, 300)}}}},
         {"citations",
          {{{"start_index", 4},
            {"end_index", 30},
            {"text", "cited"},
            {"is_thinking", false},
            {"sources", {{{"tool_call_index", turn + 1}, {"tool_result_indices", {0, 1}}}}}}}}});
  }
  req["messages"] = std::move(messages);
  Json tools = Json::array();
  for (int i = 0; i < 5; ++i)
    tools.push_back(tool(i));
  req["available_tools"] = std::move(tools);
  Json docs = Json::array();
  for (int i = 0; i < 10; ++i)
    docs.push_back({{"id", "top_" + std::to_string(i)},
                    {"title", "Document " + std::to_string(i)},
                    {"snippet", paragraph(i, 1000)},
                    {"score", 0.5 + i / 100.0}});
  req["documents"] = std::move(docs);
  req["escaped_special_tokens"] = {{"<|START_OF_TURN_TOKEN|>", "START_OF_TURN_TOKEN"},
                                   {"<|END_OF_TURN_TOKEN|>", "END_OF_TURN_TOKEN"}};
  // Serialized once here; every benchmark times its work on this same text.
  return req.dump();
}

// Built on the first call and kept, so request construction stays outside every timed loop.
const std::string& text() {
  static const std::string t = request_text();
  return t;
}

// parse_json and read_render_vrl4_options each return a variant; std::get throws
// std::bad_variant_access if either holds its other alternative, so the request text must parse
// and read without error.
quenlo::request::RenderVrl4Options read_options() {
  auto parsed = quenlo::json::parse_json(text());
  auto options = quenlo::request::read_render_vrl4_options(std::get<Json>(parsed));
  return std::get<quenlo::request::RenderVrl4Options>(std::move(options));
}

// The baseline every other row is divided by in print_ratios, found there by this exact name.
void BM_NlohmannParse(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(Json::parse(text()));
  // Every stage reports the same request size per iteration, so bytes_per_second rows compare
  // directly even though later stages do more work.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text().size()));
}

void BM_Read(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(read_options());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text().size()));
}

// Reading plus preparation, as a render of each form runs it (the variable map included).
void BM_ReadAndPrepareLiquid(benchmark::State& state) {
  for (auto _ : state) {
    auto options = read_options();
    auto vars = quenlo::templating::vrl4_template_variables(options);
    benchmark::DoNotOptimize(vars);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text().size()));
}

void BM_ReadAndPrepareJinja(benchmark::State& state) {
  for (auto _ : state) {
    auto options = read_options();
    // Set after reading, so the read is the same as in the Liquid row and only preparation takes
    // the Jinja path.
    options.use_jinja = true;
    auto vars = quenlo::templating::vrl4_template_variables(options);
    benchmark::DoNotOptimize(vars);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text().size()));
}

// Reading and preparation plus compiling the built-in template (what a render does before it
// renders).
void BM_ReadPrepareCompileLiquid(benchmark::State& state) {
  for (auto _ : state) {
    auto options = read_options();
    auto vars = quenlo::templating::vrl4_template_variables(options);
    // Compiles the template text that the read options carry; its result is kept only so the
    // compile is not optimized away.
    auto parsed = quenlo::liquid::Template::parse("chat_template.liquid", options.template_);
    benchmark::DoNotOptimize(vars);
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text().size()));
}

void BM_ReadPrepareCompileJinja(benchmark::State& state) {
  // Fetched once before the loop, so the loop times compiling the source, not looking it up.
  const auto source =
      quenlo::templating::template_source(quenlo::templating::VRL4JinjaTemplates::V1);
  for (auto _ : state) {
    auto options = read_options();
    options.use_jinja = true;
    auto vars = quenlo::templating::vrl4_template_variables(options);
    auto env = quenlo::templating::get_jinja_env(quenlo::templating::CHAT_TEMPLATE_NAME, source);
    benchmark::DoNotOptimize(vars);
    benchmark::DoNotOptimize(env);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text().size()));
}

// The whole render call: reading, preparation, compiling and rendering.
void BM_RenderLiquid(benchmark::State& state) {
  for (auto _ : state) {
    auto options = read_options();
    auto prompt = quenlo::templating::render_vrl4(options);
    if (!prompt.ok()) state.SkipWithError(prompt.error().to_string().c_str());
    benchmark::DoNotOptimize(prompt);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text().size()));
}

void BM_RenderJinja(benchmark::State& state) {
  for (auto _ : state) {
    auto options = read_options();
    options.use_jinja = true;
    auto prompt = quenlo::templating::render_vrl4(options);
    if (!prompt.ok()) state.SkipWithError(prompt.error().to_string().c_str());
    benchmark::DoNotOptimize(prompt);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text().size()));
}

BENCHMARK(BM_NlohmannParse);
BENCHMARK(BM_Read);
BENCHMARK(BM_ReadAndPrepareLiquid);
BENCHMARK(BM_ReadAndPrepareJinja);
BENCHMARK(BM_ReadPrepareCompileLiquid);
BENCHMARK(BM_ReadPrepareCompileJinja);
BENCHMARK(BM_RenderLiquid);
BENCHMARK(BM_RenderJinja);

// Keeps the CPU time per iteration of every run (steadier than wall time on a shared machine),
// to print the ratios to the bare parse.
class RatioReporter : public benchmark::ConsoleReporter {
public:
  // Forwards each report to the console first, then records only per-iteration runs, so mean,
  // median and other aggregates from --benchmark_repetitions are not kept; a later run of the same
  // name replaces an earlier one.
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs)
      if (r.run_type == Run::RT_Iteration) times_[r.benchmark_name()] = r.GetAdjustedCPUTime();
  }
  // Returns without output if the baseline did not run, for example when --benchmark_filter leaves
  // it out. Each row prints CPU time over the baseline's: 450 µs against 100 µs prints 4.50x, and
  // the baseline itself prints 1.00x.
  void print_ratios() const {
    auto base = times_.find("BM_NlohmannParse");
    if (base == times_.end()) return;
    std::printf("\nrequest: %zu bytes; CPU time relative to nlohmann's parse of the same text:\n",
                text().size());
    // The map orders rows by name, not by the order the benchmarks were registered.
    for (const auto& [name, t] : times_)
      std::printf("  %-26s %6.2fx\n", name.c_str(), t / base->second);
  }

private:
  std::map<std::string, double> times_;
};

} // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  // The reporter is passed in so it sees every run; the ratios can only print after all runs
  // finish.
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
  return 0;
}
