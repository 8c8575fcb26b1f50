// Calls the measurement commands through the real dispatcher, as the pages do.
#pragma once

#include <future>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "desktop/core/commands/command_bodies.h"
#include "desktop/core/commands/command_dispatcher.h"

namespace brolt::test {

// Turns the dispatcher's callback into a return value: call() hands over one command and blocks
// until its answer arrives.
class MeasurementCalls {
 public:
  MeasurementCalls() {
    auto registry = std::make_shared<CommandRegistry>();
    install_measurement_commands(*registry);
    dispatcher_ = std::make_unique<CommandDispatcher>(registry);
  }
  CommandAnswer call(std::string name, nlohmann::json args = nlohmann::json::object(), std::string window = "main") {
    // Shared because a promise cannot be copied, while the callback that captures it may be. There
    // is no timeout: a command that never answers blocks the test.
    auto promise = std::make_shared<std::promise<CommandAnswer>>();
    auto future = promise->get_future();
    dispatcher_->dispatch({std::move(name), std::move(args), std::move(window)},
                          [promise](CommandAnswer a) { promise->set_value(std::move(a)); });
    return future.get();
  }

 private:
  std::unique_ptr<CommandDispatcher> dispatcher_;
};

}  // namespace brolt::test
