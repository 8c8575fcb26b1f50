// Dispatch of one page call: exact name match, then (on a pool thread) the
// arguments in table order, the window check, the body, and one answer.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "desktop/core/commands/command_registry.h"
#include "desktop/core/commands/task_pool.h"

namespace brolt {

struct CommandRequest {
  std::string name;
  nlohmann::json args = nlohmann::json::object();
  std::string window;  // label of the calling window, taken from the native side
};

struct CommandAnswer {
  bool ok = false;
  std::string value;  // ok: the JSON text of the value; else: the plain message
  bool operator==(const CommandAnswer&) const = default;
};

using CommandReply = std::function<void(CommandAnswer)>;

struct DispatchLimits {
  std::size_t worker_threads = 64;
  std::size_t blocking_threads = 512;
};

std::string command_not_found_message(std::string_view name);
std::string access_denied_message(std::string_view label);
bool trusted_window(std::string_view label);  // "main" or "dashboard", exactly

class CommandDispatcher {
 public:
  explicit CommandDispatcher(std::shared_ptr<const CommandRegistry> registry, AppHandle* app = nullptr,
                             DispatchLimits limits = {});
  ~CommandDispatcher();  // waits for running calls

  // Never blocks. An unknown name is answered at once with
  // "Command {name} not found" and false is returned; otherwise the call runs
  // on the worker pool and `reply` is called exactly once from there (never,
  // for a body that ends the program).
  bool dispatch(CommandRequest request, CommandReply reply);

 private:
  void run_call(const CommandSpec& def, CommandRequest request, CommandReply reply);

  std::shared_ptr<const CommandRegistry> registry_;
  AppHandle* app_;
  // Declared last so that they are destroyed (and joined) first.
  std::unique_ptr<TaskPool> blocking_;
  std::unique_ptr<TaskPool> workers_;
};

}  // namespace brolt
