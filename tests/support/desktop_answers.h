// The desktop's answers, from its own program (brolt-dispatch-harness) run
// on the test's data folder. Header-only: the harness sits beside the
// service binary the test program is built with.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/json_util.h"
#include "tests/support/child_process.h"
#include "tests/support/test_env.h"

namespace brolt::test {

// The desktop's answers to `requests` (one command per line) at `now`, by id.
inline std::map<int, nlohmann::json> desktop_answers(const DataDirFixture& data, const std::string& requests,
                                                     int64_t now) {
  const fs::path input = data.dir() / "requests.txt";
  write_text(input, requests);
  auto env = wall_clock_at(now);
  env.insert(env.end(), {{"INPUT", input.string()},
                         {"HOME", (data.dir() / "home").string()},
                         {"XDG_CONFIG_HOME", (data.dir() / "config").string()},
                         {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"}});
  const fs::path harness = fs::path(BROLT_SERVICE_BIN).parent_path() / "brolt-dispatch-harness";
  ChildProcess desktop({"/bin/sh", "-c", "exec \"$0\" < \"$INPUT\"", harness.string()}, env, data.dir());
  EXPECT_EQ(desktop.wait(std::chrono::seconds(120)), 0) << desktop.err();
  std::map<int, nlohmann::json> answers;
  const std::string out = desktop.out();
  for (size_t pos = 0, nl; (nl = out.find('\n', pos)) != std::string::npos; pos = nl + 1) {
    auto line = parse_json(std::string_view(out).substr(pos, nl - pos));
    if (line && line->is_object() && line->value("ok", false)) answers[line->value("id", 0)] = (*line)["value"];
  }
  return answers;
}

}  // namespace brolt::test
