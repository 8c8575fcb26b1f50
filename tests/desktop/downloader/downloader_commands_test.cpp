/*
 * Drives the downloader commands the way a window does: a name, JSON arguments and a window label
 * go through the dispatcher, and the answer comes back in a callback as a success flag and text.
 * The real store lies underneath in a temporary folder, while the file revealer and the folder
 * picker are replaced by recording and scripted ones. The downloader state is shared by the whole
 * process, so it outlives each fixture, and the order of calls on it matters.
 */
#include <gtest/gtest.h>

#include <future>

#include "desktop/core/commands/command_bodies.h"
#include "desktop/core/commands/command_dispatcher.h"
#include "desktop/core/downloader/download_store.h"
#include "desktop/core/downloader/downloader_commands.h"
#include "desktop/core/downloader/downloader_state.h"
#include "platform/folder_dialogs.h"
#include "tests/support/test_env.h"

namespace brolt {
namespace {

// Notes each path and whether the file itself was to be selected, and reports success without
// opening anything.
struct RecordingRevealer : FileRevealer {
  std::vector<std::pair<std::string, bool>> calls;
  Status reveal(const std::string& path, bool select_file) override {
    calls.emplace_back(path, select_file);
    return {};
  }
};

// Answers with a preset folder; an empty optional plays the user cancelling the dialog.
struct ScriptedPicker : FolderPicker {
  std::optional<std::string> answer;
  std::string title;
  std::optional<std::string> pick_folder(const std::string& t, const std::string&) override {
    title = t;
    return answer;
  }
};

class DownloaderCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The home must be set before the store is created and before any folder is resolved, or the
    // developer's own Downloads could be picked.
    fs::create_directories(data.dir() / "home");
    data.env().set("HOME", (data.dir() / "home").string());
    create_download_store();
    auto registry = std::make_shared<CommandRegistry>();
    install_downloader_commands(*registry);
    dispatcher = std::make_unique<CommandDispatcher>(registry);
    set_file_revealer(revealer);
    set_folder_picker(picker);
  }
  void TearDown() override {
    // The replacements are installed through free functions and would otherwise stay in place
    // after this fixture is gone.
    set_file_revealer(nullptr);
    set_folder_picker(nullptr);
  }
  // Turns the callback into a plain return value by waiting on a future, so it works whichever
  // thread answers, but blocks for good if no answer comes. The promise is held by shared_ptr
  // because std::promise cannot be copied, and so that a late callback still finds it.
  CommandAnswer call(std::string name, nlohmann::json args = nlohmann::json::object(), std::string window = "main") {
    auto promise = std::make_shared<std::promise<CommandAnswer>>();
    auto future = promise->get_future();
    dispatcher->dispatch({std::move(name), std::move(args), std::move(window)},
                         [promise](CommandAnswer a) { promise->set_value(std::move(a)); });
    return future.get();
  }

  // Declared first and so destroyed last: the dispatcher is gone before the temporary folder is.
  test::DataDirFixture data;
  std::shared_ptr<RecordingRevealer> revealer = std::make_shared<RecordingRevealer>();
  std::shared_ptr<ScriptedPicker> picker = std::make_shared<ScriptedPicker>();
  std::unique_ptr<CommandDispatcher> dispatcher;
};

// Bad characters and blank paths are refused before anything is revealed. A missing file leads to
// its parent folder with nothing selected, and a missing bare name to the download folder.
TEST_F(DownloaderCommandsTest, RevealPathChecks) {
  fs::path file = data.dir() / "a.bin";
  test::write_text(file, "x");
  // An empty error means the call must succeed; only then are the revealed path and the select
  // flag compared.
  struct Case {
    std::string path;
    std::string error;
    std::string revealed;
    bool select;
  } cases[] = {
      {"a\tb", "Path contains invalid control characters or null bytes", "", false},
      {"a\xc2\x85"
       "b",
       "Path contains invalid control characters or null bytes", "", false},
      {"say \"hi\"", "Path cannot contain double quotes", "", false},
      {"   ", "Path is empty", "", false},
      {"  " + file.string() + " ", "", file.string(), true},
      {data.dir().string(), "", data.dir().string(), false},
      {(data.dir() / "gone.bin").string(), "", data.dir().string(), false},
      {"gone.bin", "", resolve_download_directory().string(), false},
  };
  for (const auto& c : cases) {
    revealer->calls.clear();
    // The window label is an unlisted one on purpose: this command answers it, whereas
    // set_download_directory turns "popup" away.
    auto a = call("show_item_in_folder", {{"path", c.path}}, "other-window");
    if (!c.error.empty()) {
      EXPECT_FALSE(a.ok) << c.path;
      EXPECT_EQ(a.value, c.error) << c.path;
      EXPECT_TRUE(revealer->calls.empty());
      continue;
    }
    ASSERT_TRUE(a.ok) << c.path << ": " << a.value;
    EXPECT_EQ(a.value, "null");
    ASSERT_EQ(revealer->calls.size(), 1u) << c.path;
    // The revealer gets a path with links resolved. Without canonical() the comparison would fail
    // where the temporary folder is reached through a link.
    EXPECT_EQ(revealer->calls[0].first, fs::canonical(c.revealed).string()) << c.path;
    EXPECT_EQ(revealer->calls[0].second, c.select) << c.path;
  }
}

