// The metered flag of a NetworkManager connection, through nmcli with an
// argument list and a time limit.
#include <chrono>

#include "common/text.h"
#include "platform/metered_profile.h"

namespace brolt {
namespace {

// nmcli takes the UUID without braces: "{ab}" becomes "ab". The size test also keeps front() and
// back() off an empty string.
std::string uuid_of(const std::string& id) {
  if (id.size() >= 2 && id.front() == '{' && id.back() == '}') return id.substr(1, id.size() - 2);
  return id;
}

class NetworkManagerMeteredProfiles final : public MeteredProfiles {
 public:
  explicit NetworkManagerMeteredProfiles(ProcessRunner& r) : runner_(r) {}

  // Opens nothing: reading one property proves that the connection exists and nmcli can be run;
  // the value is dropped.
  Status open_profile(const std::string& id) override {
    auto out = nmcli({"-t", "-f", "connection.metered", "connection", "show", "uuid", uuid_of(id)});
    if (!out) return fail(out.error());
    return {};
  }

  // Gives 2 for metered and 1 for unmetered. "unknown" and a failed command both give nothing.
  std::optional<uint32_t> user_cost(const std::string& id) override {
    auto out = nmcli({"-t", "-f", "connection.metered", "connection", "show", "uuid", uuid_of(id)});
    if (!out) return std::nullopt;
    // "connection.metered:yes"
    auto colon = out->find(':');
    std::string value = colon == std::string::npos ? *out : out->substr(colon + 1);
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.pop_back();
    if (value == "yes") return 2;
    if (value == "no") return 1;
    return std::nullopt;
  }

  // The reverse mapping of user_cost(); any cost but 1 and 2 writes "unknown", which leaves the
  // decision to NetworkManager.
  Status set_user_cost(const std::string& id, uint32_t cost) override {
    const char* flag = cost == 2 ? "yes" : cost == 1 ? "no" : "unknown";
    auto out = nmcli({"connection", "modify", "uuid", uuid_of(id), "connection.metered", flag});
    if (!out) return fail(out.error());
    return {};
  }

 private:
  // Tells two failures apart: nmcli could not be run, or it ran and refused. The output comes back
  // untrimmed, so user_cost() strips the line end itself.
  Result<std::string> nmcli(std::vector<std::string> args) {
    auto r = runner_.run({"nmcli", std::move(args), std::nullopt, std::chrono::seconds(5), {}});
    if (!r) return fail("NetworkManager is not available: " + r.error());
    if (r->exit_code != 0) return fail("nmcli failed: " + utf8_lossy(r->err));
    return r->out;
  }
  ProcessRunner& runner_;
};

}  // namespace

// Also called by the network changer for ConnectionCost; the runner must outlive the result.
std::unique_ptr<MeteredProfiles> make_system_metered_profiles(ProcessRunner& runner) {
  return make_networkmanager_metered_profiles(runner);
}

std::unique_ptr<MeteredProfiles> make_networkmanager_metered_profiles(ProcessRunner& runner) {
  return std::make_unique<NetworkManagerMeteredProfiles>(runner);
}

}  // namespace brolt
