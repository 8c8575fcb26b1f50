/*
 * Finds out whether the background service is installed and running, and changes that, through a
 * ServiceTools for Windows or Linux. Each change follows one pattern: act through the tools, drop
 * the cached status, wait, then query again. A query looks for a live service process first and
 * asks the service manager only when there is none, so a program started standalone counts as
 * Active too. The cache is the state that callers share; mu_ guards it and is not held while the
 * tools work. Both tools reduce their system's answer to the same ServiceStatus values.
 */
#include "desktop/core/service_control/service_control.h"
#include "common/settings_table.h"

#include <signal.h>
#include <sys/types.h>

#include <algorithm>
#include <cctype>

#include "common/text.h"
#include "desktop/core/runners/command_runners.h"
#include "desktop/core/runners/elevated_runner.h"
#include "platform/detached_spawn.h"
#include "platform/process_info.h"
#include "platform/service_manager.h"

namespace brolt {
namespace {

using namespace std::chrono_literals;

constexpr const char* kService = "BroltNetworkService";
// Asked about by the status queries once kService turns out to be absent; start and stop name
// kService.
constexpr const char* kLegacyService = "BroltTestService";

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// sc.exe reports error 1060 for a service that is not registered; either text is enough.
bool missing_marker(std::string_view text) { return contains(text, "FAILED 1060") || contains(text, "does not exist"); }

const ServiceStatus kNotInstalled{false, false, "Not Installed"};

// The order of the list is the priority. A path that is missing or cannot be examined is skipped,
// and the error_code overload keeps such a path from throwing.
std::optional<fs::path> first_existing(const std::vector<fs::path>& candidates) {
  for (const auto& c : candidates) {
    std::error_code ec;
    auto st = fs::status(c, ec);
    if (!ec && fs::exists(st)) return c;
  }
  return std::nullopt;
}

class WindowsServiceTools final : public ServiceTools {
 public:
  WindowsServiceTools(ProcessRunner& runner, Spawner spawn) : runner_(runner), spawn_(std::move(spawn)) {}

  // A failed tasklist run counts as "not running", which sends a status query on to the service
  // manager. The output is read line by line because tasklist prints a message of its own when the
  // filter matches nothing.
  bool service_process_running() override {
    auto out = run_hidden(runner_, "tasklist.exe", {"/NH", "/FI", "IMAGENAME eq brolt-service.exe"});
    if (!out) return false;
    // The image name column must be the name itself, not a longer one holding it.
    std::string text = ascii_lower(utf8_lossy(out->out));
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      std::string_view line =
          std::string_view(text).substr(start, end == std::string::npos ? std::string::npos : end - start);
      while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front()))) line.remove_prefix(1);
      // The name is 17 characters long, so line[17] is the first one after it: "brolt-service.exe
      // 4120" passes, "brolt-service.exe.bak" has a dot there and does not. The size test comes
      // first to keep the index in range.
      if (line.starts_with("brolt-service.exe") &&
          (line.size() == 17 || std::isspace(static_cast<unsigned char>(line[17]))))
        return true;
      if (end == std::string::npos) break;
      start = end + 1;
    }
    return false;
  }

  // The legacy output replaces the first only when that service exists. Otherwise the first text
  // stays, still holding its missing marker, and is classified as Not Installed.
  ServiceStatus query_manager() override {
    auto first = run_hidden(runner_, "sc.exe", {"query", kService});
    if (!first) return kNotInstalled;
    std::string text = utf8_lossy(first->out);
    if (missing_marker(text)) {
      auto legacy = run_hidden(runner_, "sc.exe", {"query", kLegacyService});
      if (legacy) {
        std::string other = utf8_lossy(legacy->out);
        if (!missing_marker(other)) text = other;
      }
    }
    return classify_sc_query(text);
  }

  // The results of these four calls are dropped, as the interface returns void; callers learn the
  // outcome by querying afterwards.
  void elevated_start() override { (void)run_elevated_powershell(runner_, "net start BroltNetworkService"); }
  void elevated_stop() override { (void)run_elevated_powershell(runner_, "net stop BroltNetworkService"); }
  void kill_service_processes() override { (void)run_hidden(runner_, "taskkill", {"/F", "/IM", "brolt-service.exe"}); }
  void spawn_standalone(const fs::path& program) override { (void)spawn_(program.string(), {"--standalone"}); }

  // One elevated call covers all three steps: the program's own --install, the automatic start
  // type and the first start. sc.exe needs the space after "start=". The path stands inside single
  // quotes, hence powershell_quote.
  Status install(const fs::path& program) override {
    return run_elevated_powershell(runner_, "& '" + powershell_quote(program.string()) +
                                                "' --install; & sc.exe config BroltNetworkService start= auto; & net "
                                                "start BroltNetworkService");
  }
  // With the program at hand its own --uninstall runs first, then sc.exe stops and deletes the
  // service; without it the sc.exe part does the work alone.
  Status uninstall(const std::optional<fs::path>& program) override {
    std::string tail = "& sc.exe stop BroltNetworkService; & sc.exe delete BroltNetworkService";
    if (!program) return run_elevated_powershell(runner_, tail);
    return run_elevated_powershell(runner_, "& '" + powershell_quote(program->string()) + "' --uninstall; " + tail);
  }
  Status run_uninstaller(const fs::path& uninstaller) override {
    return run_elevated_powershell(runner_, "Start-Process '" + powershell_quote(uninstaller.string()) + "'");
  }
  void open_installed_apps() override {
    (void)spawn_("powershell", {"-NoProfile", "-Command", "Start-Process 'ms-settings:appsfeatures'"});
  }

 private:
  ProcessRunner& runner_;
  Spawner spawn_;
};

