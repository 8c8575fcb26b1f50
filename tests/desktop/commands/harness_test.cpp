/*
 * Runs the separate brolt-dispatch-harness program and checks the lines it prints. Each test
 * writes its requests to a file that becomes the program's standard input, waits for the program
 * to end, then searches the collected output. Lines that begin with an id answer requests; the
 * others looked at here report start-up, events sent to the pages and window operations. Files the
 * program should find at start, such as its settings or a log, have to be written before the run.
 */
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/json_util.h"
#include "tests/support/child_process.h"
#include "tests/support/test_env.h"

namespace brolt {
namespace {

using nlohmann::json;

// Runs the harness over `requests` (one JSON text each) in a data folder with
// its own per-user folders, and returns its output lines.
struct HarnessRun {
  // Held as a member so that the folder exists before a test writes files for the run, and stays
  // until the output has been checked.
  test::DataDirFixture data;
  // Added to by run and never cleared, so a second run on the same object would mix both outputs.
  std::vector<std::string> lines;

  // Ends only when the program has exited, so the lines are complete and a test may also rely on
  // something being absent from them.
  std::vector<std::string> run(const std::vector<std::string>& requests, std::vector<std::string> args = {}) {
    // The harness is looked for in the same folder as the service binary, so the two have to be
    // built side by side.
    const fs::path harness = fs::path(BROLT_SERVICE_BIN).parent_path() / "brolt-dispatch-harness";
    const fs::path input = data.dir() / "requests.txt";
    std::string text;
    // Every request gets its own newline, so an empty string becomes a blank input line.
    for (const auto& r : requests) text += r + "\n";
    test::write_text(input, text);
    // The shell is needed only to redirect standard input from the file. The harness path arrives
    // as $0 and the extra arguments as "$@", both quoted so spaces survive, and exec replaces the
    // shell so that the exit status is the harness's own.
    std::vector<std::string> argv{"/bin/sh", "-c", "exec \"$0\" \"$@\" < \"$INPUT\"", harness.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    // The home and config folders point into the test's own folder, which keeps the user's real
    // files out of the run. The bus address names a socket path that doesn't exist, so no desktop
    // session is reached.
    test::ChildProcess child(argv,
                             {{"INPUT", input.string()},
                              {"HOME", (data.dir() / "home").string()},
                              {"XDG_CONFIG_HOME", (data.dir() / "config").string()},
                              {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"}},
                             data.dir());
    // Doesn't stop the test on failure, so the output is still split and later checks can show how
    // far the program got.
    EXPECT_EQ(child.wait(std::chrono::seconds(60)), 0) << child.err();
    std::string out = child.out();
    // Cuts at each newline: "a\nb\n" gives "a" and "b". Text after the last newline is dropped, as
    // it would be an unfinished line.
    for (std::size_t pos = 0, nl; (nl = out.find('\n', pos)) != std::string::npos; pos = nl + 1) {
      lines.push_back(out.substr(pos, nl - pos));
    }
    return lines;
  }

  // A set, because answers needn't come in request order. It compares raw text, so the id must be
  // the first member and the order of the rest counts; two identical answers would merge into one.
  std::set<std::string> answers() const {
    std::set<std::string> out;
    for (const auto& l : lines)
      if (l.starts_with("{\"id\":")) out.insert(l);
    return out;
  }

  // Parsed lines that hold `key`.
  std::vector<json> with(const char* key) const {
    std::vector<json> out;
    for (const auto& l : lines) {
      // A line that isn't JSON becomes null and is passed over by the object check.
      auto doc = parse_json(l).value_or(nullptr);
      if (doc.is_object() && doc.contains(key)) out.push_back(doc);
    }
    return out;
  }

  // Compares the whole object, so an extra member makes it differ, while member order doesn't
  // matter.
  bool has(const char* key, const json& doc) const {
    for (const auto& d : with(key))
      if (d == doc) return true;
    return false;
  }
};

// Six lines go in and five answers come out: the blank one is skipped, while "not json" is
// answered with a null id. Ids are echoed as sent, number or string. The stored 1073741824 bytes
// come back as a quota_gb of 1.0, being exactly 1024 cubed.
TEST(DispatchHarness, AnswersEachRequestLineByItsId) {
  HarnessRun h;
  test::write_text(config_path(), R"({"quota_bytes":1073741824,"reset_day":5})");
  h.run({R"({"id":1,"command":"get_brolt_config"})",
         R"({"id":"b","command":"set_autostart","window":"popup","args":{"enabled":true}})",
         R"({"id":3,"command":"nope_not_a_command"})", "", "not json",
         R"({"id":4,"command":"dismiss_outage_notification","args":{"notificationId":"1"}})"});

  // First launch turned telemetry on where the member was absent.
  const std::set<std::string> expected{
      R"({"id":1,"ok":true,"value":{"quota_bytes":1073741824,"quota_gb":1.0,"reset_day":5,"telemetry_opt_in":true,)"
      R"("broadband_mode":null,"quota_setup_completed":false,"starting_used_bytes":0,"smart_reset_day":null,)"
      R"("windows_update_delay_enabled":true}})",
      R"({"id":"b","ok":false,"error":"Access denied: command not permitted from window 'popup'"})",
      R"({"id":3,"ok":false,"error":"Command nope_not_a_command not found"})",
      R"({"id":null,"ok":false,"error":"bad request: expected an object with a string \"command\""})",
      R"({"id":4,"ok":false,"error":"invalid args `notificationId` for command `dismiss_outage_notification`: )"
      R"(invalid type: string \"1\", expected i64"})",
  };
  EXPECT_EQ(h.answers(), expected);
}

