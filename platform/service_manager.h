// The system service manager as the install and uninstall verbs use it:
// register, start, stop and remove one service. On Linux that is systemd (a
// unit file and systemctl); tests use FakeServiceManager.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/paths.h"
#include "common/result.h"
#include "platform/process_runner.h"

namespace brolt {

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
  // Start and stop ask and return without waiting for the new state.
  virtual Status start(const std::string& name) = 0;
  virtual Status stop(const std::string& name) = 0;
  virtual Status remove(const std::string& name) = 0;
};

struct SystemdOptions {
  fs::path unit_dir = systemd_unit_dir();
  fs::path booted_marker = "/run/systemd/system";  // present while systemd is PID 1
};

std::unique_ptr<ServiceManager> make_systemd_service_manager(ProcessRunner& runner, SystemdOptions options = {});

// The unit file the systemd backend writes for `service`; an error when the
// program path cannot be written into ExecStart (a control character).
Result<std::string> systemd_unit_text(const ServiceDefinition& service);

}  // namespace brolt
