// A thread pool that grows on demand up to a cap: command bodies block
// (child processes, consent prompts, network), so a busy pool starts another
// thread instead of making a new call wait behind a slow one.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace brolt {

class TaskPool {
 public:
  explicit TaskPool(std::size_t max_threads);
  ~TaskPool();  // runs what was queued, then joins
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  void post(std::function<void()> task);
  std::size_t thread_count() const;

 private:
  void run();

  const std::size_t max_threads_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace brolt
