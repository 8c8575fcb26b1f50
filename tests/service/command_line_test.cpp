// The verb table and the verbs as the real program runs them.
#include <gtest/gtest.h>

#include "common/sqlite.h"
#include "service/command_line.h"
#include "tests/support/child_process.h"
#include "tests/support/test_env.h"

namespace brolt {
namespace {

using namespace std::chrono_literals;

// The two spellings of a verb are not always both there: "--run-decision" and "--test-retraction"
// count only with their dashes. Case, blanks and a single dash are not forgiven either.
TEST(VerbTable, OnlyExactFormsAreVerbs) {
  struct Case {
    std::string arg;
    std::optional<Verb> verb;
  };
  // "abc" is one character shorter than the shortest form and the 27 x's one longer than the
  // longest; "prune" has a fitting length and fails on its text alone.
  const std::vector<Case> cases = {
      {"daemon", Verb::Daemon},
      {"--standalone", Verb::Daemon},
      {"install", Verb::Install},
      {"--uninstall", Verb::Uninstall},
      {"prune-retention", Verb::PruneRetention},
      {"ping", Verb::Ping},
      {"--run-decision", Verb::Decision},
      {"--speedtest", Verb::Speedtest},
      {"--sync-policies", Verb::SyncPolicy},
      {"--ping ", std::nullopt},
      {"run-decision", std::nullopt},
      {"--run-outage", Verb::OutageCheck},
      {"--test-retraction", Verb::TestRetraction},
      {"test-retraction", std::nullopt},
      {"force-idle-check", std::nullopt},
      {"force-idle-trigger-check", Verb::ForceIdleCheck},
      {"--force-idle-trigger-check", Verb::ForceIdleCheck},
      {"--prune-retention", Verb::PruneRetention},
      {"", std::nullopt},
      {"DAEMON", std::nullopt},
      {"daemon ", std::nullopt},
      {" daemon", std::nullopt},
      {"-install", std::nullopt},
      {"abc", std::nullopt},
      {std::string(27, 'x'), std::nullopt},
      {"prune", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(find_verb(c.arg), c.verb) << '"' << c.arg << '"';
  // A form added to or taken from the table must be counted here too.
  EXPECT_EQ(verb_forms().size(), 28u);
  // Every form fits the length window, so the window never hides a verb.
  for (const auto& [form, verb] : verb_forms()) {
    // "ping" with 4 characters and "--force-idle-trigger-check" with 26 are the two ends of the
    // window.
    EXPECT_GE(form.size(), 4u);
    EXPECT_LE(form.size(), 26u);
    EXPECT_EQ(find_verb(form), verb);
  }
}

// Runs the real service program with its data, runtime and state folders inside a temporary one. A
// test adds its own variables to env before it calls run(), and several runs in one test share the
// same folders.
class VerbProcessTest : public ::testing::Test {
 protected:
  // The order of the members matters: data is built from dir, and env from both.
  test::TempDir dir;
  fs::path data = dir / "data";
  // INVOCATION_ID has to stay the last entry, because the usage test replaces it through
  // env.back().
  std::vector<std::pair<std::string, std::string>> env{{"BROLT_DATA_DIR", data.string()},
                                                       {"BROLT_RUNTIME_DIR", (dir / "run").string()},
                                                       {"BROLT_STATE_DIR", (dir / "state").string()},
                                                       {"NOTIFY_SOCKET", ""},
                                                       {"INVOCATION_ID", ""}};

  // An empty status equals no number, so a program that ended without one fails the comparisons
  // with an expected status.
  struct Run {
    std::optional<int> status;
    std::string out, err;
  };
  // The arguments come by value: putting the program's path in front leaves the caller's list as
  // it was, and c.args[0] in the messages is still the first argument.
  Run run(std::vector<std::string> args) {
    // Declared before the child, so the folder is destroyed after it; the texts are copied into
    // the result before either goes.
    test::TempDir out_dir;
    args.insert(args.begin(), BROLT_SERVICE_BIN);
    test::ChildProcess child(args, env, out_dir.path());
    Run r;
    r.status = child.wait(60s);
    r.out = child.out();
    r.err = child.err();
    return r;
  }
};

// The line shows "--test-retraction" with its dashes, since the bare word is no verb.
TEST(VerbTable, UsageLineNamesEveryVerbAndTheManualPage) {
  const std::string line = usage_line();
  EXPECT_EQ(line.find('\n'), std::string::npos);
  EXPECT_NE(line.find("see man brolt-service"), std::string::npos) << line;
  EXPECT_NE(line.find("usage: brolt-service [ping | daemon | standalone | install | uninstall | decision | speedtest | "
                      "sync-policy | outage-check | prune-retention | --test-retraction | force-idle-trigger-check] "
                      "(also with a leading --)"),
            std::string::npos)
      << line;
}

// A request for the usage gets it on standard output with status 0; anything
// else that is no verb is refused with it on standard error, also where the
// service manager started the program.
TEST_F(VerbProcessTest, HelpIsAnsweredAndNonVerbsRefusedWithTheUsageLine) {
  struct Case {
    std::vector<std::string> args;
    int status;
    bool on_stdout;
  };
  // The first argument decides: "--help" followed by "daemon" prints the usage and starts no
  // service, while "-help" is not taken for "-h".
  const std::vector<Case> cases = {
      {{"--help"}, 0, true},
      {{"-h"}, 0, true},
      {{"--help", "daemon"}, 0, true},
      {{"-help"}, kUsageStatus, false},
      {{""}, kUsageStatus, false},
      {{"PING"}, kUsageStatus, false},
      {{"daemon "}, kUsageStatus, false},
      {{"abc"}, kUsageStatus, false},
      {{std::string(27, 'd')}, kUsageStatus, false},
  };
  for (const auto& c : cases) {
    Run r = run(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[0];
    EXPECT_EQ(r.out, c.on_stdout ? usage_line() + "\n" : "") << c.args[0];
    EXPECT_EQ(r.err, c.on_stdout ? "" : usage_line() + "\n") << c.args[0];
  }
  // Replaces the blank INVOCATION_ID with one such as systemd sets, so that the next run looks
  // started by it.
  env.back() = {"INVOCATION_ID", "0123456789abcdef0123456789abcdef"};
  Run managed = run({"--bogus"});
  EXPECT_EQ(managed.status, kUsageStatus);
  EXPECT_EQ(managed.err, usage_line() + "\n");
  // All the runs above shared this data folder, so none of them got as far as making the database.
  EXPECT_FALSE(fs::exists(data / "usage.db"));
}

// The first run makes the database and its table, which the insert below needs. The second has an
// old row to delete; the third has none and still reports success.
TEST_F(VerbProcessTest, PruneRetentionTwiceDeletesOldRowsOnceAndReportsBoth) {
  fs::path db_path = dir / "elsewhere.db";
  env.emplace_back("BROLT_DB_PATH", db_path.string());
  // Words after the verb are ignored.
  Run first = run({"prune-retention", "extra", "arguments"});
  ASSERT_EQ(first.status, 0) << first.err;
  {
    // The block closes this connection before the verb runs on the same file again.
    auto db = Db::open(db_path, SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(db);
    // recorded_at counts seconds since 1970: 1000 is a quarter of an hour into that year, far
    // beyond the 14 days kept, while 'new' carries the present time.
    ASSERT_TRUE(
        db->exec("INSERT INTO usage_events(process_name, bytes_sent, bytes_received, recorded_at) "
                 "VALUES ('old', 1, 1, 1000), ('new', 1, 1, strftime('%s','now'))"));
  }
  Run second = run({"--prune-retention"});
  Run third = run({"prune-retention"});
  for (const Run* r : {&first, &second, &third}) {
    EXPECT_EQ(r->status, 0);
    EXPECT_NE(r->out.find("[RETENTION] Pruned SQLite records older than 14 days successfully.\n"), std::string::npos)
        << r->out;
  }
  auto db = Db::open(db_path, SQLITE_OPEN_READWRITE);
  EXPECT_EQ(*db->query_int64("SELECT COUNT(*) FROM usage_events"), 1);
  EXPECT_FALSE(fs::exists(data / "usage.db"));  // the verb uses BROLT_DB_PATH, not the fixed path
  // The result line goes to the console only, not the service log.
  std::string log = fs::exists(data / "service.log") ? test::read_text(data / "service.log") : "";
  EXPECT_EQ(log.find("[RETENTION]"), std::string::npos);
}

TEST_F(VerbProcessTest, UnopenableDatabaseStopsWith101) {
  // A path below a regular file cannot be created by anyone, root included, whereas a folder with
  // its permissions taken away would not stop root.
  test::write_text(dir / "file", "x");
  env.emplace_back("BROLT_DB_PATH", (dir / "file" / "sub" / "usage.db").string());
  for (const char* verb : {"prune-retention", "decision", "--sync-policy", "ping"}) {
    Run r = run({verb});
    EXPECT_EQ(r.status, 101) << verb;
    // rfind from position 0 can match only at the start, so the message has to be the first thing
    // on standard error.
    EXPECT_EQ(r.err.rfind("Failed to open db: ", 0), 0u) << verb << ": " << r.err;
  }
}

// No config.json is written, so the verb has no settings to apply. A log that was never made
// counts as empty here.
TEST_F(VerbProcessTest, SyncPolicyWithoutSettingsDoesNothing) {
  env.emplace_back("BROLT_DB_PATH", (dir / "u.db").string());
  Run r = run({"sync-policy"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::string log = fs::exists(data / "service.log") ? test::read_text(data / "service.log") : "";
  EXPECT_EQ(log.find("[Policy Manager]"), std::string::npos) << log;
}

// Nothing listens on port 1: the probes and the backend fail at once.
TEST_F(VerbProcessTest, OutageCheckPrintsOneEvaluationLine) {
  env.emplace_back("BROLT_DB_PATH", (dir / "u.db").string());
  env.emplace_back("BROLT_OUTAGE_PROBE_URLS", "http://127.0.0.1:1/a,http://127.0.0.1:1/b,http://127.0.0.1:1/c");
  env.emplace_back("BROLT_BACKEND_URL", "http://127.0.0.1:1");
  Run r = run({"--run-outage"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Counts the line instead of just finding it, so that an evaluation printed once per probe
  // address would fail.
  size_t lines = 0;
  for (size_t at = r.out.find("Outage Detection Evaluation: "); at != std::string::npos;
       at = r.out.find("Outage Detection Evaluation: ", at + 1))
    lines++;
  EXPECT_EQ(lines, 1u) << r.out;
}

TEST_F(VerbProcessTest, RetractionHarnessRunsEveryStepWithoutAVpnClient) {
  env.emplace_back("BROLT_DB_PATH", (dir / "u.db").string());
  env.emplace_back("BROLT_OUTAGE_PROBE_URLS", "http://127.0.0.1:1/a,http://127.0.0.1:1/b,http://127.0.0.1:1/c");
  env.emplace_back("BROLT_BACKEND_URL", "http://127.0.0.1:1");
  // Names a file that is never made, so the connect and disconnect steps have to get by without a
  // client, also on a machine that has one.
  env.emplace_back("BROLT_WARP_CLI", (dir / "no-warp-cli").string());
  // Brings the harness's temporary files into this test's folder, where the count at the end sees
  // no leftovers of other runs.
  env.emplace_back("TMPDIR", dir.path().string());
  Run r = run({"--test-retraction"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::string last;
  size_t at = 0;
  for (const char* line :
       {">>> STEP 1: Submit initial report through daemon\n", ">>> REPORT SUBMITTED BY DAEMON: None\n",
        ">>> STEP 2: Connecting Cloudflare WARP...\n", ">>> STEP 3: Daemon runs next outage detection cycle...\n",
        ">>> CYCLE EVALUATION: ", ">>> STEP 4: Disconnecting Cloudflare WARP...\n"}) {
    // Each search starts where the last one matched, so the lines must come in this order, with
    // other output allowed between them.
    size_t found = r.out.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << "\n" << r.out;
    at = found;
  }
  // A fresh anonymous identifier in the temporary folder, left behind.
  size_t ids = 0;
  // starts_with gives a bool, which adds 1 for a matching name and 0 for another.
  for (auto& e : fs::directory_iterator(dir.path())) ids += e.path().filename().string().starts_with("brolt_test_id_");
  EXPECT_EQ(ids, 1u);
}

}  // namespace
}  // namespace brolt
