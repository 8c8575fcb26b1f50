// Records every request and answers from a script: a Windows tool's recorded
// output stands in for the tool.
#pragma once

#include <deque>
#include <functional>
#include <mutex>

#include "platform/process_runner.h"

namespace brolt {

class FakeProcessRunner final : public ProcessRunner {
 public:
  using Handler = std::function<Result<ProcessOutput>(const ProcessRequest&)>;

  // Answers in order; once the queue is empty, `fallback` answers (exit 0, no output by default).
  void push(Result<ProcessOutput> answer) {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(answer));
  }
  void push_output(int exit_code, std::string out, std::string err = {}) {
    push(ProcessOutput{exit_code, false, std::move(out), std::move(err)});
  }
  void set_handler(Handler h) {
    std::lock_guard lock(mu_);
    handler_ = std::move(h);
  }

  Result<ProcessOutput> run(const ProcessRequest& request) override {
    std::lock_guard lock(mu_);
    calls_.push_back(request);
    if (!queue_.empty()) {
      auto a = std::move(queue_.front());
      queue_.pop_front();
      return a;
    }
    if (handler_) return handler_(request);
    return ProcessOutput{0, false, {}, {}};
  }

  std::vector<ProcessRequest> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::deque<Result<ProcessOutput>> queue_;
  std::vector<ProcessRequest> calls_;
  Handler handler_;
};

}  // namespace brolt
