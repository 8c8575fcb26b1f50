// The shield add-on's status answer on its loopback port (any local program
// can listen there first), read into the status record the pages get.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "desktop/core/network/network_records.h"
#include "desktop/core/network/shield_addon.h"
#include "fuzz/fuzz_support.h"

using namespace brolt;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const ShieldStatus status = shield_status_from_body(body, size % 2 == 0);
  fuzz::expect_json(to_json(status).text, "ShieldStatus");
  return 0;
}
