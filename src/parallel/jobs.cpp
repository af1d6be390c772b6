// The thread handling behind run_jobs: a shared index counter, the lowest failure, the joins.
#include "parallel/jobs.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <system_error>
#include <thread>

#if defined(__linux__)
#include <sched.h>
#endif

namespace quenlo::parallel {

namespace {

// Runs indexed jobs on several threads, the calling thread included, each taking the next index
// from a shared atomic counter until the counter passes the count or a failure is flagged. A
// failing job stores its index and exception under a mutex and sets the flag, so no thread starts
// a new job. The lowest failing index wins. run_indexed starts the extra threads, works itself,
// joins them all and only then rethrows the stored failure as JobError.
std::string message_of(const std::exception_ptr& cause) {
  try {
    std::rethrow_exception(cause);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

struct Shared {
  std::size_t count;
  void (*job)(void*, std::size_t);
  void* context;
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex failure_mutex;
  std::size_t failure_index = 0; // guarded by failure_mutex, valid when `failed`
  std::exception_ptr failure;    // guarded by failure_mutex

  void work() noexcept {
    while (!failed.load(std::memory_order_relaxed)) {
      std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= count) return;
      try {
        job(context, i);
      } catch (...) {
        std::lock_guard<std::mutex> lock(failure_mutex);
        // Keeps the lowest index whatever the order of failures: if job 5 fails and then job 3,
        // failure_index ends at 3.
        if (!failure || i < failure_index) {
          failure_index = i;
          failure = std::current_exception();
        }
        failed.store(true, std::memory_order_relaxed);
      }
    }
  }
};

} // namespace

JobError::JobError(std::size_t index, std::exception_ptr cause)
    : index_(index), cause_(std::move(cause)), message_(message_of(cause_)) {}

std::size_t default_thread_count() {
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::size_t>(n);
  }
#endif
  unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

void run_indexed(std::size_t count, std::size_t threads, void (*job)(void*, std::size_t),
                 void* context) {
  if (count == 0) return;
  Shared shared;
  shared.count = count;
  shared.job = job;
  shared.context = context;
  // threads 0 counts as 1, and no more threads than jobs: threads 8 with count 3 gives 2 extra
  // threads, threads 1 gives none.
  std::size_t extra = std::min(std::max<std::size_t>(threads, 1), count) - 1;
  std::vector<std::thread> workers;
  workers.reserve(extra);
  for (std::size_t t = 0; t < extra; ++t) {
    try {
      workers.emplace_back([&shared] { shared.work(); });
    } catch (const std::system_error&) {
      break; // no more threads to be had: the ones running share the work
    }
  }
  shared.work();
  for (auto& worker : workers)
    worker.join();
  // Read without the mutex because the joins above order every worker's writes before this read.
  if (shared.failure) throw JobError(shared.failure_index, shared.failure);
}

} // namespace quenlo::parallel
