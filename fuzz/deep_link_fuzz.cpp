// The line a later launch of the desktop hands to the running one: its
// arguments, the brolt:// links among them, and the event that carries the
// links to the pages.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "desktop/core/shell_support/shell_windows.h"
#include "fuzz/fuzz_support.h"

using namespace brolt;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> links = deep_link_args(handed_over_args(line));
  // The event's payload, written as the shell writes it.
  const nlohmann::json payload = links;
  const std::string text = json_text(payload).text;
  if (fuzz::expect_json(text, "the deep-link event") != payload)
    fuzz::finding("the deep-link event reads back as other links", text);
  return 0;
}
