/*
 * Keeps a data-usage profile's cost in the machine-wide registry hive, with opening, reading and
 * writing all deriving the same key from the profile id, and checks the braced form of a GUID.
 */
#include "platform/metered_profile.h"

#include <cctype>

namespace brolt {

bool is_braced_guid(const std::string& t) {
  // Two braces, 32 digits and 4 dashes make 38. Testing the size first keeps front() and back()
  // off an empty string.
  if (t.size() != 38 || t.front() != '{' || t.back() != '}') return false;
  for (size_t i = 1; i < 37; i++) {
    // Groups of 8-4-4-4-12 digits, shifted by one for the opening brace.
    bool dash = i == 9 || i == 14 || i == 19 || i == 24;
    if (dash ? t[i] != '-' : !std::isxdigit(static_cast<unsigned char>(t[i]))) return false;
  }
  return true;
}

namespace {

class RegistryMeteredProfiles final : public MeteredProfiles {
 public:
  explicit RegistryMeteredProfiles(Registry& r) : reg_(r) {}
  Status open_profile(const std::string& id) override { return reg_.create_key(Hive::LocalMachine, key(id)); }
  std::optional<uint32_t> user_cost(const std::string& id) override {
    return reg_.get_dword(Hive::LocalMachine, key(id), "UserCost");
  }
  Status set_user_cost(const std::string& id, uint32_t cost) override {
    return reg_.set_value(Hive::LocalMachine, key(id), "UserCost", RegValue{cost});
  }

 private:
  // The final "*" is a literal key name, not a pattern.
  static std::string key(const std::string& id) { return std::string(kDusmProfilesKey) + "\\" + id + "\\*"; }
  Registry& reg_;
};

}  // namespace

std::unique_ptr<MeteredProfiles> make_registry_metered_profiles(Registry& registry) {
  return std::make_unique<RegistryMeteredProfiles>(registry);
}

}  // namespace brolt
