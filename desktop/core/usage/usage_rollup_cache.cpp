/*
 * Turns the usage roll-up into one byte string and back, and reads the identity that ties that
 * string to a database file. Encoding writes the fields in a fixed order and closes with a
 * checksum over all bytes before it; decoding must read them in the same order and widths.
 * Decoding checks the format tag, the checksum and the identity before it parses the sums, which
 * it gathers in locals. The target is touched only by the final restore, so input refused earlier
 * leaves it as it was. A change of layout has to be made on both sides, with a new number in
 * kMagic.
 */
#include "desktop/core/usage/usage_rollup_cache.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>
#include <unordered_map>
#include <vector>

namespace brolt {
namespace {

// "BRLTRU" and a format number; the byte order shows in the number after it.
constexpr char kMagic[8] = {'B', 'R', 'L', 'T', 'R', 'U', '0', '4'};
constexpr uint32_t kByteOrder = 0x01020304;

// Xor and then multiply for each byte, so the order of the bytes counts as well as their values.
// The constants belong to the file format: with other ones, files written before fail the
// checksum.
uint64_t fnv1a(std::string_view bytes) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

class Writer {
 public:
  // Copies the value's bytes as they lie in memory, so callers pass plain numbers of fixed width,
  // cast where the type could vary; a struct would bring its padding along.
  template <class T>
  void put(T v) {
    out.append(reinterpret_cast<const char*>(&v), sizeof v);
  }
  void text(std::string_view s) {
    put(static_cast<uint32_t>(s.size()));
    out.append(s);
  }
  std::string out;
};

class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}
  template <class T>
  bool get(T& v) {
    // pos_ never passes the end, so the subtraction cannot wrap. A failed read leaves both v and
    // pos_ unchanged.
    if (in_.size() - pos_ < sizeof v) return false;
    std::memcpy(&v, in_.data() + pos_, sizeof v);
    pos_ += sizeof v;
    return true;
  }
  bool text(std::string& s) {
    uint32_t n = 0;
    // The length is checked against what is left before anything is allocated for it.
    if (!get(n) || in_.size() - pos_ < n) return false;
    s.assign(in_.data() + pos_, n);
    pos_ += n;
    return true;
  }
  // A count of items of at least `item` bytes each that the rest can hold.
  bool count(uint64_t& n, size_t item) { return get(n) && n <= (in_.size() - pos_) / item; }
  bool done() const { return pos_ == in_.size(); }

 private:
  std::string_view in_;
  size_t pos_ = 0;
};

}  // namespace

std::optional<DbIdentity> file_identity(const fs::path& path) {
  struct statx st {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_INO | STATX_BTIME, &st) != 0) return std::nullopt;
  DbIdentity id;
  // Major number in the high half, minor in the low: device 8:1 becomes 0x800000001.
  id.device = (static_cast<uint64_t>(st.stx_dev_major) << 32) | st.stx_dev_minor;
  id.inode = st.stx_ino;
  // The mask tells what the file system really supplied; without a birth time the fields stay 0
  // and device and inode alone tell files apart.
  if (st.stx_mask & STATX_BTIME) {
    id.birth_sec = st.stx_btime.tv_sec;
    id.birth_nsec = st.stx_btime.tv_nsec;
  }
  return id;
}

std::string encode_usage_rollup(const DbIdentity& identity, const UsageRollup& rollup) {
  Writer w;
  w.out.append(kMagic, sizeof kMagic);
  w.put(kByteOrder);
  w.put(identity.device);
  w.put(identity.inode);
  w.put(identity.birth_sec);
  w.put(identity.birth_nsec);

  const UsageRollup::Mark mark = rollup.mark();
  w.put(mark.rows.epoch);
  // The flag is followed by a value even when there is none (0), so this part keeps its width. The
  // last row below is written only when its flag is 1.
  w.put(static_cast<uint8_t>(mark.rows.carried_below.has_value()));
  w.put(mark.rows.carried_below.value_or(0));
  w.put(mark.rows.pruned);
  w.put(mark.high_id);
  w.put(static_cast<uint8_t>(mark.last_row.has_value()));
  if (mark.last_row) {
    w.text(mark.last_row->process_name);
    w.put(mark.last_row->sent);
    w.put(mark.last_row->received);
    w.put(mark.last_row->recorded_at);
  }

  w.put(static_cast<uint64_t>(rollup.minutes().size()));
  for (const auto& [minute, s] : rollup.minutes()) {
    w.put(minute);
    w.put(s.sent);
    w.put(s.received);
    w.put(s.rows);
  }
  // Only the names some hour still holds, numbered anew.
  std::unordered_map<uint32_t, uint32_t> renumber;
  // Position in `kept` is the new number: ids met in the order 7, 2, 7 give kept = {7, 2}, so 7 is
  // written as 0 and 2 as 1.
  std::vector<uint32_t> kept;
  for (const auto& [hour, procs] : rollup.hours())
    for (const auto& [id, s] : procs)
      if (renumber.try_emplace(id, static_cast<uint32_t>(kept.size())).second) kept.push_back(id);
  w.put(static_cast<uint64_t>(kept.size()));
  for (uint32_t id : kept) w.text(rollup.names()[id]);
  w.put(static_cast<uint64_t>(rollup.hours().size()));
  for (const auto& [hour, procs] : rollup.hours()) {
    w.put(hour);
    w.put(static_cast<uint64_t>(procs.size()));
    for (const auto& [id, s] : procs) {
      w.put(renumber[id]);
      w.put(s.sent);
      w.put(s.received);
    }
  }
  // The hash is taken before put appends it, so it covers everything but itself.
  w.put(fnv1a(w.out));
  return std::move(w.out);
}

