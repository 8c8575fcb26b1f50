/*
 * Drives the desktop shell's window rules against recording fakes and compares what they recorded
 * with exact text. A test calls ShellWindows, which acts through a WindowHost and a
 * ProcessPriority; the fakes append each request to a log or list, so both the order and the
 * number of calls are checked. The plain tests feed tables to free functions for placement,
 * rounding and start arguments. The ShellCommands tests go one layer further out: JSON requests
 * enter the real dispatcher, reach the same ShellWindows and come back as JSON answers. State
 * carries over within a test, so logs are cleared between steps where a position in them matters.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>

#include <future>

#include "common/paths.h"
#include "desktop/core/commands/command_bodies.h"
#include "desktop/core/commands/command_dispatcher.h"
#include "desktop/core/shell_support/shell_commands.h"
#include "desktop/core/shell_support/shell_windows.h"
#include "platform/testing/memory_registry.h"
#include "tests/support/test_env.h"

namespace brolt {
namespace {

// Records every request in order; windows exist per the test's set-up.
class RecordingHost : public WindowHost {
 public:
  // The key's presence means the window exists, the value whether it is shown. Erasing a label
  // therefore destroys the window, while false keeps it hidden.
  std::map<std::string, bool> visible;  // label -> shown
  // Kept apart from visible, so a minimized window still reports itself as shown. A label not in
  // here reads as false, because operator[] inserts the default.
  std::map<std::string, bool> minimized;
  std::optional<MonitorInfo> primary = MonitorInfo{1.0, 0, 0, 1920, 1080};
  // Empty in these tests, so the placements expected in the logs are worked out from primary.
  std::optional<MonitorInfo> current;
  bool visibility_query_fails = false;
  std::vector<std::string> log;

  bool exists(const std::string& l) override { return visible.contains(l); }
  // Gives nullopt both for a missing window and for a failed query, so the caller cannot tell the
  // two apart.
  std::optional<bool> is_visible(const std::string& l) override {
    if (visibility_query_fails || !exists(l)) return std::nullopt;
    return visible[l];
  }
  void show(const std::string& l) override {
    visible[l] = true;
    log.push_back("show " + l);
  }
  void hide(const std::string& l) override {
    visible[l] = false;
    log.push_back("hide " + l);
  }
  void minimize(const std::string& l) override {
    minimized[l] = true;
    log.push_back("minimize " + l);
  }
  void unminimize(const std::string& l) override {
    minimized[l] = false;
    log.push_back("unminimize " + l);
  }
  void raise_and_focus(const std::string& l) override { log.push_back("focus " + l); }
  void set_always_on_top(const std::string& l, bool on) override { log.push_back("top " + l + (on ? " on" : " off")); }
  // The casts to int keep the log text short: std::to_string on a double would write 360.000000
  // instead of 360.
  void set_inner_size(const std::string& l, double w, double h) override {
    log.push_back("size " + l + " " + std::to_string(int(w)) + "x" + std::to_string(int(h)));
  }
  void set_outer_position(const std::string& l, Position p) override {
    log.push_back("move " + l + " " + std::to_string(p.x) + "," + std::to_string(p.y));
  }
  void center(const std::string& l) override { log.push_back("center " + l); }
  std::optional<MonitorInfo> primary_monitor() override { return primary; }
  std::optional<MonitorInfo> current_monitor(const std::string&) override { return current; }
  // The new window starts hidden, so a separate show must follow before it counts as visible.
  Status create_dashboard() override {
    visible["dashboard"] = false;
    log.push_back("build dashboard");
    return {};
  }
  // The payload is logged as JSON text: a string keeps its quotes, as in "usage", and an event
  // without data reads null.
  void emit_event(const std::string& e, const nlohmann::json& p) override {
    log.push_back("emit " + e + " " + p.dump());
  }
  std::optional<bool> is_minimized(const std::string& l) override {
    if (!exists(l)) return std::nullopt;
    return minimized[l];
  }
  std::optional<bool> is_focused(const std::string&) override { return false; }
  std::optional<std::string> title(const std::string& l) override { return l; }
  std::optional<double> scale_factor(const std::string&) override { return 1.0; }
  void close(const std::string& l) override { log.push_back("close " + l); }
  void start_dragging(const std::string& l) override { log.push_back("drag " + l); }
  void emit_event_to(const std::string& l, const std::string& e, const nlohmann::json& p) override {
    log.push_back("emit to " + l + " " + e + " " + p.dump());
  }
};

// Keeps repeated values too, so the list's size tells how often the priority was set, not how
// often it changed.
struct RecordingPriority : ProcessPriority {
  std::vector<PriorityClass> set_to;
  void set(PriorityClass c) override { set_to.push_back(c); }
};

struct Shell : ::testing::Test {
  RecordingHost host;
  RecordingPriority priority;
  // Declared after host and priority because it is constructed from them. It works on these very
  // objects, so a test can change the host later and the next call sees it.
  ShellWindows windows{host, priority};
  // Both windows exist but are hidden at the start; a test that needs a missing window erases the
  // label or builds an empty host.
  void SetUp() override {
    host.visible["main"] = false;
    host.visible["dashboard"] = false;
  }
};

// The expected corners leave 20 units at the right and 68 at the bottom, both multiplied by the
// scale like the size itself. At scale 1, x is 1920 - 360 - 20 = 1540 and y is 1080 - 620 - 68 =
// 392. At 1.5, x is 2880 - 540 - 30 = 2310 and y is 1620 - 930 - 102 = 588. A NaN width counts as
// 0, which leaves 1920 - 20 = 1900.
TEST(WidgetPlacement, BottomRightOfTheFullMonitorArea) {
  struct Case {
    MonitorInfo m;
    double w, h;
    Position expected;
  } cases[] = {
      {{1.0, 0, 0, 1920, 1080}, 360, 620, {1540, 392}},
      {{1.5, 0, 0, 2880, 1620}, 360, 620, {2310, 588}},
      {{1.0, 1920, -200, 1280, 1024}, 360, 620, {1920 + 1280 - 380, -200 + 1024 - 688}},
      {{1.0, 0, 0, 300, 500}, 360, 620, {0, 0}},  // larger than the monitor: clamped to its corner
      {{1.0, 100, 50, 300, 500}, 360, 620, {100, 50}},
      {{1.0, 0, 0, 1920, 1080}, 1e300, 1e300, {0, 0}},  // saturated sizes do not wrap around
      {{1.0, 0, 0, 1920, 1080}, std::nan(""), 620, {1900, 392}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(widget_position(c.m, c.w, c.h), c.expected) << c.m.width << "x" << c.m.height << "@" << c.m.scale;
  }
  // Halves round away from zero, values outside the int32 range stop at its ends, and NaN becomes
  // 0. The placement needs this since converting such doubles directly to an integer is undefined
  // behaviour.
  EXPECT_EQ(round_to_i32(2.5), 3);
  EXPECT_EQ(round_to_i32(-2.5), -3);
  EXPECT_EQ(round_to_i32(1e20), std::numeric_limits<int32_t>::max());
  EXPECT_EQ(round_to_i32(-1e20), std::numeric_limits<int32_t>::min());
  EXPECT_EQ(round_to_i32(std::nan("")), 0);
}

TEST_F(Shell, ShowMainPlacesShowsAndAnnouncesTwice) {
  // Size and position come before the show, so the widget does not appear in its old place first.
  // Other tests rely on this sequence: "show main" is entry 3 of the log.
  windows.show_main_window();
  EXPECT_EQ(host.log, (std::vector<std::string>{"size main 360x620", "move main 1540,392", "unminimize main",
                                                "show main", "emit window-visibility-change true",
                                                "emit window-visibility-change true", "top main on", "focus main"}));
  EXPECT_EQ(priority.set_to, std::vector<PriorityClass>{PriorityClass::Normal});
}

TEST_F(Shell, WithoutAnyMonitorTheWidgetIsCentredAndNotResized) {
  // With current empty as well, no monitor is left to compute from. The centring being the first
  // entry proves that no size or move request preceded it.
  host.primary.reset();
  windows.show_main_window();
  EXPECT_EQ(host.log.front(), "center main");
}

TEST_F(Shell, DashboardGetsItsTabBeforeItShows) {
  ASSERT_TRUE(windows.show_dashboard_window("usage"));
  EXPECT_EQ(host.log, (std::vector<std::string>{"emit set-active-tab \"usage\"", "show dashboard",
                                                "unminimize dashboard", "emit window-visibility-change true",
                                                "emit window-visibility-change true", "focus dashboard"}));
  // Now the dashboard does not exist at all, so showing it must first build it.
  host.visible.erase("dashboard");
  host.log.clear();
  ASSERT_TRUE(windows.show_dashboard_window(std::nullopt));
  EXPECT_EQ(host.log.front(), "build dashboard");
}

TEST_F(Shell, HideAndMinimize) {
  host.visible["main"] = true;
  host.visible["dashboard"] = true;
  // Without a label the main window is meant, and it is hidden rather than minimized; the
  // dashboard, named in the next call, is really minimized. Both announce the change before
  // acting.
  windows.minimize_window(std::nullopt);
  windows.minimize_window("dashboard");
  windows.hide_window("nobody");
  EXPECT_EQ(host.log, (std::vector<std::string>{"emit window-visibility-change false", "hide main",
                                                "emit window-visibility-change false", "minimize dashboard"}));
  EXPECT_EQ(priority.set_to.size(), 3u);  // the rule ran for the unknown label too
}

TEST_F(Shell, CloseHidesAndFocusRestoresNormalPriority) {
  windows.set_gaming_mode(true);
  host.visible["main"] = true;
  // A close request only hides the window, and no "close main" is logged. With gaming mode on and
  // the dashboard hidden too, nothing is visible any more, which gives Idle.
  windows.on_close_requested("main");
  EXPECT_EQ(host.log, (std::vector<std::string>{"emit window-visibility-change false", "hide main"}));
  EXPECT_EQ(priority.set_to.back(), PriorityClass::Idle);
  // The fake still has main as hidden here and gaming mode is still on, so the visibility rule
  // alone would give Idle; gaining focus sets Normal regardless.
  windows.on_focused("main");
  EXPECT_EQ(priority.set_to.back(), PriorityClass::Normal);
  EXPECT_EQ(host.log.back(), "emit window-visibility-change true");
}

TEST_F(Shell, PriorityRule) {
  struct Case {
    bool gaming;
    std::optional<bool> main, dashboard;  // nullopt: missing
    bool query_fails;
    PriorityClass expected;
  } cases[] = {
      {false, false, false, false, PriorityClass::Normal},
      {true, false, false, false, PriorityClass::Idle},
      {true, true, false, false, PriorityClass::Normal},
      {true, false, true, false, PriorityClass::Normal},  // minimized still counts as visible
      {true, std::nullopt, std::nullopt, false, PriorityClass::Idle},
      {true, true, true, true, PriorityClass::Idle},  // failed queries count as hidden
      {false, std::nullopt, std::nullopt, true, PriorityClass::Normal},
  };
  for (const auto& c : cases) {
    RecordingHost h;
    RecordingPriority p;
    ShellWindows w(h, p);
    // A nullopt leaves the label out of the map, which makes the window missing rather than
    // hidden.
    if (c.main) h.visible["main"] = *c.main;
    if (c.dashboard) h.visible["dashboard"] = *c.dashboard;
    h.visibility_query_fails = c.query_fails;
    w.set_gaming_mode(c.gaming);
    // Switching gaming mode off sets a priority by itself, so that entry is dropped to leave just
    // the one from the call under test.
    p.set_to.clear();
    w.apply_process_priority();
    ASSERT_EQ(p.set_to.size(), 1u);
    EXPECT_EQ(p.set_to[0], c.expected) << c.gaming << " " << c.main.value_or(false) << " " << c.query_fails;
  }
}

TEST_F(Shell, GamingModeSwitch) {
  EXPECT_FALSE(windows.gaming_mode());
  windows.set_gaming_mode(true);
  EXPECT_TRUE(priority.set_to.empty());  // nothing until the next hide
  // Switching off acts at once, unlike switching on, so the process does not stay at a lowered
  // priority.
  windows.set_gaming_mode(false);
  EXPECT_EQ(priority.set_to, std::vector<PriorityClass>{PriorityClass::Normal});
}

TEST_F(Shell, StartWindowChoice) {
  // Hiding is requested although main is already hidden, and here the event follows the hide, the
  // reverse of the order used when closing or minimizing.
  windows.choose_start_window({"/opt/brolt/desktop", "--autostart"});
  EXPECT_EQ(host.log, (std::vector<std::string>{"hide main", "emit window-visibility-change false"}));
  EXPECT_EQ(priority.set_to.size(), 1u);

  host.log.clear();
  // The flag is compared with its case, so this spelling is an ordinary argument and the widget
  // shows.
  windows.choose_start_window({"/opt/brolt/desktop", "--Autostart"});
  EXPECT_EQ(host.log[3], "show main");

  // Without a main window the choice does nothing, not even a priority update.
  RecordingHost empty;
  RecordingPriority p;
  ShellWindows no_main(empty, p);
  no_main.choose_start_window({"--minimized"});
  EXPECT_TRUE(empty.log.empty());
  EXPECT_TRUE(p.set_to.empty());
}

TEST(StartFlags, ExactWholeArguments) {
  struct Case {
    std::vector<std::string> argv;
    bool hidden;
  } cases[] = {
      {{"desktop"}, false},
      {{"desktop", "--autostart"}, true},
      {{"desktop", "--minimized"}, true},
      {{"--autostart"}, true},  // the program path is scanned too
      {{"desktop", "--AUTOSTART"}, false},
      {{"desktop", "--autostart=1"}, false},
      {{"desktop", "-autostart"}, false},
      {{"desktop", "x", "--minimized", "--autostart", "--minimized"}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(has_start_hidden_flag(c.argv), c.hidden) << c.argv.back();
}

TEST(StartFlags, HandedOverLineKeepsItsStrings) {
  using V = std::vector<std::string>;
  // Only strings directly in the array are kept, in their order; the number, the null and the
  // strings nested in the inner array and object are dropped.
  EXPECT_EQ(handed_over_args(R"(["/opt/brolt/desktop",1,null,"brolt://x",["brolt://y"],{"a":"b"}])"),
            (V{"/opt/brolt/desktop", "brolt://x"}));
  // The text must be one complete JSON array. Otherwise the result is empty, even where a usable
  // string could be read before the error, as in the unclosed array.
  for (const char* refused : {"", "{\"a\":\"brolt://x\"}", "\"brolt://x\"", "[\"brolt://x\"", "[\"a\"] x"})
    EXPECT_EQ(handed_over_args(refused), V{}) << refused;
  EXPECT_EQ(handed_over_args(std::string(200, '[') + std::string(200, ']')), V{});  // past the depth limit
}

TEST_F(Shell, SecondLaunchPassesItsLinksAndShowsTheWidget) {
  windows.on_second_instance({"/opt/brolt/desktop", "brolt://auth-callback?code=x#y", "BROLT://a", "brolt:x",
                              "brolt://", "--autostart", "brolt://join-household/1"});
  EXPECT_EQ(host.log.front(),
            R"(emit deep-link://new-url ["brolt://auth-callback?code=x#y","brolt://","brolt://join-household/1"])");
  EXPECT_NE(std::find(host.log.begin(), host.log.end(), "show main"), host.log.end());

  host.log.clear();
  windows.on_second_instance({"/opt/brolt/desktop", "--autostart"});
  EXPECT_EQ(host.log.front(), "size main 360x620");  // no event, the widget shows
}

TEST_F(Shell, TrayMenuAndIcon) {
  // The return value is true for "quit" and false for the other entries tried here, the unknown
  // one included.
  EXPECT_FALSE(windows.on_tray_menu("speedtest"));
  EXPECT_EQ(host.log.back(), "emit trigger-speed-test null");
  EXPECT_EQ(host.log[3], "show main");  // shown before the event

  host.log.clear();
  EXPECT_FALSE(windows.on_tray_menu("show_dashboard"));
  EXPECT_EQ(host.log.front(), "show dashboard");
  EXPECT_FALSE(windows.on_tray_menu("unknown"));
  EXPECT_TRUE(windows.on_tray_menu("quit"));

  RecordingHost empty;
  RecordingPriority p;
  ShellWindows no_main(empty, p);
  // With no main window to show, the speed test event is not sent either.
  no_main.on_tray_menu("speedtest");
  EXPECT_TRUE(empty.log.empty());

  host.log.clear();
  windows.on_tray_icon(TrayIconEvent::Other);
  EXPECT_TRUE(host.log.empty());
  windows.on_tray_icon(TrayIconEvent::LeftDoubleClick);
  EXPECT_EQ(host.log.front(), "show dashboard");
  host.log.clear();
  windows.on_tray_icon(TrayIconEvent::LeftClick);
  EXPECT_EQ(host.log[3], "show main");
}

// Every page command, the shell's included, through the real dispatcher
// over a data folder and an autostart folder of the test's own.
struct ShellCommands : Shell {
  // The member initializers have run by now, so the autostart store exists before XDG_CONFIG_HOME
  // is set; its entry lands under xdg because the folder is looked up on use. The dispatcher
  // shares the registry and so sees commands installed here.
  ShellCommands() {
    data.env().set("XDG_CONFIG_HOME", xdg.path().string());
    install_core_command_bodies(*registry);
    install_shell_commands(*registry, context);
  }
  // Turns the callback into a plain return value. The wait has no time limit, so a command that
  // never answers hangs the test, and args must be valid JSON or parse throws.
  CommandAnswer call(const std::string& name, const std::string& args, const std::string& window) {
    std::promise<CommandAnswer> answer;
    dispatcher.dispatch(CommandRequest{name, nlohmann::json::parse(args), window},
                        [&](CommandAnswer a) { answer.set_value(std::move(a)); });
    return answer.get_future().get();
  }

  test::DataDirFixture data;
  test::TempDir xdg;
  std::unique_ptr<AutostartStore> autostart = make_autostart_store();
  MemoryRegistry settings;
  bool restarted = false;
  // Built from the windows, store and settings, so it must stay declared after them.
  ShellCommandContext context{windows, *autostart, settings, [this] { restarted = true; }};
  std::shared_ptr<CommandRegistry> registry = std::make_shared<CommandRegistry>();
  // Declared last and so destroyed first, while everything the command bodies refer to is still
  // alive.
  CommandDispatcher dispatcher{registry};
};

// The beta checklist's desktop signals, as the dispatcher answers them with
// the program's own sources, agree with what the program's other commands
// read of this machine: the XDG autostart entry, the metered flag (from a
// stand-in nmcli on PATH, NetworkManager being absent here) and a speed
// report in the user's download folder.
TEST_F(ShellCommands, BetaSignalsReadTheMachineAsTheOtherCommandsDo) {
  test::TempDir tools, downloads;
  test::write_text(tools / "metered", "no");
  // The script rereads the metered file on each run, so the test can flip the flag without
  // rewriting the script. Calls whose fourth and fifth arguments are not "device show" fail.
  test::write_text(tools / "nmcli",
                   "#!/bin/sh\n"
                   "[ \"$4 $5\" = \"device show\" ] || exit 1\n"
                   "printf 'GENERAL.TYPE:ethernet\\nGENERAL.CONNECTION:Brolt Test\\nGENERAL.CON-UUID:--\\n'\n"
                   "printf 'GENERAL.METERED:%s\\n' \"$(cat '" +
                       (tools / "metered").string() + "')\"\n");
  fs::permissions(tools / "nmcli", fs::perms::owner_all);
  // The folder goes in front so this nmcli is found first; the old PATH stays because the script
  // itself needs cat.
  data.env().set("PATH", tools.path().string() + ":" + env_text("PATH").value_or("/usr/bin:/bin"));
  data.env().unset("USERPROFILE");
  test::write_text(xdg / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"" + downloads.path().string() + "\"\n");
  const fs::path report = downloads / "Brolt_Speed_Report_20250101_120000.html";

  // A failed command is reported and then read as null, so the remaining checks still run instead
  // of parse throwing on an error text.
  auto value = [&](const std::string& name, const std::string& args = "{}") {
    CommandAnswer a = call(name, args, "main");
    EXPECT_TRUE(a.ok) << name << ": " << a.value;
    return nlohmann::json::parse(a.ok ? a.value : "null");
  };
  // The second true shows that each signal comes back after having been switched off, not just
  // that it can be set once.
  for (bool on : {true, false, true}) {
    SCOPED_TRACE(on);
    EXPECT_EQ(value("set_autostart", on ? R"({"enabled":true})" : R"({"enabled":false})"), nullptr);
    EXPECT_EQ(fs::exists(xdg / "autostart" / "brolt.desktop"), on);
    EXPECT_EQ(value("get_autostart_status"), on);
    test::write_text(tools / "metered", on ? "yes (guessed)" : "no");
    if (on)
      test::write_text(report, "<html></html>");
    else
      fs::remove(report);

    auto metered = value("get_metered_connection_status");
    // With a default route the active adapter is asked; without one (no
    // network at all) nothing is metered for either command.
    if (metered["active_adapter_name"] == "Brolt Test") { EXPECT_EQ(metered["is_metered"], on); }
    auto signals = value("check_desktop_beta_signals");
    EXPECT_EQ(signals["autostart_active"], on);
    EXPECT_EQ(signals["metered_mode_active"], metered["is_metered"]);
    EXPECT_EQ(signals["speed_report_generated"], on);
  }
}

TEST_F(ShellCommands, CommandsThroughTheDispatcher) {
  const std::string denied = "Access denied: command not permitted from window 'other'";
  struct Case {
    std::string name, args, window;
    CommandAnswer expected;
  } cases[] = {
      {"get_app_version", "{}", "other", {true, "\"1.0.0\""}},
      {"get_gaming_mode", "{}", "main", {true, "false"}},
      {"set_gaming_mode", R"({"enabled":true})", "main", {true, "null"}},
      {"get_gaming_mode", "{}", "dashboard", {true, "true"}},
      {"set_gaming_mode", R"({"enabled":false})", "main", {true, "null"}},
      {"restart_app", "{}", "other", {false, denied}},
      {"read_service_log_tail", "{}", "other", {false, denied}},
      {"read_service_log_tail", R"({"maxLines":null})", "main", {true, "\"\""}},
      {"set_autostart", R"({"enabled":true})", "other", {false, denied}},
      {"get_autostart_status", "{}", "other", {true, "false"}},
      {"set_autostart", R"({"enabled":true})", "main", {true, "null"}},
      {"get_autostart_status", "{}", "other", {true, "true"}},
      {"toggle_window_expanded", R"({"expanded":false})", "main", {true, "null"}},
      {"hide_window", R"({"window":"nobody"})", "main", {true, "null"}},
  };
  // The rows run in order and build on each other: gaming mode set from main is read back from the
  // dashboard, and the false autostart status after the denied call proves that the refusal
  // changed nothing.
  for (const auto& c : cases) EXPECT_EQ(call(c.name, c.args, c.window), c.expected) << c.name << " " << c.args;
  EXPECT_TRUE(host.log.empty());  // nothing above touched a window
  EXPECT_FALSE(restarted);

  EXPECT_EQ(call("open_dashboard", R"({"tab":"usage"})", "main"), (CommandAnswer{true, "null"}));
  EXPECT_EQ(host.log.front(), "emit set-active-tab \"usage\"");
  // No label is given, so main is hidden rather than minimized, just as in the direct call.
  EXPECT_EQ(call("minimize_window", "{}", "main"), (CommandAnswer{true, "null"}));
  EXPECT_EQ(host.log.back(), "hide main");
  auto time = call("get_time_format", "{}", "main");
  // The value depends on the machine's settings, so only the shape of the answer is checked.
  EXPECT_TRUE(time.ok && time.value.starts_with(R"({"uses_12_hour":)")) << time.value;
  // The required "enabled" argument is missing, so the command fails rather than assuming a value.
  EXPECT_FALSE(call("set_gaming_mode", "{}", "main").ok);
  EXPECT_EQ(call("restart_app", "{}", "main"), (CommandAnswer{true, "null"}));
  EXPECT_TRUE(restarted);
}

}  // namespace
}  // namespace brolt
