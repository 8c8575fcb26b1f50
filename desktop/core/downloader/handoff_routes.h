// What the hand-off server answers: its settings, the table of its routes
// with the origins each accepts, and the dispatch of one request.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/paths.h"
#include "desktop/core/downloader/downloader_state.h"
#include "desktop/core/downloader/handoff_http.h"

namespace brolt {

struct HandoffConfig {
  std::string extension_id;               // 32 letters a-p
  std::vector<std::string> page_origins;  // where the desktop's own pages are served from
  std::vector<std::string> dev_origins{"http://127.0.0.1:5173", "http://localhost:5173"};
  std::string backend_base_url;
  std::string backend_anon_key;
  std::function<std::optional<std::string>()> trust_token;
  uint16_t first_port = 52140;
  uint16_t last_port = 52160;
  std::vector<uint16_t> skip_ports{52142};  // the shield add-on's own port
  fs::path port_file;
  HandoffReadLimits read;
  std::chrono::milliseconds write_timeout{5000};
  std::chrono::milliseconds forward_timeout{5000};
  int max_connections = 32;  // at once, for this account; other accounts are refused
};

// Settings from the environment ($BROLT_HANDOFF_EXTENSION_ID, the backend
// settings) with the product's defaults.
HandoffConfig default_handoff_config();

std::string extension_origin(const HandoffConfig& config);

// One answer of the hand-off server, and what to do once it is written.
struct HandoffReply {
  std::string bytes;  // empty: no answer at all
  std::function<void()> after;
};

// Decides the answer to one raw request (the bytes read from a connection
// of this account to the listener on `bound_port`).
HandoffReply handle_handoff_request(const std::shared_ptr<DownloaderState>& state, const HandoffConfig& config,
                                    std::string_view raw, uint16_t bound_port);

}  // namespace brolt
