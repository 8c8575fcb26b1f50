// A one-way channel of empty messages into the service loop.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace brolt {

class ShutdownChannel {
 public:
  enum class Wait { Message, Timeout, Closed };

  // Returns false when the receiving end is gone.
  bool send() {
    std::lock_guard lock(mu_);
    if (receiver_gone_) return false;
    pending_++;
    cv_.notify_all();
    return true;
  }
  // The sending end is dropped: the loop ends at its next wait.
  void close_sender() {
    std::lock_guard lock(mu_);
    sender_gone_ = true;
    cv_.notify_all();
  }
  void close_receiver() {
    std::lock_guard lock(mu_);
    receiver_gone_ = true;
  }

  Wait wait_for(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return pending_ > 0 || sender_gone_; });
    if (pending_ > 0) {
      pending_--;
      return Wait::Message;
    }
    return sender_gone_ ? Wait::Closed : Wait::Timeout;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int pending_ = 0;
  bool sender_gone_ = false;
  bool receiver_gone_ = false;
};

}  // namespace brolt
