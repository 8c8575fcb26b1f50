// What a connection counts as damage of its file among the errors a read
// meets: a page the disk does not give back is, a write or an interrupt is
// not. A disk's failing sector cannot be made here: a VFS over the system's
// own fails the reads (or writes) of one page, as the kernel's EIO would.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <atomic>
#include <string>

#include "common/sqlite.h"
#include "tests/support/test_env.h"

namespace brolt {
namespace {

// The byte offset whose reads (or writes) fail, -1: none.
std::atomic<sqlite3_int64> g_failing_read{-1};
std::atomic<sqlite3_int64> g_failing_write{-1};

struct FailingFile {
  sqlite3_file base;
  sqlite3_file* real;  // the system VFS's file, allocated after this struct
};

sqlite3_vfs* system_vfs() { return sqlite3_vfs_find(nullptr); }
sqlite3_file* real_of(sqlite3_file* f) { return reinterpret_cast<FailingFile*>(f)->real; }

int failing_read(sqlite3_file* f, void* buf, int n, sqlite3_int64 at) {
  if (at == g_failing_read.load()) return SQLITE_IOERR_READ;
  return real_of(f)->pMethods->xRead(real_of(f), buf, n, at);
}
int failing_write(sqlite3_file* f, const void* buf, int n, sqlite3_int64 at) {
  if (at == g_failing_write.load()) return SQLITE_IOERR_WRITE;
  return real_of(f)->pMethods->xWrite(real_of(f), buf, n, at);
}
int close_file(sqlite3_file* f) { return real_of(f)->pMethods->xClose(real_of(f)); }
// Every other method goes to the system's file as it is.
const sqlite3_io_methods kFailingMethods = {
    1,
    close_file,
    failing_read,
    failing_write,
    [](sqlite3_file* f, sqlite3_int64 size) { return real_of(f)->pMethods->xTruncate(real_of(f), size); },
    [](sqlite3_file* f, int flags) { return real_of(f)->pMethods->xSync(real_of(f), flags); },
    [](sqlite3_file* f, sqlite3_int64* size) { return real_of(f)->pMethods->xFileSize(real_of(f), size); },
    [](sqlite3_file* f, int lock) { return real_of(f)->pMethods->xLock(real_of(f), lock); },
    [](sqlite3_file* f, int lock) { return real_of(f)->pMethods->xUnlock(real_of(f), lock); },
    [](sqlite3_file* f, int* out) { return real_of(f)->pMethods->xCheckReservedLock(real_of(f), out); },
    [](sqlite3_file* f, int op, void* arg) { return real_of(f)->pMethods->xFileControl(real_of(f), op, arg); },
    [](sqlite3_file* f) { return real_of(f)->pMethods->xSectorSize(real_of(f)); },
    [](sqlite3_file* f) { return real_of(f)->pMethods->xDeviceCharacteristics(real_of(f)); },
};

int open_file(sqlite3_vfs*, const char* name, sqlite3_file* f, int flags, int* out_flags) {
  auto* file = reinterpret_cast<FailingFile*>(f);
  file->real = reinterpret_cast<sqlite3_file*>(file + 1);
  file->base.pMethods = nullptr;
  // Rollback mode: one main file, no shared index, whose mapping a
  // version-1 file could not offer.
  const int rc = system_vfs()->xOpen(system_vfs(), name, file->real, flags, out_flags);
  if (rc == SQLITE_OK) file->base.pMethods = &kFailingMethods;
  return rc;
}

sqlite3_vfs* failing_vfs() {
  static sqlite3_vfs vfs = [] {
    sqlite3_vfs v = *system_vfs();
    v.szOsFile = static_cast<int>(sizeof(FailingFile)) + system_vfs()->szOsFile;
    v.zName = "brolt_failing_reads";
    v.xOpen = open_file;
    v.pNext = nullptr;
    return v;
  }();
  static const int registered = sqlite3_vfs_register(&vfs, 0);
  EXPECT_EQ(registered, SQLITE_OK);
  return &vfs;
}

struct FailingPage : ::testing::Test {
  void SetUp() override {
    auto db = Db::open(dir / "t.db", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT); BEGIN;"));
    for (int i = 0; i < 2000; ++i)
      ASSERT_TRUE(db->exec("INSERT INTO t (v) VALUES ('" + std::string(100, static_cast<char>('a' + i % 26)) + "')"));
    ASSERT_TRUE(db->exec("COMMIT"));
    leaf = *db->query_int64("SELECT pageno FROM dbstat WHERE name = 't' AND pagetype = 'leaf' LIMIT 1 OFFSET 20");
    page_size = *db->query_int64("PRAGMA page_size");
  }
  void TearDown() override {
    g_failing_read = -1;
    g_failing_write = -1;
  }
  Result<Db> open() { return Db::open(dir / "t.db", SQLITE_OPEN_READWRITE, failing_vfs()->zName); }

  test::TempDir dir;
  int64_t leaf = 0, page_size = 0;
};

TEST_F(FailingPage, AReadTheDiskRefusesIsDamageOfTheFile) {
  g_failing_read = (leaf - 1) * page_size;
  auto db = open();
  ASSERT_TRUE(db) << db.error();
  auto sum = db->query_int64("SELECT SUM(length(v)) FROM t");
  ASSERT_FALSE(sum) << *sum;
  EXPECT_EQ(sum.error(), "disk I/O error");
  EXPECT_TRUE(db->damaged());
  EXPECT_EQ(db->damage_message(), "disk I/O error");
}

// A write the disk refuses says nothing about the pages already there.
TEST_F(FailingPage, AFailedWriteIsNoDamage) {
  g_failing_write = (leaf - 1) * page_size;
  auto db = open();
  ASSERT_TRUE(db) << db.error();
  ASSERT_TRUE(db->exec("PRAGMA journal_mode=DELETE; PRAGMA cache_size=1;"));
  EXPECT_FALSE(db->exec("UPDATE t SET v = 'x'"));
  g_failing_write = -1;
  EXPECT_FALSE(db->damaged()) << db->damage_message();
  EXPECT_EQ(*db->query_int64("SELECT COUNT(*) FROM t"), 2000);
}

}  // namespace
}  // namespace brolt
