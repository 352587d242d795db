/*
 * Runs queued tasks on worker threads that are started as spawn finds too few idle ones. The
 * queue, the idle count and the stop flag are shared under one mutex, which a worker releases
 * while its task runs.
 */
#include "common/task_pool.hpp"

namespace rilo {

TaskPool::TaskPool(std::size_t max_threads) : max_threads_(max_threads == 0 ? 1 : max_threads) {}

TaskPool::~TaskPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_) t.join();
}

void TaskPool::spawn(std::move_only_function<void()> task) {
  std::unique_lock lock(mutex_);
  queue_.push_back(std::move(task));
  // idle_ still counts workers that were notified but haven't woken, hence the comparison with the
  // queue: one idle worker and two queued tasks give 1 < 2, so a thread is added.
  if (idle_ < queue_.size() && threads_.size() < max_threads_) {
    threads_.emplace_back([this] { worker_loop(); });
  }
  lock.unlock();
  wake_.notify_one();
}

std::size_t TaskPool::thread_count() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

void TaskPool::worker_loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty()) return;  // stopping and drained
    auto task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    try {
      task();
    } catch (...) {
      // The task's own answer path reports it as not completed.
    }
    // Destroys the task's captures while the mutex is free, so their destructors may call spawn
    // without deadlock.
    task = nullptr;
    lock.lock();
  }
}

}  // namespace rilo