TEST(DispatchHarness, RunsTheProgramsSetUpAndInstallsTheShellsBodies) {
  HarnessRun h;
  // Three entries with a maxLines of 2, so the answer must hold the last two, oldest first, with
  // no newline at the end.
  test::write_text(service_log_path(),
                   "[2025-01-01 10:00:00] one\n[2025-01-01 10:00:01] two\n[2025-01-01 10:00:02] three\n");
  const fs::path downloads = h.data.dir() / "downloads";
  fs::create_directories(downloads);
  h.run({
      R"({"id":1,"command":"set_download_directory","args":{"path":")" + downloads.string() + R"("}})",
      R"({"id":2,"command":"get_app_version"})",
      R"({"id":3,"command":"get_gaming_mode"})",
      R"({"id":4,"command":"get_autostart_status"})",
      R"({"id":5,"command":"read_service_log_tail","window":"dashboard","args":{"maxLines":2}})",
      R"({"id":6,"command":"get_time_format"})",
      R"({"id":7,"command":"open_dashboard","args":{"tab":"usage"}})",
  });

  const auto answers = h.answers();
  EXPECT_TRUE(answers.contains(R"({"id":1,"ok":true,"value":null})")) << h.lines.size();
  EXPECT_TRUE(answers.contains(R"({"id":2,"ok":true,"value":"1.0.0"})"));
  EXPECT_TRUE(answers.contains(R"({"id":3,"ok":true,"value":false})"));
  EXPECT_TRUE(answers.contains(R"({"id":4,"ok":true,"value":true})"));
  EXPECT_TRUE(
      answers.contains(R"({"id":5,"ok":true,"value":"[2025-01-01 10:00:01] two\n[2025-01-01 10:00:02] three"})"));
  EXPECT_TRUE(answers.contains(R"({"id":7,"ok":true,"value":null})"));
  // Whether the clock uses 12 hours depends on the machine, so only the presence of the member is
  // checked. It starts as false so that a missing answer 6 fails too.
  bool time_format = false;
  for (const auto& a : h.with("id"))
    if (a["id"] == 6) time_format = a["ok"] == true && a["value"].contains("uses_12_hour");
  EXPECT_TRUE(time_format);

  // Set up as the program starts: settings first, the widget shown.
  const auto ready = h.with("ready");
  // ASSERT and not EXPECT, since the lines below index ready[0].
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0]["page_settings"]["backendUrl"], "http://127.0.0.1:9");
  EXPECT_EQ(ready[0]["page_settings"]["anonKey"], "");
  EXPECT_EQ(ready[0]["page_settings"]["shieldProbeHosts"].size(), 4u);
  EXPECT_EQ(ready[0]["page_settings"]["optimizerSnapshotPath"], optimizer_snapshot_path().string());
  auto at = [&](const char* prefix) {
    return std::find_if(h.lines.begin(), h.lines.end(), [&](const std::string& l) { return l.starts_with(prefix); });
  };
  // Compares positions of the first match of each prefix. If there were no ready line, its
  // position would be the end and the check would fail.
  EXPECT_LT(at("{\"ready\":"), at("{\"id\":"));
  EXPECT_TRUE(h.has("op", {{"op", "show"}, {"window", "main"}}));
  // The dashboard opened on its tab, told to both pages.
  EXPECT_TRUE(h.has("event", {{"event", "set-active-tab"}, {"payload", "usage"}}));
  EXPECT_TRUE(h.has("event", {{"event", "window-visibility-change"}, {"payload", true}}));
  EXPECT_TRUE(h.has("op", {{"op", "show"}, {"window", "dashboard"}}));
}

