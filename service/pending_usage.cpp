/*
 * Keeps usage rows in a private file until they can be merged into usage_events. The two keep
 * functions share rewrite_pending, which reads what is there, adds rows and replaces the whole
 * file under a new token. merge_pending_usage inserts the rows and records the token in one
 * transaction, then deletes the file; a file whose token is already recorded is deleted without
 * inserting. Commit must come before deletion, or a failure between them would lose usage.
 */
#include "service/pending_usage.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <limits>
#include <string_view>
#include <unordered_map>

#include <fmt/format.h>

#include "common/file_lock.h"
#include "common/files.h"
#include "common/uuid.h"

namespace brolt {
namespace {

// One header line, then one line per row:
//   <recorded_at> <sent> <received> <name length> <name bytes>\n
// The name is counted, not escaped: a process name may hold any byte.
constexpr std::string_view kHeader = "brolt-pending-usage 1 ";
// The system_info key for the last merged token. One value is enough, as the path holds one file
// with one token at a time.
constexpr std::string_view kMergedKey = "pending_usage_merged";

// A cursor over text it does not own, which must outlive it. A call that fails leaves the position
// where it was, and the position never passes the end.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}
  bool done() const { return at_ == s_.size(); }

  // Reads digits that must be followed by `end`, and steps over both: "12 " gives 12 and moves
  // three bytes. "012 " is refused, "0 " is accepted, and so is no number that overflows T or runs
  // to the end of the text.
  template <class T>
  bool number(T& out, char end) {
    const char* first = s_.data() + at_;
    const char* last = s_.data() + s_.size();
    auto [p, ec] = std::from_chars(first, last, out);
    if (ec != std::errc() || p == first || p == last || *p != end) return false;
    // No sign the writer never writes, no leading zeros.
    if (*first == '+' || (*first == '0' && p - first > 1)) return false;
    at_ = static_cast<size_t>(p - s_.data()) + 1;
    return true;
  }

  bool bytes(size_t n, std::string& out) {
    // Compared by subtraction, because at_ + n could wrap around for a huge n read from the file.
    if (s_.size() - at_ < n) return false;
    out.assign(s_.substr(at_, n));
    at_ += n;
    return true;
  }

  bool literal(std::string_view text) {
    if (s_.substr(at_, text.size()) != text) return false;
    at_ += text.size();
    return true;
  }

