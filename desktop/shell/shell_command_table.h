// Routes the pages' calls to the shell's own command bodies.
#pragma once

#include "desktop/core/shell_commands.h"
#include "desktop/shell/command_dispatch.h"

namespace brolt {

class ShellCommandTable : public CommandDispatcher {
 public:
  explicit ShellCommandTable(ShellCommandContext& context) : context_(context) {}
  void dispatch(CommandCall call, CommandReply reply) override;

 private:
  ShellCommandContext& context_;
};

}  // namespace brolt
