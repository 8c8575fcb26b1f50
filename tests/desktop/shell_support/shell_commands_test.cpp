/*
 * Tests the helpers behind the desktop shell: time formats, the service log tail, autostart, link
 * handling and web view variables. Most are driven through real files and environment variables,
 * redirected into temporary directories, and are then judged by the exact text they leave behind.
 * The autostart tests share a fixture whose store, settings file and marker file together decide
 * whether a first launch still has work to do. Desktop entries are also passed to an external
 * validator, which has to be installed for that test to pass.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "common/paths.h"
#include "desktop/core/service_control/service_log_tail.h"
#include "desktop/core/shell_support/autostart_switch.h"
#include "desktop/core/shell_support/shell_commands.h"
#include "desktop/core/shell_support/time_format.h"
#include "desktop/core/shell_support/webview_arguments.h"
#include "platform/autostart.h"
#include "platform/process_runner.h"
#include "platform/testing/memory_registry.h"
#include "tests/support/test_env.h"

namespace brolt {
namespace {

TEST(TimeFormat, PosixPatternsBecomeWindowsPatterns) {
  struct Case {
    std::string posix, full, short_form;
    bool twelve;
  } cases[] = {
      {"%H:%M:%S", "HH:mm:ss", "HH:mm", false},
      {"%T", "HH:mm:ss", "HH:mm", false},  // not read as 12-hour because of the T
      {"%R", "HH:mm", "HH:mm", false},
      {"%r", "hh:mm:ss tt", "hh:mm tt", true},
      {"%I:%M:%S %p", "hh:mm:ss tt", "hh:mm tt", true},
      {"%l:%M %P", "h:mm tt", "h:mm tt", true},
      {"%H.%M.%S", "HH.mm.ss", "HH.mm", false},
      {"%Hh%M", "HH'h'mm", "HH'h'mm", true},  // a quoted letter still counts, as on the original
      {"%OH:%OM:%OS", "HH:mm:ss", "HH:mm", false},
      {"%H:%M:%S %Z", "HH:mm:ss ", "HH:mm ", false},
  };
  // Each pattern runs through the whole chain, with the clock test reading the short form. For
  // example %I:%M:%S %p becomes hh:mm:ss tt, then hh:mm tt, which counts as 12-hour. An
  // unsupported %Z is dropped, but the space before it stays, also in the short form.
  for (const auto& c : cases) {
    const auto full = posix_to_windows_time_pattern(c.posix);
    EXPECT_EQ(full, c.full) << c.posix;
    EXPECT_EQ(short_time_pattern(full), c.short_form) << c.posix;
    EXPECT_EQ(uses_12_hour_clock(short_time_pattern(full)), c.twelve) << c.posix;
  }
}

TEST(TimeFormat, SourcesInOrderThenRegistryThenDefault) {
  MemoryRegistry registry;
  auto resolve = [&](std::optional<std::string> sys, std::optional<std::string> user) {
    return resolve_time_format(TimeFormatSources{sys, user}, registry);
  };
  EXPECT_EQ(resolve("%H:%M:%S", "%r").format_string, "HH:mm");  // the system default wins
  EXPECT_EQ(resolve(std::nullopt, "%r").format_string, "hh:mm tt");
  // No source and an empty registry lead to the 24-hour default.
  auto none = resolve(std::nullopt, std::nullopt);
  EXPECT_EQ(none.format_string, "HH:mm");
  EXPECT_FALSE(none.uses_12_hour);
  ASSERT_TRUE(
      registry.set_value(Hive::CurrentUser, "Control Panel\\International", "sTimeFormat", std::string("h:mm:ss tt")));
  // With sTimeFormat alone the value is used as it stands, seconds included; once sShortTime is
  // set below, it takes precedence.
  EXPECT_EQ(resolve(std::nullopt, std::nullopt).format_string, "h:mm:ss tt");
  ASSERT_TRUE(
      registry.set_value(Hive::CurrentUser, "Control Panel\\International", "sShortTime", std::string("h:mm tt")));
  auto reg = resolve(std::nullopt, std::nullopt);
  EXPECT_EQ(reg.format_string, "h:mm tt");
  EXPECT_TRUE(reg.uses_12_hour);
  EXPECT_EQ(time_format_json(reg), R"({"uses_12_hour":true,"format_string":"h:mm tt"})");
  // The C locale is always present.
  EXPECT_EQ(posix_time_format("C"), "%H:%M:%S");
  // A locale that is not installed gives nothing, not the C locale's format, so the caller can
  // tell the two apart.
  EXPECT_EQ(posix_time_format("xx_NOWHERE.UTF-8"), std::nullopt);
}

TEST(TimeFormat, LocaleFiles) {
  test::TempDir dir;
  test::write_text(dir / "a", "LANG=en_US.UTF-8\nLC_TIME=\"en_GB.UTF-8\"\n");
  test::write_text(dir / "b", "# comment\nLANG=de_DE.UTF-8\n");
  // LC_TIME beats LANG although it stands later in the file, and its quotes are removed.
  EXPECT_EQ(locale_from_file((dir / "a").string()), "en_GB.UTF-8");
  EXPECT_EQ(locale_from_file((dir / "b").string()), "de_DE.UTF-8");
  EXPECT_EQ(locale_from_file((dir / "missing").string()), std::nullopt);
}

TEST(ServiceLogTail, Lines) {
  test::TempDir dir;
  // Rewrites the log on every call, so each expectation stands alone.
  auto tail = [&](const std::string& text, std::optional<uint64_t> n) {
    test::write_text(dir / "service.log", text);
    return read_service_log_tail(dir / "service.log", n).value();
  };
  std::string ten;
  for (int i = 1; i <= 10; ++i) ten += "line " + std::to_string(i) + "\n";
  // Without a count the default limit applies, which ten lines do not reach; the line feed that
  // ends the last line is not returned.
  EXPECT_EQ(tail(ten, std::nullopt), ten.substr(0, ten.size() - 1));
  EXPECT_EQ(tail(ten, 3), "line 8\nline 9\nline 10");
  EXPECT_EQ(tail(ten, 0), "");
  // The largest count must neither overflow nor be taken as a size to reserve; it simply means the
  // whole file.
  EXPECT_EQ(tail(ten, UINT64_MAX), ten.substr(0, ten.size() - 1));
  EXPECT_EQ(tail("a\r\nb\r\nc", 500), "a\nb\nc");
  // A line that is not valid UTF-8 is left out whole, and its neighbours are kept.
  EXPECT_EQ(tail("ok\n\xff\xfe bad\nfine\n", 500), "ok\nfine");
  EXPECT_EQ(tail("", 500), "");
  EXPECT_EQ(tail("\n\n", 500), "\n");  // two empty lines
  std::string many;
  for (int i = 0; i < 600; ++i) many += std::to_string(i) + "\n";
  auto last = tail(many, std::nullopt);
  EXPECT_TRUE(last.starts_with("100\n"));
  EXPECT_TRUE(last.ends_with("\n599"));
  // Lines longer than one read from the end, with a CR on the boundary side.
  const std::string wide(150000, 'x');
  EXPECT_EQ(tail("first\n" + wide + "\r\n" + wide + "y\r\nend", 3), wide + "\n" + wide + "y\nend");
  EXPECT_EQ(tail("only line, no line feed", 500), "only line, no line feed");
  // A log that does not exist yet reads as empty, not as an error.
  EXPECT_EQ(read_service_log_tail(dir / "absent.log", 5).value(), "");
}

TEST(ServiceLogTail, WindowCheckComesFirst) {
  test::DataDirFixture data;
  // A refused window gets the error even though there is no log to read; the permitted one gets an
  // empty tail from the same directory.
  EXPECT_EQ(shell_commands::read_service_log_tail("other", 5).error(),
            "Access denied: command not permitted from window 'other'");
  EXPECT_EQ(shell_commands::read_service_log_tail("main", 5).value(), "");
}

class AutostartTest : public ::testing::Test {
 protected:
  // Both XDG directories are redirected before the store is made, so that entries land in the
  // temporary directory and not in the real home.
  void SetUp() override {
    data.env().set("XDG_CONFIG_HOME", (xdg / "config").string());
    data.env().set("XDG_DATA_HOME", (xdg / "share").string());
    store = make_autostart_store();
  }
  // Returns everything the launch printed on either stream. The tests take an empty result to mean
  // that the first-launch step was skipped.
  std::string first_launch() {
    std::ostringstream out, err;
    init_first_launch_autostart(*store, out, err);
    return out.str() + err.str();
  }
  fs::path entry() const { return xdg / "config" / "autostart" / "brolt.desktop"; }

  test::DataDirFixture data;
  test::TempDir xdg;
  std::unique_ptr<AutostartStore> store;
};

TEST_F(AutostartTest, FirstLaunchOnACleanMachine) {
  EXPECT_EQ(first_launch(), "[AUTOSTART] First-ever app launch detected. Enabling Windows autostart by default...\n");
  // telemetry_opt_in is filled in as true only when it is absent; the settings cases below show
  // that an existing false is kept.
  EXPECT_EQ(test::read_text(config_path()), R"({"autostart_initialized":true,"telemetry_opt_in":true})");
  EXPECT_EQ(test::read_text(autostart_marker_path()), "1");
  EXPECT_TRUE(read_autostart_state(*store));
  const auto text = test::read_text(entry());
  EXPECT_NE(text.find("Exec=\"" + own_executable_path().value().string() + "\" --autostart\n"), std::string::npos);
  EXPECT_NE(text.find("\nTryExec=" + own_executable_path().value().string() + "\n"), std::string::npos);
  // Once done, never again, even after the user switched it off.
  ASSERT_TRUE(set_autostart_enabled(*store, false));
  EXPECT_EQ(first_launch(), "");
  EXPECT_FALSE(read_autostart_state(*store));
}

// Only the boolean true marks the step as done: the string "true" and the number 1 both let it run
// and are then overwritten. Other keys survive and come out in alphabetical order. Text that is
// not a JSON object is kept byte for byte, although autostart is still set up.
TEST_F(AutostartTest, SettingsFileCases) {
  struct Case {
    std::string before, after;
    bool runs;
  } cases[] = {
      {R"({"telemetry_opt_in":false,"z":1,"a":"x"})",
       R"({"a":"x","autostart_initialized":true,"telemetry_opt_in":false,"z":1})", true},
      {"{not json", "{not json", true},  // left for its owner to mend, not replaced
      {"[1,2]", "[1,2]", true},
      {R"({"autostart_initialized":"true"})", R"({"autostart_initialized":true,"telemetry_opt_in":true})", true},
      {R"({"autostart_initialized":1})", R"({"autostart_initialized":true,"telemetry_opt_in":true})", true},
      {R"({"autostart_initialized":true})", R"({"autostart_initialized":true})", false},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    // The previous round may have left a marker, which alone would stop the next one; without it
    // the settings file decides.
    fs::remove(autostart_marker_path(), ec);
    test::write_text(config_path(), c.before);
    EXPECT_EQ(!first_launch().empty(), c.runs) << c.before;
    EXPECT_EQ(test::read_text(config_path()), c.after) << c.before;
  }
  // An existing marker, whatever it holds: nothing is written.
  test::write_text(autostart_marker_path(), "");
  test::write_text(config_path(), "{}");
  EXPECT_EQ(first_launch(), "");
  EXPECT_EQ(test::read_text(config_path()), "{}");
}

TEST_F(AutostartTest, StateAndSwitch) {
  EXPECT_TRUE(set_autostart_enabled(*store, false));  // nothing there: still success
  EXPECT_FALSE(read_autostart_state(*store));
  test::write_text(entry(), "[Desktop Entry]\nExec=/usr/bin/other-program\n");
  EXPECT_TRUE(read_autostart_state(*store));  // any program counts
  test::write_text(entry(), "[Desktop Entry]\nName=Brolt\n");
  // An entry without an Exec line starts nothing and so counts as off; below, an Exec outside the
  // [Desktop Entry] group does not count either.
  EXPECT_FALSE(read_autostart_state(*store));
  test::write_text(entry(), "[Other Group]\nExec=/x\n");
  EXPECT_FALSE(read_autostart_state(*store));
}

TEST(DesktopEntry, ExecArgumentsAreQuotedForBothRuleSets) {
  EXPECT_EQ(desktop_entry_exec_arg("/opt/brolt/desktop"), R"("/opt/brolt/desktop")");
  EXPECT_EQ(desktop_entry_exec_arg("/opt/my apps/desktop"), R"("/opt/my apps/desktop")");
  // Two layers of escaping apply. Quoting puts a backslash before the quote, dollar, backtick and
  // backslash; the rule for string values then doubles every backslash. So a dollar gets two
  // backslashes and one backslash becomes four. A percent sign is doubled, or %u would be read as
  // a field code.
  EXPECT_EQ(desktop_entry_exec_arg(R"(/o"p/$x`y\z%u)"), R"("/o\\"p/\\$x\\`y\\\\z%%u")");
}

TEST(LinkHandler, EntryAndDefaultHandler) {
  test::TempDir xdg;
  test::EnvGuard env;
  env.set("XDG_CONFIG_HOME", (xdg / "config").string());
  env.set("XDG_DATA_HOME", (xdg / "share").string());
  test::write_text(xdg / "config" / "mimeapps.list",
                   "[Added Associations]\ntext/html=firefox.desktop\n[Default Applications]\n"
                   "x-scheme-handler/brolt=old.desktop\ntext/plain=gedit.desktop\n");
  auto links = make_link_handler_registry();
  ASSERT_TRUE(links->register_scheme("brolt", "com.ostrel.brolt.desktop", "/opt/brolt app/desktop"));
  // Registering a second time must not add a second line to mimeapps.list or change the result.
  ASSERT_TRUE(links->register_scheme("brolt", "com.ostrel.brolt.desktop", "/opt/brolt app/desktop"));
  // Only the handler's own line is replaced, in place; the other groups and associations keep
  // their order.
  EXPECT_EQ(test::read_text(xdg / "config" / "mimeapps.list"),
            "[Added Associations]\ntext/html=firefox.desktop\n[Default Applications]\n"
            "x-scheme-handler/brolt=brolt-handler.desktop\ntext/plain=gedit.desktop\n");
  const auto entry = test::read_text(xdg / "share" / "applications" / "brolt-handler.desktop");
  // The %u stays outside the quotes, since a field code inside a quoted argument is not reliably
  // expanded.
  EXPECT_NE(entry.find("Exec=\"/opt/brolt app/desktop\" %u\n"), std::string::npos);
  EXPECT_NE(entry.find("\nTryExec=/opt/brolt app/desktop\n"), std::string::npos);
  EXPECT_NE(entry.find("MimeType=x-scheme-handler/brolt;\n"), std::string::npos);
  EXPECT_NE(entry.find("URL:com.ostrel.brolt.desktop protocol"), std::string::npos);
}

// What the desktop writes into a user's home passes the freedesktop validator,
// however odd the program's path; TryExec names the program itself.
TEST(DesktopEntry, WrittenEntriesPassTheValidator) {
  test::TempDir xdg;
  test::EnvGuard env;
  env.set("XDG_CONFIG_HOME", (xdg / "config").string());
  env.set("XDG_DATA_HOME", (xdg / "share").string());
  // The second path combines a leading space, an inner space, a percent sign, a backslash, a quote
  // and a dollar, so both the quoting and the string escaping are put to work.
  for (const std::string exe : {"/usr/lib/brolt/desktop", " /opt/my apps/de%sk\\top\"$x"}) {
    ASSERT_TRUE(make_autostart_store()->enable(exe));
    ASSERT_TRUE(make_link_handler_registry()->register_scheme("brolt", "com.ostrel.brolt.desktop", exe));
    for (const auto& file :
         {xdg / "config" / "autostart" / "brolt.desktop", xdg / "share" / "applications" / "brolt-handler.desktop"}) {
      auto out = system_process_runner().run(ProcessRequest{"desktop-file-validate", {file.string()}});
      ASSERT_TRUE(out) << out.error();
      EXPECT_EQ(out->exit_code, 0) << exe << ": " << out->out << out->err;
      // Warnings fail the test too: the validator can exit with 0 and still print some.
      EXPECT_EQ(out->out + out->err, "") << exe;
    }
  }
  // Plain string values are escaped differently from Exec arguments: a leading space becomes \s, a
  // line feed \n and a backslash is doubled, but a percent sign stays single because field codes
  // have no meaning here.
  EXPECT_EQ(desktop_entry_string(" /opt/my apps/de%sk\\top\n"), "\\s/opt/my apps/de%sk\\\\top\\n");
}

TEST(WebviewArguments, SetOnlyWhenAbsentOrNotText) {
  test::EnvGuard env;
  env.unset(kWebviewArgumentsVariable);
  // The flag tells whether the GPU can be used: true gives the base arguments plus
  // --process-per-site, and false, further down, adds --disable-gpu.
  set_webview_browser_arguments(true);
  EXPECT_STREQ(std::getenv(kWebviewArgumentsVariable),
               (std::string(kWebviewArgumentsValue) + " --process-per-site").c_str());
  // Pins the length so that an accidental edit of the constant is noticed.
  EXPECT_EQ(std::string(kWebviewArgumentsValue).size(), 100u);
  // An empty value still counts as set by the user and is kept.
  env.set(kWebviewArgumentsVariable, "");
  set_webview_browser_arguments(false);
  EXPECT_STREQ(std::getenv(kWebviewArgumentsVariable), "");
  // The byte 0xFF makes the value invalid as UTF-8 text, so it is replaced as if the variable were
  // absent.
  env.set(kWebviewArgumentsVariable, "--x\xff");
  set_webview_browser_arguments(false);
  EXPECT_STREQ(std::getenv(kWebviewArgumentsVariable),
               (std::string(kWebviewArgumentsValue) + " --process-per-site --disable-gpu").c_str());
}

TEST(WebviewArguments, SoftwareRenderingWithoutARenderNode) {
  test::TempDir dri;
  test::EnvGuard env;
  env.unset("LIBGL_ALWAYS_SOFTWARE");
  EXPECT_FALSE(gpu_rendering_available(dri / "missing"));
  EXPECT_FALSE(gpu_rendering_available(dri.path()));
  test::write_text(dri / "card0", "");
  EXPECT_FALSE(gpu_rendering_available(dri.path()));  // a display node alone renders nothing
  // An empty ordinary file is enough here, so the check depends on the entry being present and not
  // on a working device.
  test::write_text(dri / "renderD128", "");
  EXPECT_TRUE(gpu_rendering_available(dri.path()));
  // The user's request for software rendering overrides a render node that is present.
  env.set("LIBGL_ALWAYS_SOFTWARE", "1");
  EXPECT_FALSE(gpu_rendering_available(dri.path()));

  // The toolkit's own variables are the user's to set.
  env.unset("QT_XCB_GL_INTEGRATION");
  env.set("QT_QUICK_BACKEND", "rhi");
  // Fills in only what is missing: the unset variable becomes none, while the rhi chosen above
  // survives.
  set_software_rendering_variables();
  EXPECT_STREQ(std::getenv("QT_XCB_GL_INTEGRATION"), "none");
  EXPECT_STREQ(std::getenv("QT_QUICK_BACKEND"), "rhi");
}

}  // namespace
}  // namespace brolt
