// The batch helper (order, failures, thread counts) and the filter used from many threads at
// once. Built a second time under ThreadSanitizer by the CI, which fails on any report.
#include "parallel/jobs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "parsing/filter.h"
#include "parsing/options.h"
#include "request/reader.h"
#include "templating/render.h"
#include "text/log.h"

namespace quenlo {
namespace {

using parallel::JobError;
using parallel::run_jobs;

// Each case runs job i as the square of i in text and counts how often each index ran. The cases
// cover no jobs, a thread count of 0, one thread, more threads than jobs (3 on 64) and 1000 jobs
// on 3 threads. Whatever the mix, slot i must hold job i's value and every job must run exactly
// once.
TEST(RunJobs, ResultsComeInOrderWhateverTheThreadCount) {
  struct Case {
    std::size_t count;
    std::size_t threads;
  };
  for (Case c : {Case{0, 4}, Case{1, 4}, Case{5, 0}, Case{5, 1}, Case{7, 2}, Case{100, 8},
                 Case{3, 64}, Case{1000, 3}}) {
    // Atomics can be neither copied nor moved, so the counters are sized once here and never
    // resized. The sized constructor starts each at 0, and jobs on different threads bump them
    // with fetch_add.
    std::vector<std::atomic<int>> runs(c.count);
    auto out = run_jobs<std::string>(c.count, c.threads, [&](std::size_t i) {
      runs[i].fetch_add(1);
      return std::to_string(i * i);
    });
    ASSERT_EQ(out.size(), c.count);
    for (std::size_t i = 0; i < c.count; ++i) {
      EXPECT_EQ(out[i], std::to_string(i * i)) << c.count << " jobs on " << c.threads;
      EXPECT_EQ(runs[i].load(), 1) << "job " << i << " ran " << runs[i].load() << " times";
    }
  }
}

// Two jobs on two threads meet at a spin barrier. If run_jobs ran them one after the other on a
// single thread, the first would never see the count reach 2, so this regression shows up as a
// hang rather than a failed assertion.
TEST(RunJobs, UsesMoreThanOneThread) {
  std::mutex mutex;
  std::vector<std::thread::id> seen;
  std::atomic<int> arrived{0};
  run_jobs<int>(2, 2, [&](std::size_t) {
    // Each of the two jobs waits for the other, so they can only end if they run side by side.
    arrived.fetch_add(1);
    while (arrived.load() < 2)
      std::this_thread::yield();
    // seen is a plain vector written from both jobs, so each push happens under the mutex.
    std::lock_guard<std::mutex> lock(mutex);
    seen.push_back(std::this_thread::get_id());
    return 0;
  });
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NE(seen[0], seen[1]);
}

// Jobs 37, 38 and 150 throw. For each thread count, the error reported must be that of the lowest
// failing index, with that job's message as what() and the original exception kept in cause().
TEST(RunJobs, AFailureNamesTheLowestFailingIndex) {
  for (std::size_t threads : {1, 2, 8}) {
    std::vector<std::atomic<int>> runs(200);
    try {
      run_jobs<int>(200, threads, [&](std::size_t i) -> int {
        runs[i].fetch_add(1);
        if (i == 37 || i == 38 || i == 150)
          throw std::runtime_error("bad job " + std::to_string(i));
        return 0;
      });
      FAIL() << "no JobError";
    } catch (const JobError& e) {
      EXPECT_EQ(e.index(), 37u);
      EXPECT_STREQ(e.what(), "bad job 37");
      EXPECT_THROW(std::rethrow_exception(e.cause()), std::runtime_error);
    }
    // Every index below the first failure must have run exactly once; the test asserts nothing
    // about indices from 37 up.
    for (std::size_t i = 0; i < 37; ++i)
      EXPECT_EQ(runs[i].load(), 1) << i;
  }
}

// An int thrown from a job still becomes a JobError with the job's index, and what() falls back to
// the fixed text "unknown failure".
TEST(RunJobs, AFailureThatIsNoStdExceptionStillReports) {
  try {
    run_jobs<int>(3, 2, [](std::size_t i) -> int {
      if (i == 1) throw 42;
      return 0;
    });
    FAIL() << "no JobError";
  } catch (const JobError& e) {
    EXPECT_EQ(e.index(), 1u);
    EXPECT_STREQ(e.what(), "unknown failure");
  }
}

TEST(RunJobs, DefaultThreadCountIsPositive) {
  EXPECT_GE(parallel::default_thread_count(), 1u);
}

// ---- the filter from many threads ---------------------------------------------------------------

struct Workload {
  parsing::FilterOptions options;
  std::string output;
};

// Nine workloads span the formats: vrl4 text with citations and UTF-8; vrl4 actions with and
// without processed parameters; vrl5 xelt calls with nested values and XML entities; vrl3 with
// malformed citations; a search query; and a multi-hop plan cut at an inclusive stop.
std::vector<Workload> workloads() {
  using parsing::FilterOptions;
  std::vector<Workload> w;
  w.push_back({FilterOptions().vrl4(),
               "<|START_THINKING|>Look it up <co>first</co: 0:[0]>.<|END_THINKING|>"
               "<|START_TEXT|>It is <co>sunny</co: 0:[0,1]> in Z\xc3\xbcrich.<|END_TEXT|>"});
  w.push_back({FilterOptions().vrl4().with_stream_processed_params().no_tools(),
               "<|START_THINKING|>Plan.<|END_THINKING|><|START_ACTION|>[{\"tool_call_id\": \"0\", "
               "\"tool_name\": \"search\", \"parameters\": {\"q\": \"x\"}}]<|END_ACTION|>"});
  w.push_back({FilterOptions().vrl4(),
               "<|START_THINKING|>Search.<|END_THINKING|><|START_ACTION|>[\n    {\"tool_call_id\": "
               "\"0\", \"tool_name\": \"web\", \"parameters\": {\"query\": \"caf\xc3\xa9\", \"n\": "
               "[1, 2]}}\n]<|END_ACTION|>"});
  w.push_back({FilterOptions().vrl4().with_stream_processed_params(),
               "<|START_ACTION|>[{\"tool_call_id\": \"1\", \"tool_name\": \"calc\", "
               "\"parameters\": {\"a\": {\"b\": [1, \"two\"]}, \"c\": true}}]<|END_ACTION|>"});
  w.push_back({FilterOptions().vrl5(),
               "<|START_THINKING|>Go.<|END_THINKING|><xelt:tool_calls>\n<xelt:tool_call id=\"0\" "
               "name=\"search\">\n<xelt:value name=\"q\" type=\"raw\">a &amp; b</xelt:value>\n"
               "<xelt:value name=\"k\" type=\"list\"><xelt:value type=\"json\">3</xelt:value>"
               "</xelt:value>\n</xelt:tool_call>\n</xelt:tool_calls>"});
  w.push_back({FilterOptions().vrl5().with_xelt_nested_xml(false).with_xelt_decode_xml_text(true),
               "<xelt:tool_calls><xelt:tool_call id=\"2\" name=\"f\"><xelt:tool_param name=\"x\" "
               "string=\"true\">1 &lt; 2</xelt:tool_param></xelt:tool_call></xelt:tool_calls>"});
  // Malformed citations and a stray byte make the filter log from every thread.
  w.push_back({FilterOptions().vrl3(),
               "<|START_RESPONSE|>A <co>b</co: 0:[x]> c </co: 1:[2]> d \xff<|END_RESPONSE|>"});
  w.push_back({FilterOptions().handle_search_query(), "Search: one|||two\nthree"});
  w.push_back({FilterOptions().handle_multi_hop().with_inclusive_stops({"STOP"}),
               "Plan: p\nAction: ```json\n[{\"tool_name\": \"t\", \"parameters\": {}}]\n```\n"
               "Grounded answer: <co: 0>g</co: 0> STOP never"});
  return w;
}

// Cuts text into pieces of step bytes, the last one possibly shorter: "abcdefg" with step 3 gives
// abc, def, g, and an empty text gives no pieces. Cuts fall on byte offsets, so they can split
// tags and multi-byte UTF-8 such as the two bytes of ü.
std::vector<std::string> split(const std::string& text, std::size_t step) {
  std::vector<std::string> tokens;
  for (std::size_t i = 0; i < text.size(); i += step)
    tokens.push_back(text.substr(i, step));
  return tokens;
}

// Holds the two results one workload must produce: one from the whole output at once, and one from
// the same output streamed in three-byte tokens.
struct Expected {
  parsing::FilterAggregatedResult whole;
  parsing::FilterAggregatedResult streamed;
};

// Each pass builds its own filter with new_filter, so the whole-text pass and the streamed pass
// share no filter object.
Expected run_one(const Workload& w) {
  Expected e;
  e.whole = parsing::new_filter(w.options).process_full_text(w.output);
  e.streamed = parsing::new_filter(w.options).process_full(split(w.output, 3));
  return e;
}

// The sink's write below captures nothing, so the counter it bumps lives at namespace scope.
// Relaxed order is enough, since only the total is read, on the test's own thread.
std::atomic<std::size_t> log_records{0};

// Expected results come from one thread first. Then 8 threads run 20 rounds each and must match
// them, and 400 more runs go through run_jobs.
TEST(ConcurrentFilters, ManyThreadsAgreeWithOneThread) {
  text::log::Sink sink;
  sink.write = [](void*, const text::log::Record& record) {
    if (!record.message.empty()) log_records.fetch_add(1, std::memory_order_relaxed);
  };
  // The sink is installed before the single-threaded pass, so that pass's records are counted too.
  text::log::set_sink(sink, text::log::Level::Trace);

  std::vector<Workload> work = workloads();
  std::vector<Expected> expected;
  for (const auto& w : work)
    expected.push_back(run_one(w));
  // Taken before any thread starts, this counts only the single-threaded pass. It backs the final
  // check that the workloads really log, so that the threads exercise logging at the same time.
  std::size_t records_one_pass = log_records.load();

  constexpr std::size_t THREADS = 8;
  constexpr std::size_t ROUNDS = 20;
  std::atomic<std::size_t> mismatches{0};
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      for (std::size_t r = 0; r < ROUNDS; ++r) {
        // With nine workloads, thread 3 starts at workload 3 and in round 8 picks 11 % 9 = 2.
        // Since 20 rounds cover every remainder at least twice, every thread runs every workload
        // at least twice.
        std::size_t k = (t + r) % work.size();
        Expected got = run_one(work[k]);
        if (!(got.whole == expected[k].whole) || !(got.streamed == expected[k].streamed))
          mismatches.fetch_add(1);
      }
    });
  }
  for (auto& thread : threads)
    thread.join();
  EXPECT_EQ(mismatches.load(), 0u);

  // The same work through the batch helper, filters made from one shared options value.
  std::vector<std::size_t> picks;
  // The 400 jobs cycle through the nine workloads, so each workload runs 44 or 45 times. Their
  // filters are all built from the same Workload options, read from many threads.
  for (std::size_t i = 0; i < 400; ++i)
    picks.push_back(i % work.size());
  auto results = run_jobs<parsing::FilterAggregatedResult>(picks.size(), 8, [&](std::size_t i) {
    return parsing::new_filter(work[picks[i]].options).process_full_text(work[picks[i]].output);
  });
  for (std::size_t i = 0; i < picks.size(); ++i)
    EXPECT_EQ(results[i], expected[picks[i]].whole) << "job " << i;

  // The sink is removed only after every thread has joined, so later tests do not count into
  // log_records.
  text::log::clear_sink();
  EXPECT_GT(records_one_pass, 0u) << "the workloads were meant to make the filter log";
}

