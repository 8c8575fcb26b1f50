// The shared data folder as another account can leave it: deep nesting, a
// FIFO, a link, a huge sparse file, cut text, random bytes in usage.db, locks
// held by another uid. Each case runs the real brolt-service verbs (child
// processes) or the real desktop command bodies and ends in a clear log line
// and a sound outcome: no crash, no hang, no setting lost.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <functional>
#include <future>
#include <memory>

#include <date/date.h>
#include <fmt/format.h>

#include "common/device_id.h"
#include "common/files.h"
#include "common/json_util.h"
#include "common/program_log.h"
#include "desktop/core/commands/command_bodies.h"
#include "desktop/core/commands/command_dispatcher.h"
#include "desktop/core/shell_support/shell_commands.h"
#include "platform/process_runner.h"
#include "service/usage_db.h"
#include "tests/support/child_process.h"
#include "tests/support/damaged_db.h"
#include "tests/support/small_disk.h"
#include "tests/support/test_env.h"

namespace brolt {
namespace {

using namespace std::chrono_literals;

// The quota is 10 GiB: 10737418240 / 2^30 = 10, which the loop logs as quota=10.00 GB. The case
// that cuts this text while the loop runs looks for that figure.
const std::string kSettings =
    R"({"quota_bytes":10737418240,"reset_day":1,"telemetry_opt_in":false,"isp":"WE","city":"Cairo"})";

// nested(2) gives "[[]]": one array inside another, closed properly. The text is therefore valid
// JSON at every depth, and only a limit on nesting can refuse it.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// One folder per case, reachable by the other account of the lock cases.
struct Folder {
  test::DataDirFixture data;
  fs::path dir = data.dir() / "data";
  std::unique_ptr<test::SmallDisk> disk;  // unmounted before the folder goes
  // Both modes are set with chmod because a mode given at creation would be narrowed by the umask.
  // The other account needs the search bit on the parent to get to the data folder at all, and
  // write access in the folder itself.
  Folder() {
    fs::create_directories(dir);
    ::chmod(data.dir().c_str(), 0755);
    ::chmod(dir.c_str(), 0777);
  }
  fs::path operator/(const std::string& name) const { return dir / name; }
  std::string log() const { return fs::exists(dir / "service.log") ? test::read_text(dir / "service.log") : ""; }
  // The data folder on a file system of `bytes` of its own.
  void on_small_disk(uint64_t bytes) {
    disk = std::make_unique<test::SmallDisk>(dir, bytes);
    // A failed ASSERT returns from this function only. The plant that called it goes on, and the
    // failure is still recorded.
    ASSERT_EQ(disk->failure(), "");
  }
};

// 1000 rows of 20.5 MB an hour ago in usage.db, a plan of 100 GiB; with
// `in_log`, 1000 more left in its write-ahead log. Both programs count
// 19.09 GB, or 38.18 GB with the log.
constexpr int64_t kRowBytes = 20'500'000;
// The sums behind the expected figures: 1000 * 20500000 bytes / 2^30 = 19.09, and twice that is
// 38.18. The reset day is kept away from today so that rows from an hour ago cannot fall before
// the start of the current period. The ASSERTs here end only this function, not the plant that
// calls it.
void seed_usage(const fs::path& db, bool in_log = false, int filler_mib = 0) {
  test::write_text(db.parent_path() / "config.json",
                   fmt::format(R"({{"quota_bytes":107374182400,"reset_day":{}}})", test::reset_day_away_from_today()));
  auto made = open_usage_db(db);
  ASSERT_TRUE(made) << made.error();
  // The recursive part stops at i = 999, so i runs from 0 to 999 and gives 1000 rows, recorded
  // from 3600 to 2601 seconds ago. The time is fixed in the text, so running the same statement
  // twice adds the same rows again.
  const std::string rows = fmt::format(
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 999) "
      "INSERT INTO usage_events (process_name, bytes_sent, bytes_received, recorded_at) "
      "SELECT 'seeded.exe', 500000, 20000000, {} + i FROM n;",
      std::time(nullptr) - 3600);
  ASSERT_TRUE(made->exec(rows));
  // A blob of 4000 bytes fills about one 4096-byte page, so 256 rows make about 1 MiB. For
  // filler_mib = 24 the last i is 6143, which gives 6144 rows and roughly 24 MiB.
  if (filler_mib > 0) {
    ASSERT_TRUE(
        made->exec(fmt::format("CREATE TABLE filler (b BLOB); WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL "
                               "SELECT i + 1 FROM n WHERE i < {}) INSERT INTO filler SELECT randomblob(4000) "
                               "FROM n;",
                               filler_mib * 256 - 1)));
  }
  // Moves everything into usage.db and empties the log, so the size of the main file is the size
  // of the whole database. The journal case computes its page count from that size.
  ASSERT_TRUE(made->exec("PRAGMA wal_checkpoint(TRUNCATE);"));
  if (!in_log) return;
  ASSERT_TRUE(made->exec(rows));
  // Closing the last connection normally checkpoints the log and deletes it. This switch prevents
  // that, so the second 1000 rows are found only in usage.db-wal once the connection is gone.
  sqlite3_db_config(made->raw(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
}

// The bytes of the seeded rows as a fresh connection reads them.
int64_t seeded_bytes(const fs::path& db) {
  // A connection that reads usage.db also reads the rows still in its write-ahead log, so the sum
  // covers both places. A failed open or query gives -1, which no expected sum can equal.
  auto open = Db::open(db, SQLITE_OPEN_READONLY);
  if (!open) return -1;
  return open
      ->query_int64(
          "SELECT SUM(bytes_sent + bytes_received) FROM usage_events WHERE process_name = "
          "'seeded.exe'")
      .value_or(-1);
}

// A status of -1 is set by the two helpers that wait for a log line, when that line never came.
// The cases expect 0 or 1, so it fails the comparison and the output is printed with it.
struct Outcome {
  std::optional<int> status;  // nullopt: still running at the time limit (a hang)
  std::string out;            // the verb's console, or the command's answer and log lines
};

Outcome verb(const Folder& f, std::vector<std::string> args, std::chrono::seconds limit = 60s) {
  // The console output goes to a folder of its own, so the data folder holds just what the case
  // and the service put there. It is declared before the child and so outlives it.
  test::TempDir out_dir;
  args.insert(args.begin(), BROLT_SERVICE_BIN);
  test::ChildProcess child(args, {}, out_dir.path());
  Outcome o{child.wait(limit), ""};
  o.out = child.out() + child.err() + f.log();
  return o;
}

// The loop in a console until its first decision, then stopped.
Outcome until_decided(const Folder& f) {
  test::TempDir out_dir;
  test::ChildProcess child({BROLT_SERVICE_BIN, "standalone"}, {}, out_dir.path());
  // Its console too: a log file with a second name is not written.
  bool ran = test::eventually(
      [&] { return (child.out() + f.log()).find("Quota Telemetry: used=") != std::string::npos; }, 60s);
  // The stop is sent even when the line was never seen, so the child still gets its chance to end
  // and the output can be reported.
  child.signal(SIGTERM);
  Outcome o{child.wait(60s), ""};
  if (!ran) o.status = -1;
  o.out = child.out() + child.err() + f.log();
  return o;
}

// The loop in a console until it has passed its first retention, then stopped.
Outcome loop(const Folder& f) {
  test::TempDir out_dir;
  test::ChildProcess child({BROLT_SERVICE_BIN, "standalone"}, {}, out_dir.path());
  // Looks in service.log alone, unlike until_decided, so it suits cases where the service can
  // write that file. Waiting for the retention step means the usage table has been worked on
  // before the loop is stopped.
  bool ran = test::eventually([&] { return f.log().find("[RETENTION] Pruned") != std::string::npos; }, 60s);
  child.signal(SIGTERM);
  Outcome o{child.wait(60s), ""};
  if (!ran) o.status = -1;
  o.out = child.out() + child.err() + f.log();
  return o;
}

// A desktop command body through the real dispatcher, from the main window.
Outcome command(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
  auto registry = std::make_shared<CommandRegistry>();
  install_config_commands(*registry);
  install_settings_commands(*registry);
  install_quota_commands(*registry);
  CommandDispatcher dispatcher(registry);
  std::string lines;
  // The log callback holds a reference to the local variable lines, so it must be taken out again
  // before this function returns. A line logged later would otherwise be written to a dead string.
  set_program_log([&](std::string_view line) { lines.append(line).push_back('\n'); });
  // The promise is shared with the callback because the wait below can give up first. An answer
  // that comes after that still finds a live promise to set.
  auto promise = std::make_shared<std::promise<CommandAnswer>>();
  auto answer = promise->get_future();
  dispatcher.dispatch({name, std::move(args), "main"}, [promise](CommandAnswer a) { promise->set_value(a); });
  Outcome o;
  // Without an answer in 60 seconds the status stays nullopt and the output empty, which the test
  // reports as a hang. With one, ok maps to 0 and an error to 1, and the log lines follow the
  // answer's value.
  if (answer.wait_for(60s) == std::future_status::ready) {
    CommandAnswer a = answer.get();
    o = {a.ok ? 0 : 1, a.value + "\n" + lines};
  }
  set_program_log(nullptr);
  return o;
}

// Another local account (nobody, in the users group) holding flock on `path`.
class ForeignLock {
 public:
  explicit ForeignLock(const fs::path& path, const fs::path& out_dir)
      : child_(
            {"setpriv", "--reuid=65534", "--regid=100", "--clear-groups", "flock", "-x", path.string(), "sleep", "120"},
            {}, out_dir) {
    // The child needs time to start, so the constructor returns only once the lock is seen to be
    // held or the wait runs out. The probe tries to take the lock without blocking. If it
    // succeeds, closing the descriptor gives the lock back, and the child, which waits for it,
    // gets its turn.
    held_ = test::eventually([&] {
      // Opening for reading is enough for flock and also works on a directory, which the device_id
      // case needs: it locks the data folder itself.
      int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return false;
      bool busy = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
      ::close(fd);
      return busy;
    });
  }
  // False when the lock was never seen busy. A case must check this, or it would pass without any
  // lock in its way.
  bool held() const { return held_; }

 private:
  test::ChildProcess child_;
  bool held_ = false;
};

bool planted_fifo(const fs::path& p) {
  struct stat st {};
  // lstat looks at the name itself without opening it or following a link. An ordinary open of a
  // FIFO for reading would wait for a writer.
  return ::lstat(p.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
}

// The three functions run in this order on one Folder: plant, act, sound. The log line is searched
// for as a plain substring of the output, so for a desktop command it may also be part of the
// answer. The last check may be null.
struct Case {
  const char* name;
  std::function<void(Folder&)> plant;
  std::function<Outcome(Folder&)> act;
  int status;            // the sound exit status or answer (0: success)
  const char* log_line;  // the clear line that says what happened
  std::function<void(Folder&, const Outcome&)> sound;
};

TEST(HostileDataFolder, EveryCaseEndsInALogLineAndASoundOutcome) {
  // Root is needed to switch to another uid, to give files away with chown and to mount the small
  // disks.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
  // The first 40 characters end right after "reset_day":1, before the comma. Both values look
  // whole, but the closing brace is missing, so the text is not valid JSON.
  const std::string cut = kSettings.substr(0, 40);
  // This is valid JSON on purpose: a reader that followed the link would accept it, so only the
  // refusal of links keeps reset_day 9 out of use.
  const std::string secret = R"({"reset_day": 9, "note": "another file"})";
  std::vector<Case> cases = {
      {"config.json nested 100000 deep, service",
       [](Folder& f) { test::write_text(f / "config.json", "{\"a\":" + nested(100000) + "}"); },
       [](Folder& f) { return verb(f, {"decision"}); }, 0,
       "/config.json nests deeper than 128 levels); it is left as it is, and the default settings are used with "
       "telemetry off until it changes.",
       [](Folder& f, const Outcome&) {
         // 5 characters before the arrays, 200000 brackets and 1 closing brace make 200006. That
         // is below the 262144 bytes allowed, so it is the depth that is refused here and not the
         // size.
         EXPECT_EQ(fs::file_size(f / "config.json"), 200006u);
         EXPECT_FALSE(fs::exists(f / "config.json.bak"));
       }},
      {"config.json nested 100000 deep, desktop",
       [](Folder& f) { test::write_text(f / "config.json", "{\"a\":" + nested(100000) + "}"); },
       [](Folder&) { return command("get_brolt_config"); }, 0,
       "\"quota_bytes\":0,\"quota_gb\":0.0,\"reset_day\":1,\"telemetry_opt_in\":false",
       [](Folder& f, const Outcome&) { EXPECT_EQ(fs::file_size(f / "config.json"), 200006u); }},
      {"config.json nested 100000 deep, desktop save",
       [](Folder& f) { test::write_text(f / "config.json", "{\"a\":" + nested(100000) + "}"); },
       [](Folder&) {
         return command("set_telemetry_opt_in", {{"enabled", false}});
       },
       1, "config.json nests deeper than 128 levels; it was left as it is.",
       [](Folder& f, const Outcome&) {
         // The save refuses rather than drop what the file may hold.
         EXPECT_EQ(fs::file_size(f / "config.json"), 200006u);
       }},
      {"config.json a FIFO, service", [](Folder& f) { ASSERT_EQ(::mkfifo((f / "config.json").c_str(), 0666), 0); },
       [](Folder& f) { return verb(f, {"sync-policy"}); }, 0, "config.json is a FIFO, not a regular file",
       [](Folder& f, const Outcome&) { EXPECT_TRUE(planted_fifo(f / "config.json")); }},
      {"config.json a FIFO, desktop", [](Folder& f) { ASSERT_EQ(::mkfifo((f / "config.json").c_str(), 0666), 0); },
       [](Folder&) { return command("get_brolt_config"); }, 0, "\"reset_day\":1",
       [](Folder& f, const Outcome&) { EXPECT_TRUE(planted_fifo(f / "config.json")); }},
      {"config.json a link to another file",
       [&](Folder& f) {
         test::write_text(f.data.dir() / "elsewhere.json", secret);
         fs::create_symlink(f.data.dir() / "elsewhere.json", f / "config.json");
       },
       [](Folder& f) { return verb(f, {"decision"}); }, 0, "config.json is a link, not followed",
       [&](Folder& f, const Outcome& o) {
         EXPECT_TRUE(fs::is_symlink(f / "config.json"));
         EXPECT_EQ(test::read_text(f.data.dir() / "elsewhere.json"), secret);
         EXPECT_EQ(o.out.find("another file"), std::string::npos);
       }},
      {"config.json a 512 MiB sparse file",
       [](Folder& f) {
         test::write_text(f / "config.json", kSettings);
         // Growing the file adds a hole, so it takes almost no disk space while its size reads 512
         // * 2^20 = 536870912. Valid settings stand at its start, so a reader that took only the
         // first part would see them followed by zeros.
         fs::resize_file(f / "config.json", 512ull << 20);
       },
       [](Folder& f) { return verb(f, {"decision"}); }, 0, "holds 536870912 bytes, more than the 262144 allowed",
       [](Folder& f, const Outcome&) {
         EXPECT_EQ(fs::file_size(f / "config.json"), 512ull << 20);
         EXPECT_FALSE(fs::exists(f / "config.json.bak"));
       }},
      {"config.json cut mid-write", [&](Folder& f) { test::write_text(f / "config.json", cut); },
       [](Folder& f) { return verb(f, {"decision"}); }, 0, "[Settings] config.json cannot be used (",
       [&](Folder& f, const Outcome&) { EXPECT_EQ(test::read_text(f / "config.json"), cut); }},
      {"config.json cut while the loop runs: the last good settings stay",
       [](Folder& f) { test::write_text(f / "config.json", kSettings); },
       [&](Folder& f) {
         test::TempDir out_dir;
         test::ChildProcess child({BROLT_SERVICE_BIN, "standalone"}, {}, out_dir.path());
         EXPECT_TRUE(test::eventually([&] { return f.log().find("[RETENTION] Pruned") != std::string::npos; }, 60s));
         // Text up to this point was logged under the good settings. The search below starts here,
         // so earlier quota lines cannot satisfy it.
         const auto mark = f.log().size();
         // An editor saving in place, caught halfway.
         test::write_text(f / "config.json", cut);
         EXPECT_TRUE(test::eventually([&] { return f.log().find("quota=10.00 GB", mark) != std::string::npos; }, 30s));
         child.signal(SIGTERM);
         // Only the log after the mark is handed back, so the expected line about the last good
         // settings has to come from after the mark too.
         return Outcome{child.wait(60s), f.log().substr(mark)};
       },
       0, "the last good settings stay in use until it changes.",
       [&](Folder& f, const Outcome& o) {
         EXPECT_EQ(test::read_text(f / "config.json"), cut);
         EXPECT_EQ(o.out.find("quota=140.00 GB"), std::string::npos) << o.out;
       }},
      {"registry.json nested 100000 deep", [](Folder& f) { test::write_text(f / "registry.json", nested(100000)); },
       [](Folder& f) {
         // Sound settings are written so that registry.json is the only damaged file in this run.
         test::write_text(f / "config.json", kSettings);
         return verb(f, {"decision"});
       },
       0, "[Registry] registry.json cannot be used (not a JSON object, or nested too deep); it reads as empty.",
       [](Folder& f, const Outcome&) {
         // The planted text was an array, so an object here shows that the file was replaced.
         // Unlike config.json, the registry is not kept as it was found.
         auto doc = parse_json(test::read_text(f / "registry.json"));
         ASSERT_TRUE(doc);
         EXPECT_TRUE(doc->is_object());
       }},
      {"usage.db random bytes",
       [](Folder& f) {
         // The bytes are computed from the index, so each run plants the same ones. The first is
         // 0, so the file cannot begin with the text that opens an SQLite database.
         std::string junk(65536, '\0');
         for (size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<char>((i * 2654435761u) >> 13);
         test::write_text(f / "usage.db", junk);
       },
       [](Folder& f) { return loop(f); }, 0, "moved aside as usage.db.corrupt-",
       [](Folder& f, const Outcome&) {
         // The size shows that the whole file was kept, and it tells the database apart from any
         // side file moved under a similar name.
         bool kept = false;
         for (const auto& e : fs::directory_iterator(f.dir))
           kept |= e.path().filename().string().starts_with("usage.db.corrupt-") && fs::file_size(e.path()) == 65536;
         EXPECT_TRUE(kept);
       }},
      {"usage.db with a damaged page behind a sound header",
       [](Folder& f) {
         // The header stays intact, so opening the file succeeds and the damage shows only when
         // the usage table is read. That is why this case runs the loop through its retention
         // step.
         auto db = open_usage_db(f / "usage.db");
         ASSERT_TRUE(db) << db.error();
         test::add_usage_rows(*db, 5000, 1'750'000'000);
         test::damage_usage_events_root(*db, f / "usage.db");
       },
       [](Folder& f) { return loop(f); }, 0, "moved aside as usage.db.corrupt-",
       [](Folder& f, const Outcome&) {
         // A log or shared-memory file set aside with the database begins with the same prefix. It
         // must not count as the database itself, so those two endings are left out.
         bool kept = false;
         for (const auto& e : fs::directory_iterator(f.dir))
           kept |= e.path().filename().string().starts_with("usage.db.corrupt-") &&
                   !e.path().filename().string().ends_with("-wal") && !e.path().filename().string().ends_with("-shm");
         EXPECT_TRUE(kept);
         // The query compares the first eight characters exactly, because in a LIKE pattern the
         // underscore would match any character. A count of 0 shows that the damaged table's rows
         // are not in the file now in use.
         auto db = Db::open(f / "usage.db", SQLITE_OPEN_READWRITE);
         ASSERT_TRUE(db);
         // A new database, which the loop has used since.
         auto rows = db->query_int64("SELECT COUNT(*) FROM usage_events WHERE substr(process_name, 1, 8) = 'program_'");
         ASSERT_TRUE(rows) << rows.error();
         EXPECT_EQ(*rows, 0);
       }},
      {"usage.db-wal a member's 4 GiB sparse file by a second name, on a 64 MiB disk",
       [](Folder& f) {
         f.on_small_disk(64u << 20);
         seed_usage(f / "usage.db");
         test::write_text(f / "mine", "not a log");
         fs::resize_file(f / "mine", 4ull << 30);
         ASSERT_EQ(::chown((f / "mine").c_str(), 65534, 100), 0);
         // The seeding connection is closed by now and took its own log with it, so the name is
         // free. If it were taken, creating the link would throw.
         fs::create_hard_link(f / "mine", f / "usage.db-wal");
       },
       [](Folder& f) { return until_decided(f); }, 0,
       "usage.db-wal has 2 links; no log of usage.db); moved aside as usage.db-wal.corrupt-",
       [](Folder& f, const Outcome& o) {
         EXPECT_NE(o.out.find("Quota Telemetry: used=19.09 GB / quota=100.00 GB"), std::string::npos);
         EXPECT_EQ(seeded_bytes(f / "usage.db"), 1000 * kRowBytes);
         // Set aside by its name, nothing of it copied.
         EXPECT_EQ(fs::hard_link_count(f / "mine"), 2u);
         EXPECT_GT(test::free_bytes_at(f.dir), 40u << 20);
       }},
      {"usage.db-journal a member's 4 GiB sparse file by a second name, a journal's header first, on a tight disk",
       [](Folder& f) {
         f.on_small_disk(64u << 20);
         seed_usage(f / "usage.db", false, 24);
         // What a journal of this file may hold is most of the disk's room,
         // all of it holes but the header.
         const uint32_t pages = static_cast<uint32_t>(fs::file_size(f / "usage.db") / 4096);
         // After these 8 bytes come five 32-bit numbers, highest byte first as SQLite's journal
         // format wants them: 4096 becomes 00 00 10 00. Together that is a header of 28 bytes. The
         // page count is taken from the real file so that it agrees with the database.
         std::string header = "\xd9\xd5\x05\xf9\x20\xa1\x63\xd7";
         for (uint32_t v : {0xffffffffu, 0x5eedu, pages, 512u, 4096u})
           for (int shift = 24; shift >= 0; shift -= 8) header += static_cast<char>((v >> shift) & 0xff);
         test::write_text(f / "mine", header);
         fs::resize_file(f / "mine", 4ull << 30);
         // Written once the other large files are in place, so that 12 MiB stay free. The database
         // alone has about 24 MiB, so a copy of it would not fit.
         test::write_text(f / "filler", std::string(test::free_bytes_at(f.dir) - (12u << 20), 'x'));
         ASSERT_EQ(::chown((f / "mine").c_str(), 65534, 100), 0);
         fs::create_hard_link(f / "mine", f / "usage.db-journal");
       },
       [](Folder& f) { return until_decided(f); }, 0,
       "usage.db-journal has 2 links; no log of usage.db: a journal's header without a record to play back); moved "
       "aside as usage.db-journal.corrupt-",
       [](Folder& f, const Outcome& o) {
         EXPECT_NE(o.out.find("Quota Telemetry: used=19.09 GB / quota=100.00 GB"), std::string::npos);
         EXPECT_EQ(seeded_bytes(f / "usage.db"), 1000 * kRowBytes);
         // Set aside by its name, nothing of it copied.
         EXPECT_EQ(fs::hard_link_count(f / "mine"), 2u);
         EXPECT_EQ(fs::file_size(f / "mine"), 4ull << 30);
       }},
      {"usage.db-journal a FIFO, folders at its dated names",
       [](Folder& f) {
         seed_usage(f / "usage.db");
         ASSERT_EQ(::mkfifo((f / "usage.db-journal").c_str(), 0666), 0);
         // The name is known to the second: taken for the next two minutes.
         const int64_t now = std::time(nullptr);
         // 120 names are taken, one for each second from now, which is longer than the 60 seconds
         // the helper waits for a decision. The time is in whole seconds because a finer one would
         // print a fraction and miss the name.
         for (int64_t t = now; t < now + 120; ++t) {
           const fs::path taken = f / ("usage.db-journal.corrupt-" +
                                       date::format("%Y%m%dT%H%M%SZ", date::sys_seconds{std::chrono::seconds{t}}));
           // The folder inside keeps each of them from being empty, so it can be neither replaced
           // by a rename nor removed by a plain rmdir. The service has to find another name, and
           // the expected line shows it adding -1.
           fs::create_directories(taken / "inside");
         }
       },
       [](Folder& f) { return until_decided(f); }, 0, "-1, keeping usage.db.",
       [](Folder& f, const Outcome& o) {
         EXPECT_NE(o.out.find("Quota Telemetry: used=19.09 GB / quota=100.00 GB"), std::string::npos);
         EXPECT_FALSE(fs::exists(fs::symlink_status(f / "usage.db-journal")));
         // Exactly one FIFO must remain: it was renamed, not deleted and not made a second time.
         int fifos = 0;
         for (const auto& e : fs::directory_iterator(f.dir)) fifos += e.symlink_status().type() == fs::file_type::fifo;
         EXPECT_EQ(fifos, 1);
       }},
      {"usage.db by a second name, on a disk without room for a copy",
       [](Folder& f) {
         f.on_small_disk(48u << 20);
         seed_usage(f / "usage.db", false, 16);
         fs::create_hard_link(f / "usage.db", f / "admin-backup.db");
         // Leaves 4 MiB free beside a database of about 16 MiB. The service can still read the
         // file and decide, but it cannot make its own copy, so this case expects exit status 1.
         test::write_text(f / "filler", std::string(test::free_bytes_at(f.dir) - (4u << 20), 'x'));
       },
       [](Folder& f) { return until_decided(f); }, 1, "usage.db cannot be the service's own for now (cannot copy ",
       [](Folder& f, const Outcome& o) {
         EXPECT_NE(o.out.find("Quota Telemetry: used=19.09 GB / quota=100.00 GB"), std::string::npos);
         EXPECT_NE(o.out.find("stopped without a database of its own ("), std::string::npos);
         EXPECT_EQ(seeded_bytes(f / "usage.db"), 1000 * kRowBytes);
         // Both names still lead to one file, so the failed copy neither replaced usage.db nor cut
         // its tie to the backup.
         EXPECT_TRUE(fs::equivalent(f / "usage.db", f / "admin-backup.db"));
       }},
      {"what a killed copy left",
       [](Folder& f) {
         seed_usage(f / "usage.db");
         test::write_text(f / "usage.db.new-4242-0-9e3779b9", std::string(2u << 20, 'p'));
         test::write_text(f / "usage.db.new-4242-0-9e3779b9-journal", "j");
       },
       [](Folder& f) { return until_decided(f); }, 0, "bytes on disk) left by a copy of usage.db that did not finish.",
       [](Folder& f, const Outcome& o) {
         // Neither the unfinished copy nor its journal may remain, so the search is for the shared
         // part of their names.
         for (const auto& e : fs::directory_iterator(f.dir))
           EXPECT_EQ(e.path().filename().string().find(".new-"), std::string::npos) << e.path();
         EXPECT_NE(o.out.find("Quota Telemetry: used=19.09 GB / quota=100.00 GB"), std::string::npos);
         EXPECT_EQ(seeded_bytes(f / "usage.db"), 1000 * kRowBytes);
       }},
      {"an administrator's cp -al of the folder, its log holding rows",
       [](Folder& f) {
         seed_usage(f / "usage.db", true);
         // With -l, cp makes hard links instead of copies, so usage.db and its log each have two
         // names afterwards. The backup lies beside the data folder, on the same file system, as
         // hard links require.
         auto cp = system_process_runner().run(
             ProcessRequest{"cp", {"-al", f.dir.string(), (f.data.dir() / "backup").string()}, std::nullopt, 30s, {}});
         ASSERT_TRUE(cp && cp->exit_code == 0);
       },
       [](Folder& f) { return until_decided(f); }, 0,
       "usage.db has 2 links); its rows were copied into a file of its own",
       [](Folder& f, const Outcome& o) {
         // The copy's config.json has two names as well; the group may read
         // it, so the plan stands.
         EXPECT_NE(o.out.find("Quota Telemetry: used=38.18 GB / quota=100.00 GB"), std::string::npos);
         // 2000 rows: the copy must carry over the 1000 that were only in the log, not just those
         // in the main file.
         EXPECT_EQ(seeded_bytes(f / "usage.db"), 2000 * kRowBytes);
         // A count of 1 means the data folder no longer shares these files. The backup keeps the
         // old ones, and the service writes to its own.
         EXPECT_EQ(fs::hard_link_count(f.data.dir() / "backup" / "usage.db"), 1u);
         EXPECT_EQ(fs::hard_link_count(f.data.dir() / "backup" / "usage.db-wal"), 1u);
       }},
      {"service.log a FIFO, desktop log tail",
       [](Folder& f) { ASSERT_EQ(::mkfifo((f / "service.log").c_str(), 0666), 0); },
       [](Folder&) {
         // Called directly in this process and without a time limit, so an open that waited for a
         // writer on the FIFO would stall the whole test here.
         auto tail = shell_commands::read_service_log_tail("main", 10);
         return Outcome{tail ? 0 : 1, tail ? tail->dump() : tail.error()};
       },
       1, "Failed to open service.log: ",
       [](Folder& f, const Outcome& o) {
         EXPECT_NE(o.out.find("is a FIFO, not a regular file"), std::string::npos);
         EXPECT_TRUE(planted_fifo(f / "service.log"));
       }},
      {"auth.json nested 100000 deep",
       [](Folder&) { test::write_text(user_auth_path(), "{\"user_id\":" + nested(100000) + "}"); },
       [](Folder&) { return command("get_trust_token"); }, 0, "null", nullptr},
      {"old loop and registry locks held by another uid",
       [](Folder& f) {
         for (const char* name : {"service.lock", "registry.json.lock"}) {
           test::write_text(f / name, "");
           ::chmod((f / name).c_str(), 0666);
         }
       },
       [](Folder& f) {
         test::TempDir out_dir;
         // Both locks must last through the two runs below, so they are locals of this function
         // and are gone before the sound check starts.
         ForeignLock a(f / "service.lock", out_dir.path()), b(f / "registry.json.lock", out_dir.path());
         EXPECT_TRUE(a.held() && b.held());
         test::write_text(f / "config.json", kSettings);
         Outcome o = loop(f);
         Outcome d = verb(f, {"decision"});
         // A nullopt status also compares unequal to 0, so a decision that hangs is passed on just
         // like one that fails.
         if (d.status != 0) o.status = d.status;
         return o;
       },
       0, "Brolt Windows Service stopped cleanly.",
       [](Folder&, const Outcome& o) {
         EXPECT_EQ(o.out.find("already running"), std::string::npos);
         // The locks the service uses now live where that account cannot reach.
         auto other = system_process_runner().run(ProcessRequest{
             "setpriv",
             {"--reuid=65534", "--regid=100", "--clear-groups", "flock", "-n", service_lock_path().string(), "true"},
             std::nullopt,
             30s,
             {}});
         ASSERT_TRUE(other);
         // Had flock got the lock, it would have run true and ended with 0. The loop has already
         // stopped and holds nothing, so the failure must come from the file being out of reach.
         EXPECT_NE(other->exit_code, 0);
       }},
      {"data folder locked by another uid while device_id is made", [](Folder&) {},
       [](Folder& f) {
         test::TempDir out_dir;
         // The lock is on the folder itself, not on a file in it. It stays held until the command
         // has answered.
         ForeignLock held(f.dir, out_dir.path());
         EXPECT_TRUE(held.held());
         return command("get_anonymous_device_id");
       },
       0, "is locked by another program; creating device_id without waiting longer.",
       [](Folder& f, const Outcome& o) { EXPECT_NE(o.out.find(test::read_text(f / "device_id")), std::string::npos); }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case, removed at the end of the round, so nothing planted in one case
    // is there for the next.
    Folder f;
    c.plant(f);
    Outcome o = c.act(f);
    // A hang ends the whole test and the remaining cases do not run, whereas the EXPECTs below let
    // the loop go on. The output is shortened because some cases could print very long text.
    ASSERT_TRUE(o.status.has_value()) << "no answer in time: " << o.out.substr(0, 2000);
    EXPECT_EQ(*o.status, c.status) << o.out.substr(0, 4000);
    EXPECT_NE(o.out.find(c.log_line), std::string::npos) << o.out.substr(0, 4000);
    if (c.sound) c.sound(f, o);
  }
}

}  // namespace
}  // namespace brolt
