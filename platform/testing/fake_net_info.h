// Interfaces and a route decided by the test.
#pragma once

#include <map>
#include <mutex>

#include "platform/net_info.h"

namespace brolt {

// The setters replace the answers that the two overrides later hand out as copies, and one mutex
// covers both sides, so a test can change the network while other threads poll it. An index
// without a row answers none, as does the route until one is set.
class FakeNetInfo final : public NetInfo {
 public:
  void set_route(std::optional<uint32_t> index) {
    std::lock_guard lock(mu_);
    route_ = index;
  }
  void set_row(IfRow row) {
    std::lock_guard lock(mu_);
    // std::move is only a cast, so row.index is still intact when it is read as the key.
    rows_[row.index] = std::move(row);
  }
  void remove_row(uint32_t index) {
    std::lock_guard lock(mu_);
    rows_.erase(index);
  }
  void set_counters(uint32_t index, uint64_t in, uint64_t out) {
    std::lock_guard lock(mu_);
    // operator[] makes a default row for a new index, so its index is filled in; an existing row
    // keeps its other fields.
    rows_[index].index = index;
    rows_[index].in_octets = in;
    rows_[index].out_octets = out;
  }

  std::optional<uint32_t> route_interface(const std::string& ipv4) override {
    std::lock_guard lock(mu_);
    last_destination = ipv4;
    return route_;
  }
  std::optional<IfRow> interface_row(uint32_t index) override {
    std::lock_guard lock(mu_);
    auto it = rows_.find(index);
    if (it == rows_.end()) return std::nullopt;
    return it->second;
  }

  std::string last_destination;

 private:
  std::mutex mu_;
  std::optional<uint32_t> route_;
  std::map<uint32_t, IfRow> rows_;
};

}  // namespace brolt