// ---- renders from many threads
// -------------------------------------------------------------------

// A request with tools, documents, a past tool call with its result and citations, rendered with
// every engine path: the built-in Liquid template, and Jinja templates of every format.
constexpr const char REQUEST[] = R"({
  "messages": [
    {"role": "system", "content": [{"type": "text", "text": "Be brief."}]},
    {"role": "user", "content": [{"type": "text", "text": "Weather in Z\u00fcrich? <|END_OF_TURN_TOKEN|>"}]},
    {"role": "chatbot", "tool_calls": [{"id": "c1", "name": "search",
      "parameters": "{\"q\": \"weather\"}"}]},
    {"role": "tool", "tool_call_id": "c1", "content": [{"type": "document",
      "document": {"title": "Forecast", "text": "Sunny, 24\u00b0C"}}]},
    {"role": "chatbot", "content": [{"type": "text", "text": "It is sunny."}]},
    {"role": "user", "content": [{"type": "text", "text": "And tomorrow?"}]}
  ],
  "documents": [{"title": "Almanac", "text": "Rain is likely in spring."}],
  "available_tools": [{"name": "search", "description": "Web search",
    "parameters": {"type": "object", "properties": {"q": {"type": "string"}}, "required": ["q"]}}]
})";

// One render path: a label used in failure messages, and a function from request JSON to either
// the prompt or a text describing the error.
struct RenderCase {
  const char* name;
  std::string (*render)(const json::Json& config);
};