// The system's service manager and process table through the platform layer;
// changes go through a runner that asks for consent when a plain run fails.
class LinuxServiceTools final : public ServiceTools {
 public:
  LinuxServiceTools(ProcessRunner& runner, Spawner spawn, fs::path proc_root, bool elevated)
      : runner_(runner),
        elevated_(elevated),
        consenting_(runner, elevated),
        manager_(make_service_manager(runner)),
        elevated_manager_(make_service_manager(consenting_)),
        spawn_(std::move(spawn)),
        proc_(std::move(proc_root)) {}

  bool service_process_running() override { return !processes_named("brolt-service", proc_).empty(); }

  // The legacy service is reported only when it is installed; otherwise the answer for kService
  // stands.
  ServiceStatus query_manager() override {
    ServiceStatus status = status_of(manager_->state(kService));
    if (status == kNotInstalled) {
      ServiceStatus legacy = status_of(manager_->state(kLegacyService));
      if (legacy.is_installed) return legacy;
    }
    return status;
  }

  void elevated_start() override { (void)elevated_manager_->start(kService); }
  void elevated_stop() override { (void)elevated_manager_->stop(kService); }
  void kill_service_processes() override {
    for (uint32_t pid : processes_named("brolt-service", proc_)) (void)kill_process(pid);  // another user's: refused
  }
  void spawn_standalone(const fs::path& program) override { (void)spawn_(program.string(), {"--standalone"}); }

  Status install(const fs::path& program) override {
    return run_elevated(runner_, {program.string(), "--install"}, elevated_);
  }
  // Without the program there is only the manager to turn to, and it is asked to disable the
  // service.
  Status uninstall(const std::optional<fs::path>& program) override {
    if (program) return run_elevated(runner_, {program->string(), "--uninstall"}, elevated_);
    return elevated_manager_->disable(kService);
  }
  Status run_uninstaller(const fs::path& uninstaller) override {
    return run_elevated(runner_, {uninstaller.string()}, elevated_);
  }
  // Opens nothing when the setting has no value.
  void open_installed_apps() override {
    if (auto url = setting_value(Setting::InstalledAppsUrl)) (void)spawn_("xdg-open", {*url});
  }

