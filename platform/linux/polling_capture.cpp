/*
 * Runs the reader thread: loop() sleeps on the condition variable, reads, and ends after the
 * reading that follows stop().
 */
#include "platform/linux/polling_capture.h"

#include <system_error>

namespace brolt {

void PollingCapture::stop() {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  // Comes after the join, since read_once() may still use what this frees.
  release();
  std::lock_guard lock(mu_);
  stopped_ = true;
}

void PollingCapture::loop() {
  while (true) {
    bool last;
    {
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, interval_, [&] { return stopping_; });
      // Copied under the lock, so read_once() runs without holding it.
      last = stopping_;
    }
    read_once(last);
    if (last) return;
  }
}

std::expected<std::unique_ptr<TrafficCapture>, CaptureError> start_polling(std::unique_ptr<PollingCapture> capture) {
  try {
    // The raw pointer stays valid when the unique_ptr is moved to the caller.
    capture->thread_ = std::thread([c = capture.get()] { c->loop(); });
  } catch (const std::system_error& e) {
    return std::unexpected(CaptureError{CaptureErrorKind::Os, e.code().value(), "start the reader thread"});
  }
  return capture;
}

}  // namespace brolt
