// The systemd unit the install verb writes: systemd's own checks on it, and
// the service loop at work with no more capabilities than the unit leaves it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <regex>
#include <sstream>

#include "platform/process_runner.h"
#include "platform/service_manager.h"
#include "platform/testing/fake_process_runner.h"
#include "service/service_host.h"
#include "tests/support/child_process.h"
#include "tests/support/test_env.h"

namespace brolt {
namespace {

using namespace std::chrono_literals;

std::string written_unit(const test::TempDir& dir) {
  FakeProcessRunner systemctl;
  auto sm = make_systemd_service_manager(systemctl, SystemdOptions{dir / "units", dir.path()});
  ServiceDefinition def{
      kServiceName, "Brolt Background Network Service", BROLT_SERVICE_BIN, {dir / "data folder", dir / "cache"}};
  EXPECT_TRUE(sm->create(def));
  return (dir / "units" / "BroltNetworkService.service").string();
}

ProcessOutput run(std::string program, std::vector<std::string> args) {
  auto out = system_process_runner().run(ProcessRequest{std::move(program), std::move(args), std::nullopt, 120s, {}});
  EXPECT_TRUE(out) << out.error();
  return out ? *out : ProcessOutput{};
}

TEST(ServiceUnit, VerifiesAndKeepsTheExposureAtFiveOrLower) {
  test::TempDir dir;
  const std::string unit = written_unit(dir);
  const std::string text = test::read_text(unit);
  EXPECT_NE(
      text.find("ReadWritePaths=\"" + (dir / "data folder").string() + "\" \"" + (dir / "cache").string() + "\"\n"),
      std::string::npos)
      << text;

  // The man page it names is checked with the package, where it is installed.
  ProcessOutput verify = run("systemd-analyze", {"verify", "--man=no", unit});
  EXPECT_EQ(verify.exit_code, 0) << verify.out << verify.err;

  ProcessOutput security = run("systemd-analyze", {"security", "--offline=yes", "--no-pager", unit});
  std::smatch m;
  const std::string report = security.out + security.err;
  ASSERT_TRUE(std::regex_search(report, m, std::regex(R"(Overall exposure level for \S+: (\d+\.\d))"))) << report;
  const double exposure = std::stod(m[1]);
  EXPECT_LE(exposure, 5.0) << report;
  std::cout << "systemd-analyze security exposure of the written unit: " << m[1] << "\n";
}

// Retention believes a date at once when the kernel reports the clock
// synchronized: the unit lets the service ask (adjtimex without modes), and
// keeps CAP_SYS_TIME out of reach so that it cannot set the clock.
TEST(ServiceUnit, LetsTheServiceReadTheClocksStateButNotSetIt) {
  test::TempDir dir;
  const std::string text = test::read_text(written_unit(dir));
  std::smatch m;
  ASSERT_TRUE(std::regex_search(text, m, std::regex("\nSystemCallFilter=([^\n]*)\n"))) << text;
  std::istringstream words(m[1].str());
  std::vector<std::string> allowed{std::istream_iterator<std::string>(words), {}};
  for (const char* call : {"adjtimex", "clock_adjtime"})
    EXPECT_NE(std::find(allowed.begin(), allowed.end(), call), allowed.end()) << call;
  for (const char* call : {"clock_settime", "settimeofday", "@clock"})
    EXPECT_EQ(std::find(allowed.begin(), allowed.end(), call), allowed.end()) << call;
  // ProtectClock denies the whole clock group, the read included.
  EXPECT_EQ(text.find("ProtectClock=yes"), std::string::npos);
  ASSERT_TRUE(std::regex_search(text, m, std::regex("\nCapabilityBoundingSet=([^\n]*)\n")));
  EXPECT_EQ(m[1].str().find("CAP_SYS_TIME"), std::string::npos);
  EXPECT_EQ(m[1].str().find('~'), std::string::npos);  // a list of what is kept, not of what is dropped
}

// The bounding set of the unit, as setpriv takes it: "-all,+bpf,+perfmon,...".
std::string setpriv_caps(const std::string& unit_text) {
  std::smatch m;
  EXPECT_TRUE(std::regex_search(unit_text, m, std::regex("\nCapabilityBoundingSet=([^\n]*)\n")));
  std::istringstream words(m[1].str());
  std::string caps = "-all", word;
  while (words >> word) {
    std::string name = word.substr(4);  // CAP_
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    caps += ",+" + name;
  }
  return caps;
}

// Every feature of the loop that needs privilege works with the unit's
// capabilities: the kernel programs count traffic, and the folder grant
// reaches a file another account made.
TEST(ServiceUnit, LoopWorksWithOnlyTheUnitsCapabilities) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  test::DataDirFixture data;
  test::TempDir unit_dir;
  const std::string caps = setpriv_caps(test::read_text(written_unit(unit_dir)));
  const fs::path folder = data.dir() / "data";
  fs::create_directories(folder);
  test::write_text(folder / "config.json", R"({"reset_day": 1})");
  ASSERT_EQ(::chown((folder / "config.json").c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod((folder / "config.json").c_str(), 0644), 0);

  test::ChildProcess service({"setpriv", "--bounding-set", caps, BROLT_SERVICE_BIN, "standalone"}, {}, data.dir());
  auto log = [&] { return fs::exists(service_log_path()) ? test::read_text(service_log_path()) : std::string(); };
  ASSERT_TRUE(test::eventually([&] { return log().find("[RETENTION] Pruned") != std::string::npos; }, 60s)) << log();
  EXPECT_NE(log().find("Traffic capture mechanism: eBPF cgroup socket counters"), std::string::npos) << log();

  struct stat st {};
  ASSERT_EQ(::stat((folder / "config.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_gid, 100u);
  EXPECT_EQ(st.st_mode & 0060, 0060u);
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_TRUE(st.st_mode & S_ISGID);

  service.signal(SIGTERM);
  EXPECT_EQ(service.wait(60s), 0) << service.err();
  EXPECT_NE(log().find("Brolt Windows Service stopped cleanly."), std::string::npos);
}

}  // namespace
}  // namespace brolt
