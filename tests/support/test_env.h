// Test helpers: a temporary folder removed at the end, and environment
// variables restored at the end.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/paths.h"

namespace brolt::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

class EnvGuard {
 public:
  EnvGuard() = default;
  ~EnvGuard();
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;
  void set(const std::string& name, const std::string& value);
  void unset(const std::string& name);

 private:
  void remember(const std::string& name);
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Settings that point every outside service at a closed loopback port, so a
// test never reaches past this machine.
std::vector<std::pair<std::string, std::string>> outside_services_closed();

// The zone folder's file of a zone ("Africa/Cairo"), as BROLT_LOCALTIME_FILE
// takes it.
fs::path zone_file(const std::string& name);

// The machine's zone as a link in a temporary folder that BROLT_LOCALTIME_FILE
// names, so a test can change the zone while the programs run.
class MachineZoneLink {
 public:
  MachineZoneLink(EnvGuard& env, const std::string& name);
  void set(const std::string& name);  // replaces the link at once

 private:
  TempDir dir_;
};

// A temporary data folder with BROLT_DATA_DIR (and XDG_DATA_HOME and the
// service's runtime folder) pointing into it, outside services closed, and
// the machine's zone UTC.
class DataDirFixture {
 public:
  DataDirFixture();
  const fs::path& dir() const { return dir_.path(); }
  EnvGuard& env() { return env_; }

 private:
  TempDir dir_;
  EnvGuard env_;
};

// A billing reset day about two weeks from today's local date, so that no
// renewal falls within a test that runs on the real clock.
unsigned reset_day_away_from_today();

std::string read_text(const fs::path& path);
void write_text(const fs::path& path, const std::string& text);

}  // namespace brolt::test
