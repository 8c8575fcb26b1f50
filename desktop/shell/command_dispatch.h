// How the shell hands a page's own-command call to the command layer.
#pragma once

#include <functional>
#include <string>

namespace brolt {

struct CommandCall {
  std::string name;
  std::string args_json;
  std::string window_label;  // from the web view that sent the call
};

// ok: `json` is the value; otherwise the plain error text, as a JSON string.
using CommandReply = std::function<void(bool ok, std::string json)>;

class CommandDispatcher {
 public:
  virtual ~CommandDispatcher() = default;
  // Returns at once; `reply` runs later on any thread, at most once.
  virtual void dispatch(CommandCall call, CommandReply reply) = 0;
};

}  // namespace brolt
