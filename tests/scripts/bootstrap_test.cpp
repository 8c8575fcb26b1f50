// scripts/bootstrap as a real process, a copy of it beside its own package
// list and stand-ins for the package tools first on PATH: it waits out a
// held package lock whatever language apt speaks, and refuses a malformed
// setting before it does anything.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/support/child_process.h"
#include "tests/support/test_env.h"

namespace brolt {
namespace {

using namespace std::chrono_literals;

const fs::path kSource = BROLT_SOURCE_DIR;

// apt-get holds the lock on the calls numbered in $HELD ("all": every one),
// and says so in German unless its messages are in the C locale, as
// gettext would.
constexpr const char* kAptGet = R"sh(#!/bin/sh
echo "LC_ALL=${LC_ALL-unset} LANGUAGE=${LANGUAGE-unset} $*" >> "$STANDIN_LOG/apt-get"
n=$(wc -l < "$STANDIN_LOG/apt-get")
case " $HELD " in
  *" all "*|*" $n "*)
    case "${LC_ALL:-${LC_MESSAGES:-${LANG:-}}}" in
      C|C.*|POSIX) echo "E: Could not get lock /var/lib/dpkg/lock-frontend. It is held by process 4242 (apt-get)" >&2 ;;
      *) echo "E: Sperre /var/lib/dpkg/lock-frontend konnte nicht erlangt werden. Sie wird von Prozess 4242 (apt-get) gehalten." >&2 ;;
    esac
    exit 100 ;;
esac
)sh";

class BootstrapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "scripts");
    fs::create_directories(dir_ / "bin");
    fs::create_directories(dir_ / "log");
    fs::copy_file(kSource / "scripts/bootstrap", dir_ / "scripts/bootstrap");
    // No web/ beside this copy: npm has nothing to install.
    test::write_text(dir_ / "scripts/packages.txt", "# wanted\nbrolt-test-one\n\nbrolt-test-two\n");
    standin("apt-get", kAptGet);
    // Nothing is installed yet.
    standin("dpkg-query", "#!/bin/sh\necho \"$*\" >> \"$STANDIN_LOG/dpkg-query\"\nexit 1\n");
    for (const char* tool : {"node", "npm"})
      standin(tool, std::string("#!/bin/sh\necho \"$*\" >> \"$STANDIN_LOG/") + tool + "\"\n");
    standin("sudo", "#!/bin/sh\nexec \"$@\"\n");
  }

  void standin(const std::string& name, const std::string& text) {
    test::write_text(dir_ / "bin" / name, text);
    fs::permissions(dir_ / "bin" / name, fs::perms::owner_all);
  }

  struct Run {
    std::optional<int> status;
    std::string err;
  };
  Run run(std::vector<std::pair<std::string, std::string>> env) {
    env.insert(env.end(), {{"PATH", (dir_ / "bin").string() + ":" + std::getenv("PATH")},
                           {"STANDIN_LOG", (dir_ / "log").string()},
                           {"LANG", "de_DE.UTF-8"},
                           {"LC_ALL", "de_DE.UTF-8"},
                           {"LANGUAGE", "de:en"}});
    test::ChildProcess child({(dir_ / "scripts/bootstrap").string()}, env, dir_.path());
    Run r{child.wait(60s), child.err()};
    return r;
  }

  std::string called(const std::string& tool) {
    return fs::exists(dir_ / "log" / tool) ? test::read_text(dir_ / "log" / tool) : "";
  }

  test::TempDir dir_;
};

TEST_F(BootstrapTest, WaitsOutAHeldLockInAnyLanguage) {
  // The lock is taken before the package lists are read, and again before
  // the install.
  struct Case {
    std::optional<std::string> wait;
    std::string seconds;
  };
  const Case cases[] = {{std::nullopt, "300"}, {"08", "8"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wait.value_or("unset"));
    fs::remove_all(dir_ / "log");
    fs::create_directories(dir_ / "log");
    std::vector<std::pair<std::string, std::string>> env = {{"HELD", "1 2 4"}, {"BROLT_APT_LOCK_RETRY", "0"}};
    env.emplace_back("BROLT_APT_LOCK_WAIT", c.wait.value_or(""));
    Run r = run(env);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string update = "LC_ALL=C LANGUAGE=unset update -qq\n";
    const std::string install =
        "LC_ALL=C LANGUAGE=unset install -y -qq --no-install-recommends brolt-test-one brolt-test-two\n";
    EXPECT_EQ(called("apt-get"), update + update + update + install + install);
    const std::string waiting = "bootstrap: waiting up to " + c.seconds +
                                "s for the package manager's lock (Could not get lock /var/lib/dpkg/lock-frontend. "
                                "It is held by process 4242 (apt-get))\n";
    EXPECT_NE(r.err.find(waiting), std::string::npos) << r.err;
    EXPECT_EQ(called("npm"), "");
  }
}

TEST_F(BootstrapTest, GivesUpOnALockHeldPastTheWait) {
  Run r = run({{"HELD", "all"}, {"BROLT_APT_LOCK_WAIT", "1"}, {"BROLT_APT_LOCK_RETRY", "1"}});
  EXPECT_EQ(r.status, 100) << r.err;
  EXPECT_NE(r.err.find("bootstrap: the package manager's lock is still held after 1s; run it again when the other "
                       "package run has finished\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(called("apt-get").find("install"), std::string::npos);
}

TEST_F(BootstrapTest, RefusesAMalformedSettingBeforeDoingAnything) {
  const std::pair<const char*, const char*> cases[] = {
      {"BROLT_APT_LOCK_WAIT", "300s"},       {"BROLT_APT_LOCK_WAIT", "5m"},  {"BROLT_APT_LOCK_WAIT", "1.5"},
      {"BROLT_APT_LOCK_WAIT", "-1"},         {"BROLT_APT_LOCK_WAIT", " 30"}, {"BROLT_APT_LOCK_RETRY", "0.5"},
      {"BROLT_APT_LOCK_WAIT", "9999999999"},
  };
  for (const auto& [name, value] : cases) {
    SCOPED_TRACE(std::string(name) + "=" + value);
    Run r = run({{name, value}});
    EXPECT_EQ(r.status, 2);
    // (The shell may warn first that this machine lacks the German locale.)
    EXPECT_THAT(r.err,
                testing::EndsWith(std::string("bootstrap: ") + name +
                                  " must be a whole number of seconds (at most 999999999), not '" + value + "'\n"));
    EXPECT_EQ(called("dpkg-query") + called("apt-get") + called("npm"), "");
  }
}

}  // namespace
}  // namespace brolt
