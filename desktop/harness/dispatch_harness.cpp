// brolt-dispatch-harness: drives the desktop's command dispatcher from lines
// of JSON, for page tests that run outside the Qt shell.
//
// Request, one per line:  {"id": 1, "command": "get_brolt_config", "window": "main", "args": {}}
// Answer, one per line:   {"id":1,"ok":true,"value":{...}}  or  {"id":1,"ok":false,"error":"..."}
// "window" defaults to "main" and "args" to {}. Answers come in the order the
// calls finish, each carrying its request's id. At the end of input the
// harness waits for every outstanding call, then exits.
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>

#include "common/json_util.h"
#include "common/json_writer.h"
#include "desktop/core/commands/command_bodies.h"
#include "desktop/core/commands/command_dispatcher.h"

using namespace brolt;

namespace {

std::mutex out_mu;

void write_answer(const std::string& id_json, const CommandAnswer& answer) {
  JsonWriter w;
  w.begin_object().key("id").raw(id_json).field("ok", answer.ok);
  if (answer.ok) {
    w.key("value").raw(answer.value);
  } else {
    w.field("error", answer.value);
  }
  w.end_object();
  std::lock_guard lock(out_mu);
  std::fwrite(w.text().data(), 1, w.text().size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

int main() {
  auto registry = std::make_shared<CommandRegistry>();
  install_core_command_bodies(*registry);
  CommandDispatcher dispatcher(registry);

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    auto request = parse_json(line).value_or(nullptr);
    if (!request.is_object() || !request.contains("command") || !request["command"].is_string()) {
      write_answer("null", {false, "bad request: expected an object with a string \"command\""});
      continue;
    }
    std::string id_json = request.contains("id") ? request["id"].dump() : "null";
    CommandRequest call;
    call.name = request["command"].get<std::string>();
    if (auto it = request.find("window"); it != request.end() && it->is_string())
      call.window = it->get<std::string>();
    else
      call.window = "main";
    if (auto it = request.find("args"); it != request.end()) call.args = *it;
    dispatcher.dispatch(std::move(call), [id_json](CommandAnswer answer) { write_answer(id_json, answer); });
  }
  return 0;
}
