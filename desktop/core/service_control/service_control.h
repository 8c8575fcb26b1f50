// The desktop's view of the background service: its status (with a 5-second
// cache), start, stop, restart, install, uninstall, the direct launch of the
// service program when none runs, and the product's uninstaller. The system
// side is a ServiceTools: systemd and pkexec on Linux, or the Windows tools'
// exact command lines and output (tasklist, sc.exe, net, taskkill, PowerShell).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/json_writer.h"
#include "common/paths.h"
#include "common/result.h"
#include "platform/process_runner.h"
#include "platform/service_manager.h"

namespace brolt {

struct ServiceStatus {
  bool is_installed = false;
  bool is_running = false;
  std::string status_text;
  bool operator==(const ServiceStatus&) const = default;
};

// {"is_installed":…,"is_running":…,"status_text":…} in that order.
JsonText service_status_json(const ServiceStatus& status);

ServiceStatus status_from_text(std::string_view status_text);  // "Active", "Starting", …

// `sc.exe query` output, by substring in the order of the status table.
ServiceStatus classify_sc_query(std::string_view output);
// The service manager's state as the pages name it.
ServiceStatus status_of(ServiceState state);

inline constexpr const char* kNoServiceProgram =
    "Could not locate brolt-service.exe on disk. Please reinstall the application.";
inline constexpr const char* kNoUninstaller =
    "Uninstaller executable not found directly on disk. Opened Windows Installed Apps settings instead.";

class ServiceTools {
 public:
  virtual ~ServiceTools() = default;
  virtual bool service_process_running() = 0;
  virtual ServiceStatus query_manager() = 0;  // never fails: "Not Installed" when it cannot ask
  virtual void elevated_start() = 0;
  virtual void elevated_stop() = 0;
  virtual void kill_service_processes() = 0;
  virtual void spawn_standalone(const fs::path& program) = 0;
  virtual Status install(const fs::path& program) = 0;
  virtual Status uninstall(const std::optional<fs::path>& program) = 0;
  virtual Status run_uninstaller(const fs::path& uninstaller) = 0;
  virtual void open_installed_apps() = 0;
};

using Spawner = std::function<Status(const std::string& program, const std::vector<std::string>& args)>;

// Exact Windows command lines, run through `runner`.
std::unique_ptr<ServiceTools> make_windows_service_tools(ProcessRunner& runner, Spawner spawn);
// The platform's service manager and process table; changes with consent
// (pkexec), or directly when `elevated` (root). `proc_root` is /proc outside
// tests.
std::unique_ptr<ServiceTools> make_linux_service_tools(ProcessRunner& runner, Spawner spawn,
                                                       fs::path proc_root = "/proc", bool elevated = false);

struct ServiceControlSettings {
  std::vector<fs::path> service_candidates;
  std::vector<fs::path> uninstaller_candidates;
};

// Candidates beside the running program (when its folder is known), then in
// the install folder.
ServiceControlSettings linux_service_control_settings(std::optional<fs::path> own_dir);

class ServiceControl {
 public:
  ServiceControl(ServiceTools& tools, Clock& clock, ServiceControlSettings settings);

  ServiceStatus query_service_status();
  std::optional<fs::path> locate_service_exe();
  void start_service_standalone();
  ServiceStatus stop_network_service();
  ServiceStatus start_network_service();
  ServiceStatus restart_network_service();
  Result<ServiceStatus> install_network_service();
  Result<ServiceStatus> uninstall_network_service();
  Status launch_uninstaller();
  void clear_cache();

 private:
  void store(const ServiceStatus& status);

  ServiceTools& tools_;
  Clock& clock_;
  ServiceControlSettings settings_;
  std::mutex mu_;
  std::optional<std::pair<MonoTime, ServiceStatus>> cache_;
};

// The desktop's one instance (system tools, real clock), also used by its
// start-up to launch the service program when none runs.
ServiceControl& desktop_service_control();

}  // namespace brolt