 private:
  ProcessRunner& runner_;
  bool elevated_;
  // Must stay declared before elevated_manager_, which is built from it: members are initialised
  // in declaration order, not in the order of the initialiser list.
  ConsentingRunner consenting_;
  // Status queries use this manager on the plain runner, so they do not go through the consenting
  // one.
  std::unique_ptr<ServiceManager> manager_;
  std::unique_ptr<ServiceManager> elevated_manager_;
  Spawner spawn_;
  fs::path proc_;
};

}  // namespace

JsonText service_status_json(const ServiceStatus& s) {
  JsonWriter w;
  w.begin_object()
      .field("is_installed", s.is_installed)
      .field("is_running", s.is_running)
      .field("status_text", s.status_text)
      .end_object();
  return w.take();
}

// "Active" alone sets is_running. A text such as "Starting" gives {true, false, "Starting"}:
// installed, but not yet running.
ServiceStatus status_from_text(std::string_view text) {
  if (text == "Active") return {true, true, "Active"};
  if (text == "Not Installed") return kNotInstalled;
  return {true, false, std::string(text)};
}

// Output without a STATE line counts as not installed, whatever else it says. "STATE : 2
// START_PENDING" gives Starting, while "STATE : 3 STOP_PENDING" matches none of the three words
// and ends as Inactive.
ServiceStatus classify_sc_query(std::string_view out) {
  if (missing_marker(out) || !contains(out, "STATE")) return kNotInstalled;
  if (contains(out, "RUNNING")) return status_from_text("Active");
  if (contains(out, "START_PENDING")) return status_from_text("Starting");
  if (contains(out, "STOPPED")) return status_from_text("Stopped");
  return status_from_text("Inactive");
}

// Other leaves the switch and becomes Inactive, as would a value without a case.
ServiceStatus status_of(ServiceState state) {
  switch (state) {
    case ServiceState::NotFound: return kNotInstalled;
    case ServiceState::Running: return status_from_text("Active");
    case ServiceState::Starting: return status_from_text("Starting");
    case ServiceState::Stopped: return status_from_text("Stopped");
    case ServiceState::Other: break;
  }
  return status_from_text("Inactive");
}

std::unique_ptr<ServiceTools> make_windows_service_tools(ProcessRunner& runner, Spawner spawn) {
  return std::make_unique<WindowsServiceTools>(runner, std::move(spawn));
}

std::unique_ptr<ServiceTools> make_linux_service_tools(ProcessRunner& runner, Spawner spawn, fs::path proc_root,
                                                       bool elevated) {
  return std::make_unique<LinuxServiceTools>(runner, std::move(spawn), std::move(proc_root), elevated);
}

// The first candidate that exists is used, so a copy beside the running program wins over one in
// the install folder.
ServiceControlSettings linux_service_control_settings(std::optional<fs::path> own_dir) {
  ServiceControlSettings s;
  if (own_dir) {
    s.service_candidates = {*own_dir / "brolt-service", *own_dir / "resources" / "brolt-service"};
    s.uninstaller_candidates = {*own_dir / "uninstall"};
  }
  s.service_candidates.push_back(install_dir() / "brolt-service");
  s.service_candidates.push_back(install_dir() / "resources" / "brolt-service");
  s.uninstaller_candidates.push_back(install_dir() / "uninstall");
  return s;
}

// Tools and clock are kept as references and must outlive this object.
ServiceControl::ServiceControl(ServiceTools& tools, Clock& clock, ServiceControlSettings settings)
    : tools_(tools), clock_(clock), settings_(std::move(settings)) {}

// The time is taken when the status is stored, so the cache's age does not include the time the
// query took.
void ServiceControl::store(const ServiceStatus& status) {
  std::lock_guard lock(mu_);
  cache_ = std::make_pair(clock_.mono(), status);
}

void ServiceControl::clear_cache() {
  std::lock_guard lock(mu_);
  cache_.reset();
}