// Reads options with read and renders them with render, folding both kinds of failure into text
// prefixed "read error: " or "render error: ". Every outcome is then a string, so threads can
// compare outcomes directly. Options names the variant alternative that holds the read options.
template <class Options, class Read, class Render>
std::string render_with(Read read, Render render, const json::Json& config) {
  auto options = read(config);
  if (auto* error = std::get_if<json::ReadError>(&options))
    return "read error: " + error->to_string();
  auto prompt = render(std::get<Options>(options));
  return prompt.ok() ? prompt.value() : "render error: " + prompt.error().to_string();
}

std::string vrl3_liquid(const json::Json& c) {
  return render_with<request::RenderVrl3Options>(request::read_render_vrl3_options,
                                                 templating::render_vrl3, c);
}
// Renders a copy of the request with template_id set to "vrl3-v3", through the same reader and
// renderer. Working on a copy leaves the shared config untouched while other threads read it.
std::string vrl3_jinja(const json::Json& c) {
  json::Json config = c;
  config["template_id"] = "vrl3-v3";
  return vrl3_liquid(config);
}
std::string vrl4_liquid(const json::Json& c) {
  return render_with<request::RenderVrl4Options>(request::read_render_vrl4_options,
                                                 templating::render_vrl4, c);
}
std::string vrl4_jinja(const json::Json& c) {
  json::Json config = c;
  config["template_id"] = "vrl4-v2";
  return vrl4_liquid(config);
}
std::string vrl5(const json::Json& c) {
  return render_with<request::RenderVrl4Options>(request::read_render_vrl4_options,
                                                 templating::render_vrl5, c);
}

