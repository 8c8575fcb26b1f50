// The pending-usage file the service keeps at a stop and merges into
// usage.db at its next start: decoded, written back, and merged into a real
// usage database.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "service/pending_usage.h"
#include "service/usage_db.h"

using namespace brolt;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fs::path state = fuzz::scratch() / "state";
  static const fs::path file = state / "pending_usage";
  static Db db = [] {
    auto opened = open_usage_db(fuzz::scratch() / "data" / "usage.db");
    if (!opened) fuzz::finding("cannot open usage.db", opened.error());
    return std::move(*opened);
  }();
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  // Only what encode writes is read, so it must write it back byte for byte.
  if (auto decoded = decode_pending_usage(bytes)) {
    const std::string again = encode_pending_usage(*decoded);
    if (again != bytes) fuzz::finding("a decoded file encodes differently", again);
  }

  fs::create_directories(state);
  ::chmod(state.c_str(), 0700);
  fuzz::write_whole(file, bytes);
  (void)merge_pending_usage(db, file);
  // A file it could not read is moved aside; the rows it merged go, so the
  // database stays small.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(state, ec)) fs::remove(entry.path(), ec);
  (void)db.exec("DELETE FROM usage_events;");
  return 0;
}