bool decode_usage_rollup(std::string_view bytes, const DbIdentity& identity, UsageRollup& into) {
  // At least 16 bytes, tag and checksum, so the subtraction below cannot wrap.
  if (bytes.size() < sizeof kMagic + sizeof(uint64_t) || std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0)
    return false;
  std::string_view body = bytes.substr(0, bytes.size() - sizeof(uint64_t));
  uint64_t sum = 0;
  std::memcpy(&sum, bytes.data() + body.size(), sizeof sum);
  if (sum != fnv1a(body)) return false;

  Reader r(body.substr(sizeof kMagic));
  uint32_t order = 0;
  DbIdentity stored;
  if (!r.get(order) || order != kByteOrder || !r.get(stored.device) || !r.get(stored.inode) ||
      !r.get(stored.birth_sec) || !r.get(stored.birth_nsec) || !(stored == identity))
    return false;

  UsageRollup::Mark mark;
  uint8_t has_carried = 0, has_last = 0;
  int64_t carried_below = 0;
  if (!r.get(mark.rows.epoch) || !r.get(has_carried) || !r.get(carried_below) || !r.get(mark.rows.pruned)) return false;
  if (has_carried) mark.rows.carried_below = carried_below;
  if (!r.get(mark.high_id) || !r.get(has_last)) return false;
  if (has_last) {
    UsageRow row;
    if (!r.text(row.process_name) || !r.get(row.sent) || !r.get(row.received) || !r.get(row.recorded_at)) return false;
    mark.last_row = std::move(row);
  }

  std::map<int64_t, UsageRollup::MinuteSums> minutes;
  uint64_t n = 0;
  // A minute takes at least 32 bytes, so with 320 bytes left a count above 10 is refused before
  // the loop starts.
  if (!r.count(n, 4 * sizeof(int64_t))) return false;
  for (uint64_t i = 0; i < n; i++) {
    int64_t minute = 0;
    UsageRollup::MinuteSums s;
    if (!r.get(minute) || !r.get(s.sent) || !r.get(s.received) || !r.get(s.rows)) return false;
    // The hint makes each insert cheap when minutes come in ascending order. Another order only
    // costs time, and a repeated minute keeps its first sums.
    minutes.emplace_hint(minutes.end(), minute, s);
  }
  std::vector<std::string> names;
  if (!r.count(n, sizeof(uint32_t))) return false;
  names.resize(n);
  for (auto& name : names)
    if (!r.text(name)) return false;
  UsageRollup::HourSums hours;
  if (!r.count(n, 2 * sizeof(int64_t))) return false;
  for (uint64_t i = 0; i < n; i++) {
    int64_t hour = 0;
    uint64_t procs = 0;
    if (!r.get(hour) || !r.count(procs, sizeof(uint32_t) + 2 * sizeof(int64_t))) return false;
    auto& h = hours[hour];
    // count has already bounded procs by 20 bytes an entry, so the reservation stays in proportion
    // to the input.
    h.reserve(procs);
    for (uint64_t k = 0; k < procs; k++) {
      uint32_t id = 0;
      ByteSums s;
      if (!r.get(id) || !r.get(s.sent) || !r.get(s.received)) return false;
      h[id] = s;
    }
  }
  // Bytes left over mean the layout was not the one read here, so they refuse the file too.
  if (!r.done()) return false;
  return into.restore(mark, std::move(minutes), std::move(names), std::move(hours));
}

}  // namespace brolt