 private:
  std::string_view s_;
  size_t at_ = 0;
};

// Tokens from new_uuid_v4_hex must have this form, or the file just written would be refused on
// reading.
bool hex_token(std::string_view t) {
  if (t.size() != 32) return false;
  for (char c : t)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// SQLite integers are signed 64-bit; a larger count is stored as the maximum instead of turning
// negative.
int64_t storable(uint64_t v) {
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  return static_cast<int64_t>(v <= kMax ? v : kMax);
}

// Only a folder of this account that no one else can write may hold it.
Status check_folder(const fs::path& path) {
  if (auto st = ensure_private_dir(path.parent_path()); !st)
    return fail(fmt::format("the folder of {} is not private: {}", path.string(), st.error()));
  return {};
}

// Call after check_folder.
Result<std::optional<PendingUsage>> read_pending(const fs::path& path) {
  auto bytes = read_shared_file(path, kPendingUsageMaxBytes, ::geteuid());
  if (!bytes) {
    // No file is an ordinary state and gives an empty optional, which callers tell apart from an
    // error.
    if (bytes.error().missing()) return std::optional<PendingUsage>();
    return fail(bytes.error().message);
  }
  auto decoded = decode_pending_usage(*bytes);
  if (!decoded) return fail(fmt::format("{} cannot be read: {}", path.string(), decoded.error()));
  return std::optional<PendingUsage>(std::move(*decoded));
}

// A file we cannot read is kept for a look, out of the way of the next one.
std::string move_aside(const fs::path& path) {
  fs::path aside = path;
  aside += fmt::format(".bad-{}", static_cast<long long>(::time(nullptr)));
  if (::rename(path.c_str(), aside.c_str()) != 0) {
    ::unlink(path.c_str());
    return "removed";
  }
  return "moved aside as " + aside.filename().string();
}

// What `path` holds (usage kept earlier and not merged since stays), with
// `add` adding to its rows, written whole under a new token.
template <class Add>
Status rewrite_pending(const fs::path& path, Add&& add) {
  if (auto st = check_folder(path); !st) return st;
  PendingUsage pending;
  if (auto earlier = read_pending(path); !earlier) {
    (void)move_aside(path);
  } else if (*earlier) {
    pending.rows = std::move((*earlier)->rows);
  }
  // If `add` fails, nothing is written and the file on disk stays as it was.
  if (auto st = add(pending.rows); !st) return st;
  // Under a token that merge_pending_usage had already recorded, the added rows would be skipped.
  pending.token = new_uuid_v4_hex();
  return write_file_atomic(path, encode_pending_usage(pending), 0600);
}

// A row the reader takes back.
bool keepable(std::string_view name) { return !name.empty() && name.size() <= kPendingUsageMaxName; }

}  // namespace

// A row of 10 sent and 20 received at 900 for "a b" becomes "900 10 20 3 a b". The 3 counts bytes,
// so blanks and line breaks inside a name do not confuse the reader.
std::string encode_pending_usage(const PendingUsage& pending) {
  std::string out;
  out += kHeader;
  out += pending.token;
  out += '\n';
  for (const auto& r : pending.rows)
    out += fmt::format("{} {} {} {} {}\n", r.recorded_at, r.sent, r.received, r.process_name.size(), r.process_name);
  return out;
}

// All or nothing: one damaged row rejects the whole file. A header without rows is valid.
Result<PendingUsage> decode_pending_usage(std::string_view bytes) {
  if (bytes.size() > kPendingUsageMaxBytes) return fail("too large");
  Reader in(bytes);
  PendingUsage p;
  if (!in.literal(kHeader) || !in.bytes(32, p.token) || !hex_token(p.token) || !in.literal("\n"))
    return fail("not a pending usage file");
  while (!in.done()) {
    if (p.rows.size() == kPendingUsageMaxRows) return fail("too many rows");
    PendingUsageRow r;
    size_t name_size = 0;
    if (!in.number(r.recorded_at, ' ') || !in.number(r.sent, ' ') || !in.number(r.received, ' ') ||
        !in.number(name_size, ' '))
      return fail(fmt::format("row {} is damaged", p.rows.size() + 1));
    if (name_size == 0 || name_size > kPendingUsageMaxName || !in.bytes(name_size, r.process_name) || !in.literal("\n"))
      return fail(fmt::format("row {} is damaged", p.rows.size() + 1));
    p.rows.push_back(std::move(r));
  }
  return p;
}

// With join_quarter_hour, counts are added to a pending row of the same name and quarter hour,
// which keeps the file small across repeated saves; otherwise deltas get rows of their own.
Status keep_pending_usage(const fs::path& path, const UsageDeltas& deltas, int64_t recorded_at,
                          bool join_quarter_hour) {
  return rewrite_pending(path, [&](std::vector<PendingUsageRow>& rows) -> Status {
    // Division rounds toward zero, so negative times need the correction: 899 gives 0 and 900
    // gives 1, while -1 gives 0 - 1 = -1 and does not share quarter 0.
    const auto quarter = [](int64_t t) { return t / 900 - (t % 900 < 0); };
    rows.reserve(rows.size() + deltas.size());  // the map's keys stay where they are
    // The keys are views into the names in `rows`. Without the reserve above, push_back could move
    // the strings and leave the views dangling.
    std::unordered_map<std::string_view, size_t> this_quarter;
    for (size_t i = 0; join_quarter_hour && i < rows.size(); ++i)
      if (quarter(rows[i].recorded_at) == quarter(recorded_at)) this_quarter[rows[i].process_name] = i;
    for (const auto& [name, counts] : deltas) {
      if (counts.sent == 0 && counts.received == 0) continue;
      if (!keepable(name)) continue;  // never a name the reader refuses
      if (auto it = this_quarter.find(name); it != this_quarter.end()) {
        PendingUsageRow& row = rows[it->second];
        row.sent = saturating_add(row.sent, counts.sent);
        row.received = saturating_add(row.received, counts.received);
        // The later time wins; both lie in the same quarter hour, so the row stays in it.
        row.recorded_at = std::max(row.recorded_at, recorded_at);
        continue;
      }
      // Checked after joining, so a full file still takes counts for names it already holds in
      // this quarter.
      if (rows.size() == kPendingUsageMaxRows) return fail("too many rows are pending already");
      rows.push_back(PendingUsageRow{name, counts.sent, counts.received, recorded_at});
    }
    return {};
  });
}

// Rows keep their own times and are never joined with others.
Status keep_pending_rows(const fs::path& path, const std::vector<PendingUsageRow>& kept) {
  return rewrite_pending(path, [&](std::vector<PendingUsageRow>& rows) -> Status {
    for (const auto& r : kept) {
      if ((r.sent == 0 && r.received == 0) || !keepable(r.process_name)) continue;
      if (rows.size() == kPendingUsageMaxRows) return fail("too many rows are pending already");
      rows.push_back(r);
    }
    return {};
  });
}

// Returns the oldest rows past `after`, at most as many as one file may hold. An error partway
// discards those already read.
Result<std::vector<PendingUsageRow>> usage_rows_after(Db& db, int64_t after) {
  auto rows = db.prepare(
      "SELECT process_name, bytes_sent, bytes_received, recorded_at FROM usage_events WHERE rowid > ?1 ORDER BY "
      "rowid LIMIT ?2;");
  if (!rows) return fail(rows.error());
  rows->bind_all(after, static_cast<int64_t>(kPendingUsageMaxRows));
  std::vector<PendingUsageRow> out;
  // The file is the group's to write: a count below zero counts nothing.
  const auto bytes = [&](int col) { return static_cast<uint64_t>(std::max<int64_t>(0, rows->col_int64(col))); };
  for (;;) {
    auto row = rows->step();
    if (!row) return fail(row.error());
    if (!*row) return out;
    out.push_back(PendingUsageRow{rows->col_text(0), bytes(1), bytes(2), rows->col_int64(3)});
  }
}

// An empty table gives 0 instead of NULL, a usable starting point for usage_rows_after.
Result<int64_t> last_usage_row(Db& db) { return db.query_int64("SELECT COALESCE(MAX(rowid), 0) FROM usage_events;"); }

// Returns the number of rows inserted: 0 when there is no folder or file, or when the file was
// merged before.
Result<int64_t> merge_pending_usage(Db& db, const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path.parent_path(), ec))) return int64_t{0};
  if (auto st = check_folder(path); !st) return fail(st.error());
  auto read = read_pending(path);
  // Moving the file away means the same damage is not met again at the next merge.
  if (!read) return fail(fmt::format("{}; {}", read.error(), move_aside(path)));
  if (!*read) return int64_t{0};
  const PendingUsage& pending = **read;

  auto tx = Transaction::begin(db, true);
  if (!tx) return fail(tx.error());
  auto merged = db.prepare("SELECT value FROM system_info WHERE key = ?1;");
  if (!merged) return fail(merged.error());
  merged->bind(1, kMergedKey);
  auto row = merged->step();
  if (!row) return fail(row.error());
  const bool already = *row && merged->col_text(0) == pending.token;
  merged = Stmt();

  int64_t rows = 0;
  if (!already) {
    auto insert = db.prepare(
        "INSERT INTO usage_events (process_name, bytes_sent, bytes_received, recorded_at) VALUES (?1, ?2, ?3, ?4);");
    if (!insert) return fail(insert.error());
    for (const auto& r : pending.rows) {
      // SQLite refuses new bindings on a statement that has run and was not reset.
      insert->reset();
      insert->bind_all(r.process_name, storable(r.sent), storable(r.received), r.recorded_at);
      if (auto st = insert->run(); !st) return fail(st.error());
      ++rows;
    }
    insert = Stmt();
    // In the same transaction as the rows: a merge that committed but whose
    // file stayed is recognised next time.
    auto mark = db.prepare("INSERT OR REPLACE INTO system_info (key, value, updated_at) VALUES (?1, ?2, ?3);");
    if (!mark) return fail(mark.error());
    mark->bind_all(kMergedKey, pending.token, static_cast<int64_t>(::time(nullptr)));
    if (auto st = mark->run(); !st) return fail(st.error());
  }
  if (auto st = tx->commit(); !st) return fail(st.error());
  // An error here comes after the commit, so the rows are stored. Calling again finds the token
  // and just retries the deletion; a file already gone counts as deleted.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return fail(fmt::format("merged, but {} stays: {}", path.string(), std::strerror(errno)));
  return rows;
}

}  // namespace brolt