TEST_F(DownloaderCommandsTest, FolderCommands) {
  fs::path chosen = data.dir() / "chosen";
  picker->answer.reset();
  // Cancelling is a success with "null", not an error, and leaves the stored folder alone.
  auto cancelled = call("pick_download_directory");
  ASSERT_TRUE(cancelled.ok);
  EXPECT_EQ(cancelled.value, "null");
  EXPECT_EQ(picker->title, "Select Brolt Downloads Folder");
  EXPECT_NE(resolve_download_directory(), chosen);

  // This folder does not exist yet; choosing it creates and stores it.
  picker->answer = chosen.string();
  auto picked = call("pick_download_directory", nlohmann::json::object(), "dashboard");
  ASSERT_TRUE(picked.ok) << picked.value;
  // ordered_json keeps the keys as they were written; the plain json type sorts them and would
  // hide a change of order.
  auto j = nlohmann::ordered_json::parse(picked.value);
  EXPECT_EQ(j.begin().key(), "free_bytes");
  EXPECT_EQ(j["path"], chosen.string());
  EXPECT_EQ(resolve_download_directory(), chosen);

  auto denied = call("set_download_directory", {{"path", "/tmp"}}, "popup");
  EXPECT_FALSE(denied.ok);
  EXPECT_EQ(denied.value, "Access denied: command not permitted from window 'popup'");
  auto bad = call("set_download_directory", {{"path", "relative"}});
  EXPECT_EQ(bad.value, "Target folder does not exist or is not a directory");

  // Reading the folder is allowed from the same window that was just refused the right to change
  // it.
  auto dir = call("get_download_directory", nlohmann::json::object(), "popup");
  ASSERT_TRUE(dir.ok);
  // Free space moves with everything else on the disk: compare the form, not the figure.
  auto answer = nlohmann::ordered_json::parse(dir.value);
  auto expected = nlohmann::ordered_json::parse(folder_object_json(chosen));
  ASSERT_TRUE(answer["free_bytes"].is_number_unsigned());
  answer["free_bytes"] = 0;
  expected["free_bytes"] = 0;
  EXPECT_EQ(answer.dump(), expected.dump());
}

TEST_F(DownloaderCommandsTest, StateStatsHistoryAndProbe) {
  // Expects the shared state still to be idle, so it has to come before the start attempt at the
  // end, which leaves it Declined.
  EXPECT_EQ(call("get_downloader_state").value, to_json(DownloadTask{}).text);
  auto stats = nlohmann::json::parse(call("get_downloader_stats").value);
  EXPECT_EQ(stats["listener_port"], 52140);
  EXPECT_EQ(call("get_downloader_history").value, "[]");
  EXPECT_EQ(call("clear_downloader_state").value, "null");
  EXPECT_EQ(call("cancel_segmented_download").value, "null");
  // A refused probe is still a successful command whose result says "decline". Starting a refused
  // URL fails the command itself and marks the task Declined.
  auto probe = call("probe_download_url", {{"url", "http://localhost/x.iso"}});
  ASSERT_TRUE(probe.ok);
  EXPECT_EQ(probe.value, R"({"status":"decline","reason":"Disallowed local/internal hostname"})");
  auto start = call("start_segmented_download", {{"url", "ftp://example.com/x.iso"}});
  EXPECT_FALSE(start.ok);
  EXPECT_EQ(start.value, "Disallowed URL scheme: ftp");
  EXPECT_EQ(get_downloader_shared()->snapshot().status, DownloadStatus::Declined);
}

}  // namespace
}  // namespace brolt
