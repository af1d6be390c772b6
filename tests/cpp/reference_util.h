// What the generated differential tests share: a seeded generator that gives the same cases on
// every platform, running a reference engine's process over a file of cases, and the rule that a
// missing reference skips outside CI and fails under it.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "json/json.h"

extern char** environ;

namespace quenlo::testing {

// splitmix64: the same cases on every platform and standard library.
class Rng {
public:
  explicit Rng(std::uint64_t seed) : s_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (s_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
  template <class T, std::size_t N> const T& pick(const T (&items)[N]) { return items[below(N)]; }

private:
  std::uint64_t s_;
};

// The seed of a generated run: `fallback`, or the number in the environment variable `name`, so
// that other seeds can be explored without changing the test.
inline std::uint64_t seed_from_env(const char* name, std::uint64_t fallback) {
  const char* seed = std::getenv(name);
  return seed ? std::strtoull(seed, nullptr, 10) : fallback;
}

// A reference runner's path, beside the C++ tests in the source tree (QUENLO_SOURCE_DIR is set
// by ctest).
inline std::filesystem::path reference_runner(const char* file) {
  const char* src = std::getenv("QUENLO_SOURCE_DIR");
  return std::filesystem::path(src ? src : "..") / "tests" / "reference" / file;
}

// Runs `argv` with standard input and output redirected to files; returns the exit status, or -1
// when the program could not be started or did not exit normally.
inline int run_with_files(const std::vector<std::string>& argv, const std::filesystem::path& in,
                          const std::filesystem::path& out) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> args;
  for (const auto& a : argv)
    args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// What a reference process answered: its exit status and one JSON reply per case.
struct ReferenceRun {
  int status = -1;
  std::vector<json::Json> replies;
};

// Writes one {"template", "data"} line per template to a file in a temporary folder named after
// `tag`, runs `argv` with that file as its input, and reads its replies; the folder is removed.
inline ReferenceRun run_reference(const std::vector<std::string>& argv,
                                  const std::vector<std::string>& templates, const json::Json& data,
                                  const std::string& tag) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / (tag + "_" + std::to_string(getpid()));
  fs::create_directories(dir);
  const fs::path cases_file = dir / "cases.jsonl", replies_file = dir / "replies.jsonl";
  {
    std::ofstream cases(cases_file);
    for (const std::string& t : templates)
      cases << json::Json{{"template", t}, {"data", data}}.dump() << "\n";
  }
  ReferenceRun run;
  run.status = run_with_files(argv, cases_file, replies_file);
  std::ifstream replies(replies_file);
  for (std::string line; std::getline(replies, line);)
    run.replies.push_back(json::Json::parse(line));
  fs::remove_all(dir);
  return run;
}

} // namespace quenlo::testing

// Skips with the reason outside CI; under CI (CI set in the environment) the reference is
// required and its absence fails the test.
#define REQUIRE_REFERENCE(ok, what, why)                                                           \
  do {                                                                                             \
    if (!(ok)) {                                                                                   \
      if (std::getenv("CI")) FAIL() << "the reference is required under CI: " << (why);            \
      GTEST_SKIP() << (what) << " unavailable: " << (why);                                         \
    }                                                                                              \
  } while (0)
