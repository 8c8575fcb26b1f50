/*
 * Queues tasks under one mutex and runs them on threads that post starts as needed. Each thread
 * loops in run, taking tasks from the front with the lock released while one runs. The destructor
 * sets the stop flag, and a thread leaves only once it finds the queue empty.
 */
#include "desktop/core/commands/task_pool.h"

namespace brolt {

TaskPool::TaskPool(std::size_t max_threads) : max_threads_(max_threads < 1 ? 1 : max_threads) {}

TaskPool::~TaskPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

void TaskPool::post(std::function<void()> task) {
  std::lock_guard lock(mu_);
  queue_.push_back(std::move(task));
  // Every queued task beyond the idle threads gets a thread of its own while
  // the cap allows.
  if (queue_.size() > idle_ && threads_.size() < max_threads_) {
    threads_.emplace_back([this] { run(); });
  } else {
    cv_.notify_one();
  }
}

std::size_t TaskPool::thread_count() const {
  std::lock_guard lock(mu_);
  return threads_.size();
}

void TaskPool::run() {
  std::unique_lock lock(mu_);
  while (true) {
    if (queue_.empty()) {
      if (stopping_) return;
      ++idle_;
      cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // A woken thread counts as idle until here, but its task is still queued until then too, so
      // the comparison in post stays balanced.
      --idle_;
      continue;
    }
    auto task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    task();
    lock.lock();
  }
}

}  // namespace brolt