// These plugin names aren't in the command table; they follow rules of their own, with different
// error texts. An allowed call may also print an operation or event line, which the last three
// checks look for. The link given on the command line comes back from get_current as a one-element
// list.
TEST(DispatchHarness, AnswersPagePluginCallsAsTheShellDoes) {
  HarnessRun h;
  h.run(
      {
          R"({"id":1,"window":"dashboard","command":"plugin:event|emit","args":{"event":"brolt-lang-change","payload":"ar"}})",
          R"({"id":2,"window":"main","command":"plugin:window|set_title","args":{"title":"x"}})",
          R"({"id":3,"window":"main","command":"plugin:opener|open_url","args":{"url":"file:///etc/passwd"}})",
          R"({"id":4,"window":"main","command":"plugin:opener|open_url","args":{"url":"https://example.com/help"}})",
          R"({"id":5,"window":"dashboard","command":"plugin:window|minimize"})",
          R"({"id":6,"window":"main","command":"plugin:window|is_visible"})",
          R"({"id":7,"window":"dashboard","command":"plugin:window|is_visible"})",
          R"({"id":8,"window":"main","command":"plugin:deep-link|get_current"})",
          R"({"id":9,"window":"main","command":"plugin:event|emit","args":{}})",
      },
      {"brolt://join-household?code=42"});

  const auto answers = h.answers();
  EXPECT_TRUE(answers.contains(R"({"id":1,"ok":true,"value":null})"));
  EXPECT_TRUE(answers.contains(R"({"id":2,"ok":false,"error":"Command plugin:window|set_title not allowed by ACL"})"));
  EXPECT_TRUE(answers.contains(R"({"id":3,"ok":false,"error":"Not allowed to open url file:///etc/passwd"})"));
  EXPECT_TRUE(answers.contains(R"({"id":4,"ok":true,"value":null})"));
  EXPECT_TRUE(answers.contains(R"({"id":5,"ok":true,"value":null})"));
  EXPECT_TRUE(answers.contains(R"({"id":6,"ok":true,"value":true})"));
  // Nothing has opened the dashboard in this run, so it is reported as hidden, while the main
  // window was shown at start.
  EXPECT_TRUE(answers.contains(R"({"id":7,"ok":true,"value":false})"));
  EXPECT_TRUE(answers.contains(R"({"id":8,"ok":true,"value":["brolt://join-household?code=42"]})"));
  EXPECT_TRUE(
      answers.contains(R"({"id":9,"ok":false,"error":"invalid args `event` for command `plugin:event|emit`"})"));
  EXPECT_TRUE(h.has("event", {{"event", "brolt-lang-change"}, {"payload", "ar"}}));
  EXPECT_TRUE(h.has("op", {{"op", "open_url"}, {"url", "https://example.com/help"}}));
  EXPECT_TRUE(h.has("op", {{"op", "minimize"}, {"window", "dashboard"}}));
}

// The counterpart of a plain start, which shows the main window. With --autostart the window must
// be reported as hidden, no show operation may appear for it, and the pages are told so by an
// event with the payload false.
TEST(DispatchHarness, AStartAtLogonKeepsTheWidgetHidden) {
  HarnessRun h;
  h.run({R"({"id":1,"window":"main","command":"plugin:window|is_visible"})"}, {"--autostart"});
  EXPECT_TRUE(h.answers().contains(R"({"id":1,"ok":true,"value":false})"));
  EXPECT_FALSE(h.has("op", {{"op", "show"}, {"window", "main"}}));
  EXPECT_TRUE(h.has("event", {{"event", "window-visibility-change"}, {"payload", false}}));
}

}  // namespace
}  // namespace brolt
