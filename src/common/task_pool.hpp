#pragma once
// A growable pool of worker threads for asynchronous commands and all their
// blocking work (files, secret store, HTTP, waits for the main thread).
// Threads are added on demand up to a bound; idle ones are reused. An
// exception that escapes a task never crosses the thread: it is caught and
// the task counts as "could not complete".
//
// Thread-safe. The destructor lets every queued task run, then joins.

#include <condition_variable>
#include <deque>
#include <expected>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "common/result.hpp"

namespace rilo {

// The failure of a task that did not run to completion.
struct TaskFailure {
  std::string text = "the task could not complete";
};

class TaskPool {
 public:
  explicit TaskPool(std::size_t max_threads = 64);
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  void spawn(std::move_only_function<void()> task);

  std::size_t thread_count() const;

 private:
  void worker_loop();

  const std::size_t max_threads_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::move_only_function<void()>> queue_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

// Runs f here and now, turning an escaping exception into TaskFailure. This
// is the blocking-work step of an asynchronous command: the command already
// runs on the pool, so blocking work runs inline on the same worker.
template <class F>
auto run_blocking(F&& f) -> Expected<std::invoke_result_t<F>, TaskFailure> {
  using R = std::invoke_result_t<F>;
  try {
    if constexpr (std::is_void_v<R>) {
      f();
      return {};
    } else {
      return f();
    }
  } catch (...) {
    return std::unexpected(TaskFailure{});
  }
}

}  // namespace rilo