// The process check runs on every call, ahead of the cache, so a service that has just started is
// seen at once. The reverse does not hold: with Active stored at second 10 and the process gone at
// 11, a query at 13 still answers Active. Changes therefore clear the cache before they query.
ServiceStatus ServiceControl::query_service_status() {
  if (tools_.service_process_running()) {
    ServiceStatus active = status_from_text("Active");
    store(active);
    return active;
  }
  {
    std::lock_guard lock(mu_);
    // An age of 4 whole seconds is still served from the cache; at 5 the manager is asked again.
    if (cache_ && whole_seconds_between(cache_->first, clock_.mono()) < 5) return cache_->second;
  }
  ServiceStatus status = tools_.query_manager();  // no lock across the child process
  store(status);
  return status;
}

std::optional<fs::path> ServiceControl::locate_service_exe() { return first_existing(settings_.service_candidates); }

// Silently does nothing when a service process already runs, which avoids a second one, or when no
// candidate exists on disk.
void ServiceControl::start_service_standalone() {
  if (tools_.service_process_running()) return;
  auto exe = locate_service_exe();
  if (!exe) return;
  tools_.spawn_standalone(*exe);
  clear_cache();
}

// The kill follows the manager's stop because a standalone process is not under the manager's
// control. The cache has to go before the query, or an Active from the last 5 seconds could be
// returned; the wait gives processes time to exit.
ServiceStatus ServiceControl::stop_network_service() {
  tools_.elevated_stop();
  tools_.kill_service_processes();
  clear_cache();
  clock_.sleep(600ms);
  return query_service_status();
}

// When the manager's start leaves no service process, for example because consent was refused, the
// program is launched directly. The returned status tells whether either way worked.
ServiceStatus ServiceControl::start_network_service() {
  tools_.elevated_start();
  if (!tools_.service_process_running()) start_service_standalone();
  clear_cache();
  clock_.sleep(800ms);
  return query_service_status();
}

// The status after the stop is dropped: the start is tried whatever the stop achieved.
ServiceStatus ServiceControl::restart_network_service() {
  (void)stop_network_service();
  clock_.sleep(600ms);
  return start_network_service();
}

// Looks for the program first, so a missing one fails before anything runs elevated. After an
// install error the cache and the wait are skipped.
Result<ServiceStatus> ServiceControl::install_network_service() {
  auto exe = locate_service_exe();
  if (!exe) return fail(kNoServiceProgram);
  if (auto st = tools_.install(*exe); !st) return fail(st.error());
  clear_cache();
  clock_.sleep(1000ms);
  return query_service_status();
}

// A missing program is no error here: the empty optional goes to the tools, which have a way to
// manage without it.
Result<ServiceStatus> ServiceControl::uninstall_network_service() {
  if (auto st = tools_.uninstall(locate_service_exe()); !st) return fail(st.error());
  clear_cache();
  clock_.sleep(800ms);
  return query_service_status();
}

// The fallback opens the installed-apps settings and still returns a failure, so the caller has a
// message to show.
Status ServiceControl::launch_uninstaller() {
  if (auto path = first_existing(settings_.uninstaller_candidates)) return tools_.run_uninstaller(*path);
  tools_.open_installed_apps();
  return fail(kNoUninstaller);
}

// Both statics are built on the first call, which C++ makes thread-safe. The control refers to
// *tools, so tools is declared first and destroyed last.
ServiceControl& desktop_service_control() {
  static auto tools = make_linux_service_tools(system_process_runner(), spawn_detached, "/proc", is_process_elevated());
  // ServiceControl holds a mutex and cannot be moved; returning it straight from the lambda
  // constructs it in place.
  static ServiceControl control = [] {
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    std::optional<fs::path> dir;
    // If the link cannot be read, dir stays empty and only the install folder is searched.
    if (!ec) dir = self.parent_path();
    return ServiceControl(*tools, real_clock(), linux_service_control_settings(dir));
  }();
  return control;
}

}  // namespace brolt
