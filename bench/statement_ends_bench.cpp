// What the watch every connection carries costs (the progress handler that
// ends a statement at the program's stop or a bound, the count of calls
// under way): the reads a refresh makes over usage.db's rows and the
// flush's inserts, each on a connection as Db::open makes it and on the same
// connection without the handler, in the same run. Medians over several
// alternating calls; the ratio is with the watch over without.
//
//   bench_statement_ends [rows]   default: 2000000
//   BROLT_BENCH_DIR               where the database is made once and kept
//                                 (default /tmp/brolt-bench-ends)
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "bench/usage_db_fill.h"
#include "common/sqlite.h"

namespace {

using namespace brolt;
using Steady = std::chrono::steady_clock;

double seconds_of(const std::function<void()>& f) {
  const auto t0 = Steady::now();
  f();
  return std::chrono::duration<double>(Steady::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t rows = argc > 1 ? std::atoll(argv[1]) : 2'000'000;
  const char* dir = std::getenv("BROLT_BENCH_DIR");
  const fs::path db_path = fs::path(dir ? dir : "/tmp/brolt-bench-ends") / ("usage-" + std::to_string(rows) + ".db");
  bench::make_usage_db(db_path, [&](Stmt& insert, Db&) {
    for (int64_t i = 0; i < rows; ++i) {
      insert.reset();
      insert.bind_all("program_" + std::to_string(i % 200) + ".exe", int64_t{1000} + i % 977, int64_t{5000} + i % 991,
                      int64_t{1'700'000'000} + i / 200 * 15);
      (void)insert.run();
    }
    return rows;
  });

  auto db = Db::open(db_path, SQLITE_OPEN_READWRITE);
  if (!db) {
    std::fprintf(stderr, "%s\n", db.error().c_str());
    return 1;
  }
  (void)db->exec("PRAGMA cache_size=-262144; PRAGMA synchronous=OFF;");
  const auto read = [&](const char* sql) { return [&db, sql] { (void)db->query_int64(sql); }; };
  const auto insert = [&] {
    (void)db->exec("BEGIN");
    auto st = db->prepare(
        "INSERT INTO usage_events (process_name, bytes_sent, bytes_received, recorded_at) VALUES (?1, ?2, ?3, ?4)");
    for (int i = 0; i < 20'000; ++i) {
      st->reset();
      st->bind_all("program_" + std::to_string(i % 200) + ".exe", int64_t{1}, int64_t{2}, int64_t{1'800'000'000} + i);
      (void)st->run();
    }
    *st = Stmt();
    (void)db->exec("ROLLBACK");
  };
  struct Work {
    const char* name;
    std::function<void()> run;
  };
  const std::vector<Work> works = {
      {"sum of every row", read("SELECT TOTAL(bytes_sent + bytes_received) FROM usage_events")},
      {"per program, by the index", read("SELECT COUNT(*) FROM (SELECT process_name, TOTAL(bytes_sent + "
                                         "bytes_received) FROM usage_events GROUP BY process_name)")},
      {"a day by the time index", read("SELECT TOTAL(bytes_received) FROM usage_events WHERE recorded_at >= "
                                       "1700000000 + 86400 AND recorded_at < 1700000000 + 2 * 86400")},
      {"20,000 inserts", insert},
  };
  std::printf("%-28s %12s %12s %8s\n", "work", "watched s", "plain s", "ratio");
  for (const Work& w : works) {
    w.run();  // warms the page cache
    std::vector<double> watched, plain;
    for (int i = 0; i < 7; ++i) {
      watched.push_back(seconds_of(w.run));
      sqlite3_progress_handler(db->raw(), 0, nullptr, nullptr);
      plain.push_back(seconds_of(w.run));
      // Back as Db::open set it: a fresh connection carries it.
      *db = std::move(*Db::open(db_path, SQLITE_OPEN_READWRITE));
      (void)db->exec("PRAGMA cache_size=-262144; PRAGMA synchronous=OFF;");
      w.run();
    }
    const double a = median(watched), b = median(plain);
    std::printf("%-28s %12.4f %12.4f %8.3f\n", w.name, a, b, a / b);
  }
  return 0;
}
