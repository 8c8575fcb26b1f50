/*
 * Checks how xdg_download_dir() finds the download folder: each test sets HOME and
 * XDG_CONFIG_HOME, writes user-dirs.dirs files and compares the path returned.
 */
#include "platform/user_dirs.h"

#include <gtest/gtest.h>

#include "tests/support/test_env.h"

namespace brolt {
namespace {

TEST(UserDirsTest, DownloadFolderFromUserDirsFile) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // user-dirs.dirs; none: no file
    std::optional<std::string> want;  // relative to HOME when it starts without '/'
  };
  const Case cases[] = {
      {"quoted, $HOME expanded", "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"\n",
       "Téléchargements"},
      {"absolute, unquoted", "XDG_DOWNLOAD_DIR=/srv/dl\n", "/srv/dl"},
      {"relative entry skipped, later one taken", "XDG_DOWNLOAD_DIR=\"dl\"\nXDG_DOWNLOAD_DIR=\"/srv/b\"\n", "/srv/b"},
      {"no download entry", "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n", std::nullopt},
      {"no file", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir home;
    test::EnvGuard env;
    env.set("HOME", home.path().string());
    // A value inherited from the machine would send the lookup away from the file written under
    // home/.config.
    env.unset("XDG_CONFIG_HOME");
    if (c.file) test::write_text(home / ".config/user-dirs.dirs", *c.file);
    auto got = xdg_download_dir();
    if (!c.want) {
      EXPECT_EQ(got, std::nullopt);
    } else {
      // "Téléchargements" becomes home/Téléchargements, "/srv/dl" stays as it is; front() needs a
      // text that is not empty.
      std::filesystem::path want = c.want->front() == '/' ? std::filesystem::path(*c.want) : home / *c.want;
      EXPECT_EQ(got, want);
    }
  }
}

TEST(UserDirsTest, ConfigFolderAndHomeFromTheEnvironment) {
  test::TempDir home;
  test::TempDir config;
  test::EnvGuard env;
  env.set("HOME", home.path().string());
  env.set("XDG_CONFIG_HOME", config.path().string());
  // Two files with different answers show which one is read: home/x can only come from the one in
  // XDG_CONFIG_HOME, with $HOME replaced by HOME's value.
  test::write_text(home / ".config/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"/from/home\"\n");
  test::write_text(config / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/x\"\n");
  EXPECT_EQ(xdg_download_dir(), home / "x");
  // Without a home there is no answer, though the file in XDG_CONFIG_HOME still has its entry.
  env.set("HOME", "");
  EXPECT_EQ(xdg_download_dir(), std::nullopt);
}

}  // namespace
}  // namespace brolt
