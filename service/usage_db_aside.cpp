/*
 * Gets entries of the database's folder out of the way by renaming them to dated names. For a
 * single entry, set_entry_aside tries the names in turn through rename_to_free_name and falls back
 * to remove_entry when no rename succeeds; set_companion_aside wraps that with the log line. For a
 * database that moves with its companions, free_dated_name only picks a number, and the renames
 * are left to its caller. The steps pass their outcome on through errno.
 */
#include "service/usage_db_aside.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <date/date.h>
#include <fmt/format.h>

#include "common/service_log.h"

namespace brolt {
namespace {

bool exists(const SharedDbPlace& place, const std::string& name) {
  struct stat st {};
  // A link counts as an entry itself, even when its target is missing. A failed stat for whatever
  // reason reads as "not there".
  return ::fstatat(place.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace

bool rename_to_free_name(const SharedDbPlace& place, const std::string& from, const std::string& to) {
  const int dir = place.fd();
  if (::renameat2(dir, from.c_str(), dir, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL) return false;
  // A file system without the flag: the name checked free just before.
  if (exists(place, to)) {
    // set_entry_aside goes on to its next name only on EEXIST, and the successful stat set no
    // errno.
    errno = EEXIST;
    return false;
  }
  return ::renameat(dir, from.c_str(), dir, to.c_str()) == 0;
}

int remove_entry(const SharedDbPlace& place, const std::string& name) {
  if (::unlinkat(place.fd(), name.c_str(), 0) == 0 || errno == ENOENT) return 0;
  // unlinkat without AT_REMOVEDIR refuses a folder with one of these two codes. A folder that
  // still has entries stays, and the second call's errno is returned.
  if ((errno == EISDIR || errno == EPERM) && ::unlinkat(place.fd(), name.c_str(), AT_REMOVEDIR) == 0) return 0;
  return errno;
}

void sync_folder(const SharedDbPlace& place) {
  int dir = ::openat(place.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  (void)::fsync(dir);
  ::close(dir);
}

std::string utc_stamp(int64_t unix) {
  return date::format("%Y%m%dT%H%M%SZ", date::sys_seconds{std::chrono::seconds{unix}});
}

Result<std::optional<std::string>> set_entry_aside(const SharedDbPlace& place, const std::string& name, Clock& clock) {
  const std::string stamp = utc_stamp(clock.unix_secs());
  // Starts as EEXIST so that the loop is entered; after that only a taken name leads to another
  // try, and a different error ends it.
  int err = EEXIST;
  for (int n = 0; n < kAsideNames && err == EEXIST; ++n) {
    const std::string to = dated_name(name, stamp, n);
    if (rename_to_free_name(place, name, to)) return std::optional<std::string>("moved aside as " + to);
    err = errno;
    if (err == ENOENT) return std::optional<std::string>();
  }
  if (!exists(place, name)) return std::optional<std::string>();
  if (int removed = remove_entry(place, name); removed != 0)
    return fail(fmt::format("cannot move {} aside ({}) nor remove it ({})", place.shown_name(name).string(),
                            std::strerror(err), std::strerror(removed)));
  return std::optional<std::string>(fmt::format("removed (it could not be moved aside: {})", std::strerror(err)));
}

Status set_companion_aside(const SharedDbPlace& place, std::string_view suffix, const std::string& problem,
                           Clock& clock) {
  const std::string name = place.with(suffix);
  auto outcome = set_entry_aside(place, name, clock);
  if (!outcome) return fail(outcome.error());
  if (*outcome)
    append_service_log(fmt::format("{} cannot be used ({}); {}, keeping {}.", name, problem, **outcome, place.name));
  return {};
}

std::string set_aside_unread(const std::string& problem) { return problem + "; set aside unread"; }

std::string dated_name(const std::string& name, const std::string& stamp, int n) {
  // With n = 0 usage.db becomes usage.db.corrupt-20261217T083000Z, with n = 2 the same followed by
  // -2.
  return name + (n == 0 ? ".corrupt-" + stamp : fmt::format(".corrupt-{}-{}", stamp, n));
}

std::optional<int> free_dated_name(const SharedDbPlace& place, const std::string& stamp, int from) {
  const auto free_for_all = [&](const std::string& base) {
    if (exists(place, base)) return false;
    // Companions are looked up as the dated name plus suffix (usage.db.corrupt-<UTC>-wal), unlike
    // set_entry_aside's usage.db-wal.corrupt-<UTC>. One taken name rules out the number for all.
    for (const char* suffix : kDbCompanionSuffixes)
      if (exists(place, base + suffix)) return false;
    return true;
  };
  for (int n = from; n < kAsideNames; ++n)
    if (free_for_all(dated_name(place.name, stamp, n))) return n;
  return std::nullopt;
}

}  // namespace brolt
