// The desktop's answers, from its own program (brolt-dispatch-harness) run
// on the test's data folder. Header-only: the harness sits beside the
// service binary the test program is built with.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json_util.h"
#include "common/paths.h"
#include "tests/support/child_process.h"
#include "tests/support/test_env.h"

namespace brolt::test {

// The dashboard's quota (id 1) and usage totals (id 2).
inline constexpr const char* kQuotaAndTotals =
    R"({"id":1,"command":"get_quota_and_pause_status","window":"dashboard","args":{}})"
    "\n"
    R"({"id":2,"command":"get_network_usage_totals","window":"dashboard","args":{}})"
    "\n";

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

// The program's own command bodies as a desktop user, nobody in the users
// group, over `requests` (one command each), started and left running.
inline std::unique_ptr<ChildProcess> start_desktop_user_calls(const DataDirFixture& data,
                                                              const std::vector<std::string>& requests) {
  const fs::path home = data.dir() / "nobody";
  fs::create_directories(home / "config");
  fs::create_directories(user_data_dir().parent_path());
  for (const fs::path& own : {home, home / "config", user_data_dir().parent_path()})
    EXPECT_EQ(::chown(own.c_str(), 65534, 100), 0) << own;
  std::string text;
  for (const auto& r : requests) text += r + "\n";
  write_text(home / "requests.txt", text);
  const fs::path harness = fs::path(BROLT_SERVICE_BIN).parent_path() / "brolt-dispatch-harness";
  return std::make_unique<ChildProcess>(
      std::vector<std::string>{"setpriv", "--reuid=65534", "--regid=100", "--clear-groups", "/bin/sh", "-c",
                               "exec \"$0\" < \"$INPUT\"", harness.string()},
      std::vector<std::pair<std::string, std::string>>{{"INPUT", (home / "requests.txt").string()},
                                                       {"HOME", home.string()},
                                                       {"XDG_CONFIG_HOME", (home / "config").string()},
                                                       {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"}},
      data.dir());
}

// The whole answers by id of a desktop started by start_desktop_user_calls,
// once it has ended.
inline std::map<int, nlohmann::json> desktop_user_answers(ChildProcess& child) {
  EXPECT_EQ(child.wait(std::chrono::seconds(60)), 0) << child.err();
  std::map<int, nlohmann::json> answers;
  std::istringstream lines(child.out());
  for (std::string line; std::getline(lines, line);) {
    auto doc = nlohmann::json::parse(line, nullptr, false);
    if (doc.is_object() && doc.contains("id") && doc["id"].is_number_integer()) answers[doc["id"].get<int>()] = doc;
  }
  return answers;
}

// The same, run to its end.
inline std::map<int, nlohmann::json> desktop_user_calls(const DataDirFixture& data,
                                                        const std::vector<std::string>& requests) {
  auto child = start_desktop_user_calls(data, requests);
  return desktop_user_answers(*child);
}

}  // namespace brolt::test
