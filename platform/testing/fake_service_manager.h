// An in-memory service manager: what is registered and running, every call
// in order, and failures to answer with.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/service_manager.h"

namespace brolt {

// Logs operations in `calls` before deciding their outcome, so a refused call shows up in the
// order as well. What create() registers in `services` is what start, stop, state and remove then
// work on, and a test may also fill or inspect the map directly. There is no lock: use it from one
// thread at a time.
class FakeServiceManager final : public ServiceManager {
 public:
  struct Entry {
    ServiceDefinition definition;
    bool running = false;
  };

  std::map<std::string, Entry> services;
  std::vector<std::string> calls;  // "create BroltNetworkService", "start ...", ...
  // A set error makes its operation fail before `services` is touched, and keeps doing so until
  // the test resets it.
  std::optional<std::string> connect_error, create_error, remove_error;
  std::optional<fs::path> packaged;  // a package's definition of every service

  Status connect() override {
    calls.push_back("connect");
    if (connect_error) return fail(*connect_error);
    return {};
  }
  Status create(const ServiceDefinition& s) override {
    calls.push_back("create " + s.name);
    if (create_error) return fail(*create_error);
    // A duplicate leaves the registered entry as it was, its running flag included.
    if (services.contains(s.name)) return fail("The specified service already exists");
    services[s.name] = Entry{s, false};
    return {};
  }
  bool exists(const std::string& name) override {
    // Logged as "open", not "exists"; tests that compare `calls` must expect that word.
    calls.push_back("open " + name);
    return services.contains(name);
  }
  Status start(const std::string& name) override {
    calls.push_back("start " + name);
    if (!services.contains(name)) return fail("The specified service does not exist");
    services[name].running = true;
    return {};
  }
  Status stop(const std::string& name) override {
    calls.push_back("stop " + name);
    if (!services.contains(name)) return fail("The specified service does not exist");
    services[name].running = false;
    return {};
  }
  ServiceState state(const std::string& name) override {
    calls.push_back("query " + name);
    auto it = services.find(name);
    if (it == services.end()) return ServiceState::NotFound;
    return it->second.running ? ServiceState::Running : ServiceState::Stopped;
  }
  Status disable(const std::string& name) override {
    calls.push_back("disable " + name);
    if (!services.contains(name)) return fail("The specified service does not exist");
    // No disabled flag is kept: the service stays registered and state() reports Stopped.
    services[name].running = false;
    return {};
  }
  std::optional<fs::path> packaged_definition(const std::string&) override { return packaged; }
  Status remove(const std::string& name) override {
    calls.push_back("delete " + name);
    if (remove_error) return fail(*remove_error);
    // Erasing an unknown name does nothing, so remove() succeeds where start() and stop() would
    // fail.
    services.erase(name);
    return {};
  }
};

}  // namespace brolt
