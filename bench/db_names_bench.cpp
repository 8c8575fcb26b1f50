// What keeping usage.db's names right costs the service:
// - the check between passes when all is right, beside one lstat of the path;
// - a commit through a connection that checks the names at each commit,
//   beside one that does not;
// - the copy that gives a usage.db with a second name a file of its own,
//   beside copying its bytes (std::filesystem::copy_file), by its size in MiB;
// - a member's 4 GiB sparse file linked in as usage.db-wal, set aside;
// - judging a full log (16 MiB) of this database against the file, as each
//   start does for a log left beside it, by the file's size in MiB;
// - a desktop open, which also asks whether its log is the one the index
//   describes, beside SQLite's open and the same first read.
//
//   bench_db_names [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "common/clock.h"
#include "common/service_log.h"
#include "common/shared_db.h"
#include "desktop/core/usage/usage_db_access.h"
#include "service/usage_db.h"
#include "tests/support/test_env.h"

namespace brolt {
namespace {

// A data folder of its own, the service's log kept off the console.
struct Folder {
  Folder() {
    set_service_log_echo(false);
    fs::create_directories(usage_db_fixed_path().parent_path());
  }
  test::DataDirFixture data;
};

// usage.db of about `mib` MiB: rows and a table of filler.
void make_db(int mib) {
  auto db = open_usage_db(usage_db_fixed_path());
  if (!db) throw std::runtime_error(db.error());
  if (!db->exec(fmt::format("CREATE TABLE IF NOT EXISTS filler (b BLOB); WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL "
                            "SELECT i + 1 FROM n WHERE i < {}) INSERT INTO filler SELECT randomblob(4000) FROM n;",
                            mib * 256 - 1)))
    throw std::runtime_error("cannot fill usage.db");
}

void BM_NamesCheckWithNothingToDo(benchmark::State& state) {
  Folder f;
  FakeClock clock(1'750'000'000);
  auto db = open_loop_usage_db(usage_db_fixed_path(), clock);
  if (!db) return state.SkipWithError(db.error().c_str());
  for (auto _ : state) {
    auto kept = keep_db_names_right(*db, usage_db_fixed_path(), clock);
    benchmark::DoNotOptimize(kept);
  }
}
BENCHMARK(BM_NamesCheckWithNothingToDo);

void BM_LstatOfThePath(benchmark::State& state) {
  Folder f;
  make_db(1);
  struct stat st {};
  for (auto _ : state) benchmark::DoNotOptimize(::lstat(usage_db_fixed_path().c_str(), &st));
}
BENCHMARK(BM_LstatOfThePath);

// One row a commit, as the loop's flush makes them (synchronous=NORMAL).
void commits(benchmark::State& state, bool checked) {
  Folder f;
  make_db(1);
  auto db = checked ? open_shared_db(usage_db_fixed_path(), SQLITE_OPEN_READWRITE)
                    : Db::open(usage_db_fixed_path(), SQLITE_OPEN_READWRITE);
  if (!db || !db->exec("PRAGMA synchronous=NORMAL;")) return state.SkipWithError("cannot open usage.db");
  for (auto _ : state)
    if (!db->exec("INSERT INTO usage_events (process_name, bytes_sent, bytes_received, recorded_at) "
                  "VALUES ('bench', 1, 2, 3);"))
      return state.SkipWithError("insert failed");
}
void BM_CommitChecked(benchmark::State& state) { commits(state, true); }
void BM_CommitUnchecked(benchmark::State& state) { commits(state, false); }
BENCHMARK(BM_CommitChecked);
BENCHMARK(BM_CommitUnchecked);

void BM_CopyOfASecondName(benchmark::State& state) {
  Folder f;
  make_db(static_cast<int>(state.range(0)));
  FakeClock clock(1'750'000'000);
  const fs::path backup = f.data.dir() / "backup.db";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove(backup);
    fs::create_hard_link(usage_db_fixed_path(), backup);
    state.ResumeTiming();
    auto db = open_loop_usage_db(usage_db_fixed_path(), clock);
    if (!db) return state.SkipWithError(db.error().c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0) << 20);
}
BENCHMARK(BM_CopyOfASecondName)->Arg(64)->Arg(512)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CopyFileOfTheSameSize(benchmark::State& state) {
  Folder f;
  make_db(static_cast<int>(state.range(0)));
  const fs::path copy = f.data.dir() / "copy.db";
  for (auto _ : state) {
    fs::copy_file(usage_db_fixed_path(), copy, fs::copy_options::overwrite_existing);
    state.PauseTiming();
    fs::remove(copy);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0) << 20);
}
BENCHMARK(BM_CopyFileOfTheSameSize)->Arg(64)->Arg(512)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SparseLogSetAside(benchmark::State& state) {
  Folder f;
  make_db(1);
  FakeClock clock(1'750'000'000);
  const fs::path mine = f.data.dir() / "mine";
  for (auto _ : state) {
    state.PauseTiming();
    for (const auto& e : fs::directory_iterator(usage_db_fixed_path().parent_path()))
      if (e.path().filename().string().starts_with("usage.db-wal.corrupt-")) fs::remove(e.path());
    test::write_text(mine, "no log at all");
    fs::resize_file(mine, 4ull << 30);
    fs::create_hard_link(mine, usage_db_fixed_path().string() + "-wal");
    state.ResumeTiming();
    auto db = open_loop_usage_db(usage_db_fixed_path(), clock);
    if (!db) return state.SkipWithError(db.error().c_str());
    clock.advance(std::chrono::seconds(1));
  }
}
BENCHMARK(BM_SparseLogSetAside)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_JudgeAFullLogOfThisDatabase(benchmark::State& state) {
  Folder f;
  make_db(static_cast<int>(state.range(0)));
  {
    // About 16 MiB of frames, left beside the file as a crash leaves them.
    auto db = Db::open(usage_db_fixed_path(), SQLITE_OPEN_READWRITE);
    if (!db || !db->exec("PRAGMA wal_autocheckpoint=0; UPDATE filler SET b = randomblob(4000) WHERE rowid <= 3900;"))
      return state.SkipWithError("cannot write the log");
    sqlite3_db_config(db->raw(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  }
  auto place = reach_shared_db(usage_db_fixed_path());
  if (!place) return state.SkipWithError(place.error().c_str());
  for (auto _ : state) {
    const CompanionLog log = companion_log(*place, "-wal");
    if (log.bytes == 0) return state.SkipWithError("the log was not judged this database's");
    benchmark::DoNotOptimize(log.bytes);
  }
}
BENCHMARK(BM_JudgeAFullLogOfThisDatabase)->Arg(64)->Arg(512)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DesktopOpenReadOnly(benchmark::State& state) {
  Folder f;
  make_db(1);
  for (auto _ : state) {
    auto db = open_usage_db_readonly();
    if (!db) return state.SkipWithError(db.error().c_str());
  }
}
BENCHMARK(BM_DesktopOpenReadOnly);

void BM_SqliteOpenAndFirstRead(benchmark::State& state) {
  Folder f;
  make_db(1);
  for (auto _ : state) {
    auto db = Db::open(usage_db_fixed_path(), SQLITE_OPEN_READONLY);
    if (!db) return state.SkipWithError(db.error().c_str());
    benchmark::DoNotOptimize(db->query_int64("PRAGMA schema_version"));
  }
}
BENCHMARK(BM_SqliteOpenAndFirstRead);

}  // namespace
}  // namespace brolt

BENCHMARK_MAIN();