// Five render paths are rendered once for reference, then 200 times through run_jobs, then
// alongside filters on plain threads. Every result must equal its reference.
TEST(ConcurrentRenders, ManyThreadsAgreeWithOneThread) {
  const json::Json config = json::Json::parse(REQUEST);
  const std::vector<RenderCase> cases = {{"vrl3 liquid", vrl3_liquid},
                                         {"vrl3 jinja", vrl3_jinja},
                                         {"vrl4 liquid", vrl4_liquid},
                                         {"vrl4 jinja", vrl4_jinja},
                                         {"vrl5", vrl5}};
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    expected.push_back(c.render(config));
    // Requiring the prompt to start with <BOS_TOKEN> keeps a read or render error string from
    // being accepted as the reference.
    ASSERT_TRUE(expected.back().starts_with("<BOS_TOKEN>")) << c.name << ": " << expected.back();
  }
  // Job i renders case i % 5, so each path runs 40 times.
  auto prompts = run_jobs<std::string>(
      200, 8, [&](std::size_t i) { return cases[i % cases.size()].render(config); });
  for (std::size_t i = 0; i < prompts.size(); ++i)
    EXPECT_EQ(prompts[i], expected[i % cases.size()]) << cases[i % cases.size()].name;

  // Renders and filters side by side, the filter parsing the format the render produced.
  std::atomic<std::size_t> mismatches{0};
  // The degree sign is a literal of its own because \xb0 followed directly by C would be read as
  // one longer hex escape.
  const std::string answer = "<|START_THINKING|>ok<|END_THINKING|><|START_TEXT|>Sunny <co>24"
                             "\xc2\xb0"
                             "C</co: 0:[0]>.<|END_TEXT|>";
  const auto reference =
      parsing::new_filter(parsing::FilterOptions().vrl4()).process_full_text(answer);
  std::vector<std::thread> threads;
  // Even threads render and odd threads filter, three of each for ten rounds, so renders and
  // filters run at the same time.
  for (std::size_t t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (std::size_t r = 0; r < 10; ++r) {
        if (t % 2 == 0) {
          std::size_t k = (t + r) % cases.size();
          if (cases[k].render(config) != expected[k]) mismatches.fetch_add(1);
        } else if (parsing::new_filter(parsing::FilterOptions().vrl4()).process_full_text(answer) !=
                   reference) {
          mismatches.fetch_add(1);
        }
      }
    });
  }
  for (auto& thread : threads)
    thread.join();
  EXPECT_EQ(mismatches.load(), 0u);
}

} // namespace
} // namespace quenlo
