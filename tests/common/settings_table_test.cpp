/*
 * Holds the settings table, the README and the program sources to one another, then checks how a
 * value is read. The README's table must equal the rendered one to the character, and the sources
 * are searched for setting names quoted outside the table. Both read the tree under
 * BROLT_SOURCE_DIR, so the tests need the sources present when they run. The last test changes the
 * environment of its own process and unsets each variable after its case.
 */
#include "common/settings_table.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

namespace brolt {
namespace {

// The README's settings section, as the table renders it.
std::string rendered_table() {
  std::string out = "| setting | default | what it changes |\n|---|---|---|\n";
  for (const auto& s : settings_table()) {
    // An empty default is shown as a bare dash, any other in backquotes, so the README must follow
    // the same form.
    std::string def = s.default_value.empty() ? "—" : "`" + std::string(s.default_value) + "`";
    out += "| `" + std::string(s.name) + "` | " + def + " | " + std::string(s.changes) + " |\n";
  }
  return out;
}

// Returns an empty string when the section or its table is missing. The rendered table has at
// least its header, so the comparison then fails and prints the wanted text.
std::string readme_settings_table() {
  std::ifstream in(std::string(BROLT_SOURCE_DIR) + "/README.md");
  std::stringstream text;
  text << in.rdbuf();
  const std::string readme = text.str();
  auto section = readme.find("\n## Settings\n");
  if (section == std::string::npos) return {};
  auto start = readme.find("| setting |", section);
  // When start is npos this search gives npos as well, so testing start afterwards is soon enough.
  auto end = readme.find("\n\n", start);
  if (start == std::string::npos) return {};
  // The table ends at the first blank line, and the + 1 keeps the last row's own newline, as
  // rendered rows have it. With start 10 and that newline at 15, the length is 6.
  return readme.substr(start, end == std::string::npos ? std::string::npos : end + 1 - start);
}

TEST(SettingsTable, ReadmeListsEverySettingAsTheTableHasIt) {
  EXPECT_EQ(readme_settings_table(), rendered_table()) << "the README's settings section should read:\n"
                                                       << rendered_table();
}

TEST(SettingsTable, NamesAreUniqueAndPrefixed) {
  std::set<std::string_view> names;
  for (const auto& s : settings_table()) {
    EXPECT_TRUE(s.name.starts_with("BROLT_")) << s.name;
    EXPECT_TRUE(names.insert(s.name).second) << s.name;
    EXPECT_FALSE(s.changes.empty()) << s.name;
  }
}

// A second way of reading a setting would bypass its default and the
// README's list: the programs name a BROLT_* variable only in the table.
TEST(SettingsTable, ProgramsNameNoSettingOutsideTheTable) {
  namespace fs = std::filesystem;
  // Matches a whole literal such as "BROLT_DATA_DIR" with both quotes, so an unquoted macro like
  // BROLT_SOURCE_DIR passes.
  const std::regex quoted_setting("\"BROLT_[A-Z0-9_]*\"");
  int files = 0;
  for (const char* folder : {"common", "platform", "service", "desktop"}) {
    for (const auto& entry : fs::recursive_directory_iterator(fs::path(BROLT_SOURCE_DIR) / folder)) {
      const auto ext = entry.path().extension();
      if (ext != ".cpp" && ext != ".h") continue;
      if (entry.path().filename() == "settings_table.cpp") continue;
      std::ifstream in(entry.path());
      std::stringstream text;
      text << in.rdbuf();
      ++files;
      std::smatch m;
      // The match keeps iterators into the searched text, so the string needs a name that lives
      // until m.str(0) is read.
      const std::string body = text.str();
      EXPECT_FALSE(std::regex_search(body, m, quoted_setting)) << entry.path() << " names " << m.str(0);
    }
  }
  // Without a floor on the files read, a walk that met no sources would find no match and pass.
  EXPECT_GT(files, 100) << "the source folders were not found";
}

TEST(SettingsTable, ValueFromTheEnvironmentElseTheDefault) {
  struct Case {
    Setting id;
    const char* env;  // nullptr: unset
    std::optional<std::string> expected;
  } cases[] = {
      {Setting::SpeedTestUrl, nullptr, "https://speed.cloudflare.com"},
      {Setting::SpeedTestUrl, "", "https://speed.cloudflare.com"},  // empty counts as unset
      {Setting::SpeedTestUrl, "http://127.0.0.1:9", "http://127.0.0.1:9"},
      {Setting::SpeedTestUrl, "http://\xff", "https://speed.cloudflare.com"},  // not UTF-8
      {Setting::DataDir, nullptr, std::nullopt},                               // worked out by its reader
      {Setting::DataDir, "/srv/brolt", "/srv/brolt"},
  };
  for (const auto& c : cases) {
    const std::string name(setting_info(c.id).name);
    // A null env removes the variable, since one inherited from the shell that runs the tests
    // would otherwise decide the result.
    if (c.env)
      ::setenv(name.c_str(), c.env, 1);
    else
      ::unsetenv(name.c_str());
    EXPECT_EQ(setting_value(c.id), c.expected) << name << "=" << (c.env ? c.env : "(unset)");
    // setting_text has no way to show a missing value: DataDir when unset is nullopt above and an
    // empty string here.
    EXPECT_EQ(setting_text(c.id), c.expected.value_or("")) << name;
    ::unsetenv(name.c_str());
  }
}

}  // namespace
}  // namespace brolt
