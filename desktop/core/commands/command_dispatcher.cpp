/*
 * Carries a page call from its name to one answer. dispatch looks the name up on the caller's
 * thread, and run_call reads the arguments and checks the window on a worker. The body then runs
 * there or, for a blocking command, on the second pool. Errors and exceptions alike end as a
 * CommandAnswer with ok false.
 */
#include "desktop/core/commands/command_dispatcher.h"

#include <exception>

#include <fmt/format.h>

namespace brolt {

std::string command_not_found_message(std::string_view name) { return fmt::format("Command {} not found", name); }

std::string access_denied_message(std::string_view label) {
  return fmt::format("Access denied: command not permitted from window '{}'", label);
}

bool trusted_window(std::string_view label) { return label == "main" || label == "dashboard"; }

namespace {

// The text for a body that ended by throwing instead of answering.
std::string abnormal_end_message(std::string_view name, const char* what) {
  std::string text = what ? fmt::format("task panicked with message \"{}\"", what) : "task panicked";
  // This command's text gets a further prefix: a body throwing "x" answers Join error: task
  // panicked with message "x".
  if (name == "trigger_manual_speed_test") return "Join error: " + text;
  return text;
}

// Exceptions are turned into answers here, so a throwing body still gets its reply.
CommandAnswer run_body(const CommandBody& body, const CommandCall& call) {
  try {
    auto result = body(call);
    if (!result) return {false, std::move(result.error())};
    return {true, std::move(result->text)};
  } catch (const std::exception& e) { return {false, abnormal_end_message(call.name, e.what())}; } catch (...) {
    return {false, abnormal_end_message(call.name, nullptr)};
  }
}

}  // namespace

CommandDispatcher::CommandDispatcher(std::shared_ptr<const CommandRegistry> registry, AppHandle* app,
                                     DispatchLimits limits)
    : registry_(std::move(registry)),
      app_(app),
      blocking_(std::make_unique<TaskPool>(limits.blocking_threads)),
      workers_(std::make_unique<TaskPool>(limits.worker_threads)) {}

CommandDispatcher::~CommandDispatcher() {
  // Workers go first: a call still running there may post to blocking_, which must exist until
  // they are done.
  workers_.reset();
  blocking_.reset();
}

bool CommandDispatcher::dispatch(CommandRequest request, CommandReply reply) {
  const CommandSpec* def = find_command(request.name);
  if (!def) {
    reply({false, command_not_found_message(request.name)});
    return false;
  }
  // def may be captured as a pointer because it lies in the static command table.
  workers_->post([this, def, request = std::move(request), reply = std::move(reply)]() mutable {
    run_call(*def, std::move(request), std::move(reply));
  });
  return true;
}

void CommandDispatcher::run_call(const CommandSpec& def, CommandRequest request, CommandReply reply) {
  auto args = read_command_args(def, request.args);
  if (!args) {
    reply({false, std::move(args.error())});
    return;
  }
  // Arguments first, then the window check, then the body.
  if (def.window_checked && !trusted_window(request.window)) {
    reply({false, access_denied_message(request.window)});
    return;
  }
  const CommandBody& body = registry_->body(def);
  AppHandle* app = app_;
  if (!def.blocking) {
    // CommandCall refers to the arguments and window without owning them; these locals outlive the
    // body, which runs before the return.
    CommandCall call{def.name, *args, request.window, app};
    reply(run_body(body, call));
    return;
  }
  // The blocking pool's job answers itself, so no worker thread waits on it.
  blocking_->post(
      [&def, &body, app, window = std::move(request.window), args = std::move(*args), reply = std::move(reply)] {
        // Built inside the job from its own captures, since run_call's locals are gone by the time
        // it runs.
        CommandCall call{def.name, args, window, app};
        reply(run_body(body, call));
      });
}

}  // namespace brolt
