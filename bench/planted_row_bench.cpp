// What one row another account planted in usage.db costs a reader: a table
// of one row whose generated NOT NULL column holds a costly expression (a
// check for damage evaluates it), read on a connection as Db::open makes it
// (the limits and the NULL functions of common/sqlite.h) and, in the same
// run, on a plain connection with SQLite's own limits. Each read runs in a
// process of its own, which prints its time (the open included) and its
// peak memory (ru_maxrss). The first shape is the one a tester planted: its
// text is past what the programs parse, so they read no row of it, and the
// plain read of it uses a tenth of its terms (the whole row takes minutes).
// The others hold as many terms as a schema entry within the programs'
// limits takes: the most one row can cost them.
//
//   bench_planted_row
//   BROLT_BENCH_DIR   where the files are made (default /tmp/brolt-bench-planted)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/paths.h"
#include "common/sqlite.h"
#include "tests/support/plain_sqlite.h"

namespace {

using namespace brolt;
using Steady = std::chrono::steady_clock;

struct Shape {
  const char* name;
  // One term of the sum; `c` and `d` are stored texts of the row.
  const char* term;
  int terms;
  int plain_terms;
  int text_bytes;  // the length of `c`, in bytes
};

// The expression as a sum of `n` terms in groups of 16, as the schema would
// hold it: no deeper than the programs parse.
std::string expression(const Shape& s, int n) {
  std::string e = "(";
  for (int i = 0; i < n; ++i) {
    if (i % 16 == 0)
      e += i ? ") + (" : "(";
    else
      e += " + ";
    e += s.term;
  }
  return e + "))";
}

std::string make_file(const fs::path& dir, const Shape& s, int terms) {
  const fs::path file = dir / fmt::format("{}-{}.db", s.name, terms);
  fs::remove(file);
  // `c`: one two-byte character, `text_bytes` bytes of it; `d`: 1700
  // characters of which that one is the last, for trim's worst case.
  std::string err = test::exec_plain(
      file, fmt::format("CREATE TABLE member_row (a INTEGER, c TEXT, d TEXT); WITH RECURSIVE n(i) AS (SELECT 0 UNION "
                        "ALL SELECT i + 1 FROM n WHERE i < 1699) INSERT INTO member_row SELECT 1, "
                        "replace(substr(hex(zeroblob({0})), 1, {0} / 2), '0', char(1955)), group_concat(char(256 + "
                        "i), '') FROM n;",
                        s.text_bytes));
  if (err.empty())
    err = test::plant_schema_text(
        file, "member_row",
        "CREATE TABLE member_row (a INTEGER, c TEXT, d TEXT, b INTEGER AS " + expression(s, terms) + " NOT NULL)");
  if (!err.empty()) {
    std::fprintf(stderr, "%s: %s\n", s.name, err.c_str());
    std::exit(1);
  }
  return file.string();
}

struct Reading {
  double seconds = -1;
  long peak_kib = 0;
  std::string outcome;
};

// Reads the row's column in a child: ours (Db::open) or plain.
Reading read_in_child(const std::string& file, bool ours) {
  int out[2];
  if (::pipe(out) != 0) std::abort();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    std::string outcome;
    const auto t0 = Steady::now();
    if (ours) {
      auto db = Db::open(file, SQLITE_OPEN_READONLY);
      auto b = db ? db->query_int64("SELECT b FROM member_row") : Result<int64_t>(fail(db.error()));
      outcome = b ? fmt::format("b = {}", *b) : b.error();
    } else {
      sqlite3* raw = nullptr;
      sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(raw, "SELECT b FROM member_row", -1, &st, nullptr) == SQLITE_OK &&
          sqlite3_step(st) == SQLITE_ROW)
        outcome = fmt::format("b = {}", sqlite3_column_int64(st, 0));
      else
        outcome = sqlite3_errmsg(raw);
      sqlite3_finalize(st);
      sqlite3_close_v2(raw);
    }
    const double s = std::chrono::duration<double>(Steady::now() - t0).count();
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    const std::string line = fmt::format("{}\n{}\n{}\n", s, ru.ru_maxrss, outcome);
    (void)!::write(out[1], line.data(), line.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string text;
  char buf[512];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  Reading r;
  const size_t a = text.find('\n'), b = a == std::string::npos ? a : text.find('\n', a + 1);
  if (b == std::string::npos) {
    r.outcome = "the reader died";
    return r;
  }
  r.seconds = std::atof(text.substr(0, a).c_str());
  r.peak_kib = std::atol(text.substr(a + 1, b - a - 1).c_str());
  r.outcome = text.substr(b + 1, text.size() - b - 2);
  return r;
}

}  // namespace

int main() {
  const char* env = std::getenv("BROLT_BENCH_DIR");
  const fs::path dir = env ? env : "/tmp/brolt-bench-planted";
  fs::create_directories(dir);
  const std::vector<Shape> shapes = {
      // The expression a tester planted: 100 MB built and replaced per term
      // (its text is past what the programs parse: they read no row of it).
      {"printf-replace", "length(replace(printf('%.*c', 100000000 + a * 0, 'x'), 'x', 'y'))", 100, 10, 16},
      // As many terms as a schema entry of the programs' limits holds, on
      // values of their largest size: each place of one text compared with
      // another (NULL for the programs), and the costliest functions they
      // still run.
      {"instr", "instr(c, substr(c, 1, 7000) || 'b')", 90, 90, 28000},
      {"trim", "length(trim(c, d))", 160, 160, 28000},
      {"hex-upper", "length(upper(hex(zeroblob(16000 + a * 0))))", 80, 80, 16},
  };
  std::printf("%-16s %26s %26s\n", "planted column", "our connection", "plain SQLite (terms)");
  for (const Shape& s : shapes) {
    const std::string ours_file = make_file(dir, s, s.terms);
    const std::string plain_file = make_file(dir, s, s.plain_terms);
    const Reading ours = read_in_child(ours_file, true);
    const Reading plain = read_in_child(plain_file, false);
    std::printf("%-16s %9.4f s %7ld MiB (%d) %9.4f s %7ld MiB (%d)\n", s.name, ours.seconds, ours.peak_kib / 1024,
                s.terms, plain.seconds, plain.peak_kib / 1024, s.plain_terms);
    std::printf("  ours: %s; plain: %s\n", ours.outcome.c_str(), plain.outcome.c_str());
  }
  return 0;
}
