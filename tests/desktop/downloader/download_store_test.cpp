/*
 * Runs the download store against real SQLite files in a temporary data folder. The tests create
 * the store, write history and settings through its functions, then read them back, or open the
 * database directly to count rows and plant older layouts. They also cover the order in which a
 * download folder is chosen, the file permissions, and the one-time import of a machine-wide
 * store. HOME must point into the temporary folder before the store is used, because the choice of
 * folder looks at the user's Downloads.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/sqlite.h"
#include "desktop/core/downloader/download_store.h"
#include "desktop/core/downloader/downloader_state.h"
#include "tests/support/test_env.h"

namespace brolt {
namespace {

// Gives each test its own data folder and home. No Downloads folder is made in that home, so a
// test that needs one creates it itself.
class DownloadStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = data_.dir() / "home";
    fs::create_directories(home_);
    data_.env().set("HOME", home_.string());
    // A value inherited from the developer's session could lead folder lookups out of the
    // temporary home.
    data_.env().unset("XDG_CONFIG_HOME");
  }
  // Opens without SQLITE_OPEN_CREATE and takes the result unchecked, so create_download_store()
  // must have run before.
  Db db() { return std::move(*Db::open(downloader_db_path(), SQLITE_OPEN_READWRITE)); }
  test::DataDirFixture data_;
  fs::path home_;
};

// Every entry has 100 bytes and 0.25 seconds saved, so the expected totals are simply multiples of
// the number of recorded downloads.
DownloadHistoryEntry entry(std::string id, int64_t at) {
  return DownloadHistoryEntry{id,   id + ".bin", "https://example.com/" + id, 100, 1.5, 66, 4,
                              0.25, at,          "/d/" + id + ".bin"};
}

TEST_F(DownloadStoreTest, CreatesTablesOnceAndSeedsRows) {
  create_download_store();
  // The second call stands for a later start: it must not fail on existing tables or seed a second
  // row, hence the counts of one below.
  create_download_store();
  auto d = db();
  EXPECT_EQ(*d.query_int64("SELECT COUNT(*) FROM sqlite_master WHERE type='table'"), 3);
  EXPECT_EQ(*d.query_int64("SELECT COUNT(*) FROM downloader_stats"), 1);
  EXPECT_EQ(*d.query_int64("SELECT COUNT(*) FROM downloader_settings"), 1);
  EXPECT_TRUE(d.has_column("download_history", "dest_path"));
}

TEST_F(DownloadStoreTest, OlderDatabaseGainsDestPath) {
  fs::create_directories(downloader_db_path().parent_path());
  {
    auto d = Db::open(downloader_db_path(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(d);
    // This layout lacks only the dest_path column, and its row must survive the upgrade.
    ASSERT_TRUE(
        d->exec("CREATE TABLE download_history (id TEXT PRIMARY KEY, filename TEXT NOT NULL, url TEXT NOT NULL, "
                "size_bytes INTEGER NOT NULL, duration_secs REAL NOT NULL, avg_speed_bps INTEGER NOT NULL, "
                "connections INTEGER NOT NULL, est_time_saved_secs REAL NOT NULL, completed_at INTEGER NOT NULL);"
                "INSERT INTO download_history VALUES ('old', 'old.iso', 'https://e/old.iso', 5, 2, 3, 1, 0, 10);"));
  }
  create_download_store();
  // Made before the history is read, since ~/Downloads is chosen only when it exists. The old row
  // has no stored path, so the expected one is this folder joined with its file name.
  fs::path folder = home_ / "Downloads";
  fs::create_directories(folder);
  auto history = read_download_history();
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].dest_path, (folder / "old.iso").string());
  EXPECT_DOUBLE_EQ(history[0].duration_secs, 2.0);  // an integer read as a float
}

TEST_F(DownloadStoreTest, HistoryNewestFiftyAndStatistics) {
  create_download_store();
  // Completion times run from 1000 to 1059. The newest fifty are therefore 1059 down to 1010, that
  // is id59 to id10.
  for (int i = 0; i < 60; i++) record_completed_download(entry("id" + std::to_string(i), 1000 + i));
  record_completed_download(entry("id5", 5000));  // same id: counted, not listed twice
  auto history = read_download_history();
  ASSERT_EQ(history.size(), 50u);
  // Had the repeated id5 replaced its row, its time of 5000 would put it first. The first row
  // stays, with time 1005, and falls outside the fifty.
  EXPECT_EQ(history[0].id, "id59");
  EXPECT_EQ(history[49].id, "id10");
  EXPECT_EQ(history[0].dest_path, "/d/id59.bin");

  DownloaderState state;
  state.set_listener_port(52141);
  auto stats = read_downloader_stats(state);
  // The statistics count 60 downloads plus the repeated one, and are not bound by the history's
  // limit: 61 times 100 bytes is 6100.
  EXPECT_EQ(stats.completed_count, 61u);
  EXPECT_EQ(stats.total_bytes_downloaded, 6100u);
  EXPECT_DOUBLE_EQ(stats.total_est_seconds_saved, 61 * 0.25);
  // The port is taken from the state in memory, while the totals come from the database.
  EXPECT_EQ(stats.listener_port, 52141);
}

TEST_F(DownloadStoreTest, BrokenDatabaseGivesZerosAndListenerFields) {
  // SQLite cannot open a directory as a database, so every open in this test fails. Reads then
  // answer with zeros or an empty list, while storing a folder reports the error.
  fs::create_directories(downloader_db_path());  // a folder where the file should be
  DownloaderState state;
  state.set_listener_active();
  auto stats = read_downloader_stats(state);
  EXPECT_EQ(stats.completed_count, 0u);
  EXPECT_TRUE(stats.listener_active);
  EXPECT_TRUE(read_download_history().empty());
  auto stored = store_download_directory((data_.dir() / "x").string());
  ASSERT_FALSE(stored);
  EXPECT_TRUE(stored.error().starts_with("Failed to open DB: ")) << stored.error();
}

// A missing absolute folder is created, parents included. An existing file, an empty string, a
// bare drive and a relative path are refused with one and the same message.
TEST_F(DownloadStoreTest, StoreDownloadDirectory) {
  create_download_store();
  fs::path file = data_.dir() / "a-file";
  test::write_text(file, "x");
  const std::string not_dir = "Target folder does not exist or is not a directory";
  struct Case {
    std::string folder;
    bool ok;
  } cases[] = {
      {(data_.dir() / "new" / "nested").string(), true},
      {file.string(), false},
      {"", false},
      {"D:", false},
      {"relative/dir", false},
  };
  for (const auto& c : cases) {
    auto r = store_download_directory(c.folder);
    EXPECT_EQ(r.has_value(), c.ok) << c.folder;
    if (!c.ok) { EXPECT_EQ(r.error(), not_dir) << c.folder; }
  }
  // The four refused folders came after the accepted one and must not have overwritten it.
  EXPECT_EQ(resolve_download_directory(), data_.dir() / "new" / "nested");
}

TEST_F(DownloadStoreTest, ResolveFallsBackThroughUserFolders) {
  create_download_store();
  fs::path chosen = data_.dir() / "chosen";
  ASSERT_TRUE(store_download_directory(chosen.string()));
  // The setting still names this folder, but a stored folder that no longer exists is passed over
  // rather than created again.
  fs::remove(chosen);
  // No stored folder, no ~/Downloads: the per-user fallback is created.
  fs::path fallback = resolve_download_directory();
  EXPECT_EQ(fallback, user_data_dir() / "Downloads");
  EXPECT_TRUE(fs::is_directory(fallback));
  // A file named Downloads is not a folder to save into.
  test::write_text(home_ / "Downloads", "not a folder");
  EXPECT_EQ(resolve_download_directory(), user_data_dir() / "Downloads");
  fs::remove(home_ / "Downloads");
  fs::create_directories(home_ / "Downloads");
  EXPECT_EQ(resolve_download_directory(), home_ / "Downloads");
  // Blanks stored mean no choice.
  auto d = db();
  ASSERT_TRUE(d.exec("UPDATE downloader_settings SET custom_download_dir = '   '"));
  EXPECT_EQ(resolve_download_directory(), home_ / "Downloads");
}

TEST_F(DownloadStoreTest, FreeSpaceAndGigabytes) {
  // A path that does not exist gives no figure at all, which callers can tell apart from a full
  // disk with 0 bytes free.
  EXPECT_EQ(query_free_space(data_.dir() / "missing"), std::nullopt);
  EXPECT_TRUE(query_free_space(data_.dir()).has_value());
  // A gigabyte here is 1024 cubed: 5368709120 is exactly 5 of them. The next value is one byte
  // short of 1 and rounds up to "1.00".
  EXPECT_EQ(gigabytes_text(5368709120ull), "5.00");
  EXPECT_EQ(gigabytes_text(1073741823ull), "1.00");
  EXPECT_EQ(gigabytes_text(0), "0.00");
}

}  // namespace
}  // namespace brolt

namespace brolt {
namespace {

// Returns the permission bits with the file type masked off. If stat fails, the check is recorded
// and the zeroed struct yields 0, so a comparison with a real mode fails as well.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST_F(DownloadStoreTest, LivesOwnerOnlyInThePerUserFolder) {
  // The folder exists before the store does, so creating the store has to tighten the mode of an
  // existing folder from 0777 to 0700, not just choose one for a new folder.
  fs::create_directories(user_data_dir());
  fs::permissions(user_data_dir(), fs::perms::all);  // as another program may have left it
  create_download_store();
  EXPECT_EQ(downloader_db_path(), user_data_dir() / "brolt.db");
  EXPECT_EQ(mode_of(user_data_dir()), 0700u);
  EXPECT_EQ(mode_of(downloader_db_path()), 0600u);
  record_completed_download(entry("a", 1));
  EXPECT_EQ(read_download_history().size(), 1u);
  EXPECT_FALSE(fs::exists(machine_downloader_db_path()));
}

// Writes a store of an earlier version at the machine-wide place.
void write_machine_store(const std::string& folder) {
  fs::create_directories(machine_downloader_db_path().parent_path());
  auto d = Db::open(machine_downloader_db_path(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_TRUE(d);
  // The totals of 7 downloads and 700 bytes deliberately differ from the single history row of 5
  // bytes, so imported statistics cannot be confused with figures recomputed from the history.
  ASSERT_TRUE(
      d->exec("CREATE TABLE downloader_stats (id INTEGER PRIMARY KEY, total_bytes_downloaded INTEGER, "
              "total_est_seconds_saved REAL, completed_count INTEGER);"
              "INSERT INTO downloader_stats VALUES (1, 700, 2.5, 7);"
              "CREATE TABLE download_history (id TEXT PRIMARY KEY, filename TEXT NOT NULL, url TEXT NOT NULL, "
              "size_bytes INTEGER NOT NULL, duration_secs REAL NOT NULL, avg_speed_bps INTEGER NOT NULL, "
              "connections INTEGER NOT NULL, est_time_saved_secs REAL NOT NULL, completed_at INTEGER NOT NULL, "
              "dest_path TEXT DEFAULT '');"
              "INSERT INTO download_history VALUES ('old', 'old.iso', 'https://e/old.iso', 5, 2.0, 3, 1, 0.0, 10, "
              "'/d/old.iso');"
              "CREATE TABLE downloader_settings (id INTEGER PRIMARY KEY, custom_download_dir TEXT);"));
  // The folder is bound as a parameter, so a quote in the temporary path cannot break the
  // statement.
  auto st = d->prepare("INSERT INTO downloader_settings VALUES (1, ?1)");
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->bind_all(folder).run());
}

// A machine-wide store of an earlier version is taken over once by the
// account that owns it; anyone else's, or a link, is not read.
TEST_F(DownloadStoreTest, ImportsTheMachineWideStoreOnceWhenItIsOurs) {
  // Giving a file to another account takes root, so that case is skipped in an ordinary run.
  const bool root = geteuid() == 0;
  fs::path own_folder = data_.dir() / "mine";
  fs::create_directories(own_folder);
  struct Case {
    const char* name;
    bool needs_root;
    std::function<void()> plant;
    bool imported;
  } cases[] = {
      {"our own file", false, [&] { write_machine_store(own_folder.string()); }, true},
      {"a file of another account", true,
       [&] {
         write_machine_store(own_folder.string());
         ASSERT_EQ(::chown(machine_downloader_db_path().c_str(), 65534, 100), 0);
       },
       false},
      {"a link to our own file", false,
       [&] {
         // The link's target is still a valid store of our own, so only the link itself can be the
         // reason for refusing it.
         write_machine_store(own_folder.string());
         fs::rename(machine_downloader_db_path(), data_.dir() / "real.db");
         fs::create_symlink(data_.dir() / "real.db", machine_downloader_db_path());
       },
       false},
      {"not a database", false, [&] { test::write_text(machine_downloader_db_path(), "garbage, not SQLite"); }, false},
  };
  for (const auto& c : cases) {
    if (c.needs_root && !root) continue;
    // Both places are emptied before planting; a per-user store left by the previous case would
    // keep the import from happening.
    fs::remove_all(user_data_dir());
    fs::remove(machine_downloader_db_path());
    c.plant();
    create_download_store();
    DownloaderState state;
    auto history = read_download_history();
    auto stats = read_downloader_stats(state);
    if (c.imported) {
      ASSERT_EQ(history.size(), 1u) << c.name;
      EXPECT_EQ(history[0].dest_path, "/d/old.iso");
      EXPECT_EQ(stats.completed_count, 7u);
      EXPECT_EQ(stats.total_bytes_downloaded, 700u);
      EXPECT_EQ(resolve_download_directory(), own_folder);
    } else {
      EXPECT_TRUE(history.empty()) << c.name;
      EXPECT_EQ(stats.completed_count, 0u) << c.name;
      EXPECT_NE(resolve_download_directory(), own_folder) << c.name;
    }
    // No such file may remain beside the store, whether the import went through or was refused.
    EXPECT_FALSE(fs::exists(user_data_dir() / "brolt.db.import")) << c.name;
  }
  // Once: a later start does not import again.
  fs::remove_all(user_data_dir());
  fs::remove(machine_downloader_db_path());
  write_machine_store(own_folder.string());
  create_download_store();
  // Recorded between two starts: 7 imported plus this one makes 8, and the old row plus this one
  // makes 2. A second import would put the total back to 7 or add to it.
  record_completed_download(entry("new", 20));
  create_download_store();
  DownloaderState state;
  EXPECT_EQ(read_downloader_stats(state).completed_count, 8u);
  EXPECT_EQ(read_download_history().size(), 2u);
}

}  // namespace
}  // namespace brolt
