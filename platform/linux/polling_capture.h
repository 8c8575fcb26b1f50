// The start and stop both capture backends share: a reader thread reads the
// kernel's counters every interval, and once more when the capture stops, so
// the bytes of its last moments are reported too.
#pragma once

#include <chrono>
#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/traffic_capture.h"

namespace brolt {

class PollingCapture : public TrafficCapture {
 public:
  explicit PollingCapture(std::chrono::milliseconds interval) : interval_(interval) {}

  // Joins the reader, then releases the backend's kernel resources. Every
  // subclass's destructor calls it: the reader calls into the subclass.
  void stop() final;

 protected:
  // One reading; `last` for the one at the stop.
  virtual void read_once(bool last) = 0;
  // After the reader has ended: what the kernel holds for the capture.
  virtual void release() = 0;

 private:
  friend std::expected<std::unique_ptr<TrafficCapture>, CaptureError> start_polling(
      std::unique_ptr<PollingCapture> capture);
  void loop();

  std::chrono::milliseconds interval_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  bool stopped_ = false;
  std::thread thread_;
};

// Starts the capture's reader and hands the running capture over; a thread
// that cannot start releases it.
std::expected<std::unique_ptr<TrafficCapture>, CaptureError> start_polling(std::unique_ptr<PollingCapture> capture);

}  // namespace brolt
