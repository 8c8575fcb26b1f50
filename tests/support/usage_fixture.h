// A usage.db made by the service's own schema code, in a temporary data folder.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "common/sqlite.h"
#include "service/usage_db.h"
#include "tests/support/test_env.h"

namespace brolt::test {

// data_ sets the environment while the fixture is constructed, before SetUp() and the test's body,
// so each test starts with a temporary folder of its own.
class UsageDbTest : public ::testing::Test {
 protected:
  void SetUp() override { set_service_log_echo_off(); }

  fs::path db_path() const { return usage_db_path(); }

  Db make_db() {
    auto db = open_usage_db(usage_db_path());
    EXPECT_TRUE(db.has_value()) << db.error();
    return std::move(*db);
  }

  // A failed ASSERT leaves only this function: the calling test is marked as failed but goes on.
  static void add_usage(Db& db, const std::string& process, int64_t sent, int64_t received, int64_t at) {
    auto st = db.prepare(
        "INSERT INTO usage_events (process_name, bytes_sent, bytes_received, recorded_at) VALUES (?1, ?2, ?3, ?4)");
    ASSERT_TRUE(st.has_value());
    st->bind_all(process, sent, received, at);
    ASSERT_TRUE(st->run().has_value());
  }

  // A failed query gives -1, which no row count can be, so a comparison in the caller fails as
  // well.
  static int64_t count(Db& db, const std::string& sql) {
    auto v = db.query_int64(sql);
    EXPECT_TRUE(v.has_value()) << v.error();
    return v.value_or(-1);
  }

  DataDirFixture data_;

 private:
  static void set_service_log_echo_off();
};

}  // namespace brolt::test
