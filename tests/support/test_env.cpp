/*
 * Keeps a test's files and environment apart from the machine's. TempDir and EnvGuard undo their
 * changes when they are destroyed, and DataDirFixture joins them so that the programs' folders,
 * zone and outside services lead to places the test controls. As env_ is declared after dir_, the
 * variables are restored before the folder they name is removed.
 */
#include "tests/support/test_env.h"

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace brolt::test {

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "brolt-test-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's in place, so it needs the string's own buffer, and
  // makes the folder for this user only.
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // With an error code remove_all reports failure without throwing, which a destructor must not
  // do.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

// Only the first call for a name saves anything, so after several changes the value from before
// the first one comes back. An unset variable is kept as nullopt, apart from one set to an empty
// string.
void EnvGuard::remember(const std::string& name) {
  for (const auto& [n, v] : saved_)
    if (n == name) return;
  const char* old = std::getenv(name.c_str());
  saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
}

void EnvGuard::set(const std::string& name, const std::string& value) {
  remember(name);
  ::setenv(name.c_str(), value.c_str(), 1);
}

void EnvGuard::unset(const std::string& name) {
  remember(name);
  ::unsetenv(name.c_str());
}

EnvGuard::~EnvGuard() {
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second)
      ::setenv(it->first.c_str(), it->second->c_str(), 1);
    else
      ::unsetenv(it->first.c_str());
  }
}

DataDirFixture::DataDirFixture() {
  env_.set("BROLT_DATA_DIR", (dir_.path() / "data").string());
  env_.set("XDG_DATA_HOME", (dir_.path() / "user").string());
  env_.set("BROLT_RUNTIME_DIR", (dir_.path() / "run").string());
  env_.set("BROLT_STATE_DIR", (dir_.path() / "state").string());
  // Values inherited from the shell that started the tests would otherwise carry over into them.
  env_.unset("BROLT_DB_PATH");
  env_.unset("BROLT_DEVICE_ID_PATH");
  env_.unset("BROLT_USER_AUTH_PATH");
  env_.set("BROLT_LOCALTIME_FILE", zone_file("Etc/UTC").string());
  // Outside services point at a closed loopback port unless a test sets its own.
  for (const auto& [name, value] : outside_services_closed()) env_.set(name, value);
}

fs::path zone_file(const std::string& name) { return fs::path("/usr/share/zoneinfo") / name; }

MachineZoneLink::MachineZoneLink(EnvGuard& env, const std::string& name) {
  set(name);
  env.set("BROLT_LOCALTIME_FILE", (dir_ / "localtime").string());
}

void MachineZoneLink::set(const std::string& name) {
  // A new link renamed over the old one, as timedatectl does.
  fs::create_symlink(zone_file(name), dir_ / "localtime.new");
  // rename() swaps the link in one step, so a program reading it meanwhile finds the old zone or
  // the new one, never a missing file.
  fs::rename(dir_ / "localtime.new", dir_ / "localtime");
}

std::vector<std::pair<std::string, std::string>> outside_services_closed() {
  const std::string closed = "http://127.0.0.1:9";
  return {{"BROLT_BACKEND_URL", closed},
          {"BROLT_SPEEDTEST_URL", closed},
          {"BROLT_SPEEDTEST_FALLBACK_URL", closed + "/up"},
          {"BROLT_EOL_URL", closed + "/api/windows.json"},
          {"BROLT_OUTAGE_PROBE_URLS", closed + "/a," + closed + "/b," + closed + "/c"},
          {"BROLT_SHIELD_API_URL", closed},
          {"BROLT_SHIELD_PROBE_HOSTS", "127.0.0.1:9,127.0.0.1:9,127.0.0.1:9,127.0.0.1:9"},
          {"BROLT_MTU_PROBE_ADDRESS", "127.0.0.1"}};
}

// On the 5th this gives (5 + 13) % 28 + 1 = 19, 14 days ahead; on the 31st it gives 17, which is
// 17 days ahead.
unsigned reset_day_away_from_today() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // Days 1 to 28 exist in every month, and lie 13 to 17 days from today.
  return static_cast<unsigned>((local.tm_mday + 13) % 28 + 1);
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  // A file that is missing and one that is empty both give an empty string.
  ss << in.rdbuf();
  return ss.str();
}

void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

}  // namespace brolt::test
