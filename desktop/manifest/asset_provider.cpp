/*
 * Finds an embedded asset by key and unpacks its Brotli stream on each request, without keeping
 * the result. AssetProvider::get does the lookup and brotli_decode the unpacking; mime_type_for
 * works from the key alone.
 */
#include "desktop/manifest/asset_provider.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <memory>

namespace brolt::manifest {

std::optional<std::string> brotli_decode(std::span<const uint8_t> stream, size_t reserve) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
  if (!state) return std::nullopt;
  std::string out;
  out.reserve(reserve);
  std::array<uint8_t, 4096> buffer;
  size_t offset = 0;
  // Each turn feeds up to 4096 input bytes, and the inner loop empties the output buffer until the
  // decoder wants input or ends. A 5000-byte stream goes in as 4096, then 904.
  for (;;) {
    size_t chunk = std::min<size_t>(4096, stream.size() - offset);
    const uint8_t* next_in = stream.data() + offset;
    size_t avail_in = chunk;
    BrotliDecoderResult result;
    do {
      uint8_t* next_out = buffer.data();
      size_t avail_out = buffer.size();
      result = BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
      out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - avail_out);
    } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    // Advance only by what the decoder consumed.
    offset += chunk - avail_in;
    if (result == BROTLI_DECODER_RESULT_SUCCESS) return out;
    if (result == BROTLI_DECODER_RESULT_ERROR) return std::nullopt;
    if (offset >= stream.size()) return std::nullopt;  // needs more input than there is
  }
}

// Only the list is owned: keys and streams are views, so their bytes must outlive the provider.
AssetProvider::AssetProvider(std::vector<StoredAsset> assets, std::vector<std::string> global_hashes)
    : assets_(std::move(assets)), global_hashes_(std::move(global_hashes)) {}

// An unknown key and a stream that fails to decode both give nothing, so callers can't tell them
// apart.
std::optional<std::string> AssetProvider::get(std::string_view key) const {
  auto it = std::find_if(assets_.begin(), assets_.end(), [&](const StoredAsset& a) { return a.key == key; });
  if (it == assets_.end()) return std::nullopt;
  return brotli_decode(it->stream, it->raw_size);
}

std::vector<std::string> AssetProvider::page_hashes(std::string_view) const { return global_hashes_; }

std::string_view mime_type_for(std::string_view key) {
  struct Kind {
    std::string_view ext, mime;
  };
  static constexpr Kind kinds[] = {
      {".html", "text/html"},    {".js", "text/javascript"},    {".mjs", "text/javascript"},
      {".css", "text/css"},      {".json", "application/json"}, {".png", "image/png"},
      {".svg", "image/svg+xml"}, {".ico", "image/x-icon"},      {".jpg", "image/jpeg"},
      {".woff2", "font/woff2"},  {".woff", "font/woff"},        {".wasm", "application/wasm"},
      {".txt", "text/plain"},    {".map", "application/json"},
  };
  // The dot is part of each ending, so "/a.mjs" can't match ".js". Matching is case-sensitive:
  // "/A.PNG" gets the fallback type.
  for (const auto& k : kinds) {
    if (key.ends_with(k.ext)) return k.mime;
  }
  return "application/octet-stream";
}

}  // namespace brolt::manifest
