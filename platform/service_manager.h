// The system service manager: register, query, start, stop and remove one
// service, as the service's install verbs and the desktop's service control
// use it. On Linux that is systemd (a unit file and systemctl); tests use
// FakeServiceManager.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/paths.h"
#include "common/result.h"
#include "platform/process_runner.h"

namespace brolt {

// What the manager says of a service.
enum class ServiceState { NotFound, Running, Starting, Stopped, Other };

struct ServiceDefinition {
  std::string name;          // BroltNetworkService
  std::string display_name;  // Brolt Background Network Service
  fs::path program;          // run without arguments, as root, restarted on failure
  // The folders it writes in a sandbox where the rest of the system is
  // read-only: the data folder and the installer's staging folder.
  std::vector<fs::path> writable_paths = {data_dir(), installer_staging_dir().parent_path()};
};

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  // The manager is there and we may change it (root).
  virtual Status connect() = 0;
  // Fails when a service of that name is already registered.
  virtual Status create(const ServiceDefinition& service) = 0;
  virtual bool exists(const std::string& name) = 0;
  // Asks without changing anything; NotFound when the manager cannot be asked.
  virtual ServiceState state(const std::string& name) = 0;
  // Start and stop ask and return without waiting for the new state.
  virtual Status start(const std::string& name) = 0;
  virtual Status stop(const std::string& name) = 0;
  virtual Status remove(const std::string& name) = 0;
  // Stops the service and keeps it from starting again, leaving it registered.
  virtual Status disable(const std::string& name) = 0;
  // The service's definition as a package installed it, beside which
  // registering our own would only shadow it; none when no package did.
  virtual std::optional<fs::path> packaged_definition(const std::string& name) = 0;
};

// The system's service manager, running its tools through `runner` (a runner
// that asks for consent gives a manager a desktop user may change things with).
std::unique_ptr<ServiceManager> make_service_manager(ProcessRunner& runner);

struct SystemdOptions {
  fs::path unit_dir = systemd_unit_dir();
  fs::path booted_marker = "/run/systemd/system";  // present while systemd is PID 1
  // Where packages put their units (Debian 12 keeps them under /lib).
  std::vector<fs::path> package_unit_dirs = {"/usr/lib/systemd/system", "/lib/systemd/system"};
};

std::unique_ptr<ServiceManager> make_systemd_service_manager(ProcessRunner& runner, SystemdOptions options = {});

// `systemctl show -p LoadState,ActiveState` output read as a state.
ServiceState service_state_from_systemctl_show(std::string_view output);

// The unit file the systemd backend writes for `service`; an error when the
// program path cannot be written into ExecStart (a control character).
Result<std::string> systemd_unit_text(const ServiceDefinition& service);

}  // namespace brolt
