// Running N independent jobs on up to T threads with the results in input order: the batch calls
// of the bindings (parsing many outputs, rendering many requests) share this one helper.
//
// The calling thread works too, so T threads means T - 1 new ones. Jobs are handed out one index
// at a time from a shared counter, so a few slow jobs do not leave the other threads idle. The
// threads live for one call: the library keeps no threads between calls.
#pragma once

#include <cstddef>
#include <exception>
#include <string>
#include <utility>
#include <vector>

namespace quenlo::parallel {

// The number of threads a batch uses when the caller does not say: the CPUs this process may run
// on (its affinity mask, which containers and schedulers narrow), at least 1.
std::size_t default_thread_count();

// Thrown by `run_jobs` when a job threw. It names the lowest index among the jobs that failed:
// once a job fails no new job starts, but every job with a lower index has already started and
// runs to its end, so that index does not depend on timing. `what()` is the message of the job's
// exception ("unknown failure" when it was not a std::exception).
class JobError : public std::exception {
public:
  JobError(std::size_t index, std::exception_ptr cause);
  std::size_t index() const noexcept { return index_; }
  const std::exception_ptr& cause() const noexcept { return cause_; }
  const char* what() const noexcept override { return message_.c_str(); }

private:
  std::size_t index_;
  std::exception_ptr cause_;
  std::string message_;
};

// Runs `job(context, i)` for every i in [0, count) on up to `threads` threads (0 counts as 1, and
// never more threads than jobs). Returns when all started jobs have ended; throws JobError when
// one of them threw. When a thread cannot be created the others, the caller included, take its
// share.
void run_indexed(std::size_t count, std::size_t threads, void (*job)(void* context, std::size_t),
                 void* context);

// The results of `job(i)` for i in [0, count), in order. `job` must be safe to call from several
// threads at once; each call writes only its own slot.
template <class Result, class Job>
std::vector<Result> run_jobs(std::size_t count, std::size_t threads, Job&& job) {
  std::vector<Result> results(count);
  struct Context {
    Job& job;
    std::vector<Result>& results;
  } context{job, results};
  run_indexed(
      count, threads,
      [](void* raw, std::size_t i) {
        auto& c = *static_cast<Context*>(raw);
        c.results[i] = c.job(i);
      },
      &context);
  return results;
}

} // namespace quenlo::parallel
