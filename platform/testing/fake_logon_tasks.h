// Logon tasks held in memory, with a plain try that can be made to fail and
// a consent prompt that can be declined. Records every call.
#pragma once

#include <map>
#include <mutex>
#include <optional>

#include "platform/logon_task.h"

namespace brolt {

// Keeps tasks in a map by name, with one mutex guarding the map, the call log and both switches.
// The overridden methods log themselves before looking at a switch, so refused calls appear in
// calls() too, while put, erase and get leave no entry. Plain calls succeed and consent is given
// until a test says otherwise.
class FakeLogonTasks final : public LogonTasks {
 public:
  Status create(const LogonTask& task) override {
    std::lock_guard lock(mu_);
    calls_.push_back("create " + task.name);
    if (plain_fails_) return fail("Access is denied.");
    tasks_[task.name] = task;
    return {};
  }
  void create_elevated(const LogonTask& task) override {
    std::lock_guard lock(mu_);
    calls_.push_back("create_elevated " + task.name);
    // A declined prompt changes nothing and reports nothing, so a caller learns the result only by
    // asking exists. plain_fails_ has no effect here, which lets a test refuse the plain try and
    // accept this one.
    if (consent_given_) tasks_[task.name] = task;
  }
  Status remove(std::string_view name) override {
    std::lock_guard lock(mu_);
    calls_.push_back("remove " + std::string(name));
    if (plain_fails_) return fail("Access is denied.");
    // Removing an unknown name is an error here, but passes silently in remove_elevated.
    if (tasks_.erase(std::string(name)) == 0) return fail("ERROR: The system cannot find the file specified.");
    return {};
  }
  void remove_elevated(std::string_view name) override {
    std::lock_guard lock(mu_);
    calls_.push_back("remove_elevated " + std::string(name));
    if (consent_given_) tasks_.erase(std::string(name));
  }
  bool exists(std::string_view name) override {
    std::lock_guard lock(mu_);
    // Queries are logged as well, so an expected call list has to include them.
    calls_.push_back("exists " + std::string(name));
    return tasks_.contains(std::string(name));
  }

  // Direct changes, as another program (the add-on itself) would make them.
  void put(const LogonTask& task) {
    std::lock_guard lock(mu_);
    tasks_[task.name] = task;
  }
  void erase(const std::string& name) {
    std::lock_guard lock(mu_);
    tasks_.erase(name);
  }
  std::optional<LogonTask> get(const std::string& name) {
    std::lock_guard lock(mu_);
    auto it = tasks_.find(name);
    if (it == tasks_.end()) return std::nullopt;
    return it->second;
  }

  void set_plain_fails(bool v) {
    std::lock_guard lock(mu_);
    plain_fails_ = v;
  }
  void set_consent_given(bool v) {
    std::lock_guard lock(mu_);
    consent_given_ = v;
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::map<std::string, LogonTask> tasks_;
  std::vector<std::string> calls_;
  bool plain_fails_ = false;
  bool consent_given_ = true;
};

}  // namespace brolt
