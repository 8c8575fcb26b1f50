// The embedded pages: each asset is a Brotli stream looked up by its exact key
// ("/index.html"), decompressed only when asked for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brolt::manifest {

struct StoredAsset {
  std::string_view key;  // with the leading "/"
  std::span<const uint8_t> stream;
  size_t raw_size = 0;
};

// Decodes a whole Brotli stream through 4 KiB buffers; nothing when the
// stream is corrupt or truncated.
std::optional<std::string> brotli_decode(std::span<const uint8_t> stream, size_t reserve = 0);

class AssetProvider {
 public:
  AssetProvider(std::vector<StoredAsset> assets, std::vector<std::string> global_hashes);

  // Exact, case-sensitive key match.
  std::optional<std::string> get(std::string_view key) const;
  const std::vector<StoredAsset>& assets() const { return assets_; }
  // The global hashes plus those of the page (none are listed per page).
  std::vector<std::string> page_hashes(std::string_view path) const;

 private:
  std::vector<StoredAsset> assets_;
  std::vector<std::string> global_hashes_;
};

// The assets built into this program (generated from the pages' build).
const AssetProvider& embedded_assets();

// Content type served for a key, by its extension.
std::string_view mime_type_for(std::string_view key);

}  // namespace brolt::manifest
