/*
 * Sends HTTPS requests to a fixed set of services in parallel and turns the outcomes into probe
 * results. Settings supply the hosts, which are paired with service names by position, and one
 * thread runs each request. A header callback follows the answers line by line and deliberately
 * aborts the transfer once the final answer's headers are complete. Success is therefore judged by
 * what the callback recorded, and libcurl's result code matters only when no final answer came.
 */
#include "desktop/core/network/shield_probe.h"

#include <curl/curl.h>

#include <array>
#include <memory>
#include <optional>
#include <thread>

#include "common/clock.h"
#include "common/curl_handle.h"
#include "common/text.h"
#include "desktop/core/network/shield_settings.h"

namespace brolt {
namespace {

constexpr std::array<const char*, 4> kServiceNames{"Roblox Web Portal", "Roblox Image/Thumbnail CDN",
                                                   "Roblox Client CDN", "Discord Gateway"};

// Follows the header lines of each answer; stops the transfer at the end of
// the first answer that will not be followed, which is the one reported.
struct HeaderWatch {
  MonoTime started;
  long status = 0;
  bool location = false;
  bool answered = false;
  std::chrono::nanoseconds latency{0};
};

// Other 3xx statuses, such as 300 or 304, are reported as the final answer even when they carry a
// Location.
bool followed_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* w = static_cast<HeaderWatch*>(user);
  // libcurl does not end the line with a null, so its length comes from the two sizes.
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // In "HTTP/1.1 301 Moved" the space is at 8, so the three characters from 9 give 301; "HTTP/2
    // 200" works the same way. A new status line also clears the Location seen in the previous
    // answer.
    size_t sp = line.find(' ');
    w->status =
        sp == std::string_view::npos ? 0 : std::strtol(std::string(line.substr(sp + 1, 3)).c_str(), nullptr, 10);
    w->location = false;
  } else if (istarts_with_ascii(line, "location:")) {
    w->location = true;
  } else if (line == "\r\n" || line == "\n") {
    bool interim = w->status >= 100 && w->status < 200;
    // After a 1xx answer or a redirect with a Location another status line is due, so the watch
    // goes on. A redirect without a Location leads nowhere and counts as final.
    if (!interim && !(followed_redirect(w->status) && w->location)) {
      w->answered = true;
      w->latency = MonoClock::now() - w->started;
      // Returning fewer bytes than were given makes libcurl stop with an error.
      return 0;  // the body is not wanted
    }
  }
  return size * count;
}

// Accepts and drops the bytes; with no write function set, libcurl would print them to standard
// output.
size_t on_body(char*, size_t size, size_t count, void*) { return size * count; }

// Errors from name lookup, connecting or the TLS setup, before HTTP is spoken. Timeouts are sorted
// out by the caller first.
bool connect_phase(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER: return true;
    default: return false;
  }
}

}  // namespace

std::vector<ShieldProbeTarget> shield_probe_targets(const std::vector<std::string>& hosts) {
  std::vector<ShieldProbeTarget> out;
  // Stops at the shorter list, so a missing host drops its service and extra hosts are ignored.
  for (size_t i = 0; i < kServiceNames.size() && i < hosts.size(); ++i)
    out.push_back({"https://" + hosts[i], kServiceNames[i]});
  return out;
}

ProbeResult probe_shield_target(const ShieldProbeTarget& target, const ShieldProbeOptions& options) {
  ProbeResult result{target.url, target.service_name, false, std::nullopt, std::nullopt, std::nullopt};
  CurlEasy curl = new_curl_easy();
  if (!curl) {
    result.error = "failed to create an HTTP client";
    return result;
  }
  CURL* h = curl.get();
  char errbuf[CURL_ERROR_SIZE] = {};
  HeaderWatch watch;
  set_curl_handle_options(h, {.timeout = options.timeout,
                              .web_protocols_only = true,
                              .follow_redirects = true,
                              .max_redirects = options.max_redirects,
                              .ca_file = options.ca_file.c_str(),
                              .error_buffer = errbuf});
  curl_easy_setopt(h, CURLOPT_URL, target.url.c_str());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &watch);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);

  // Taken after the setup, so the latency covers lookup, connection, TLS and redirects but not the
  // preparation of the handle.
  watch.started = MonoClock::now();
  CURLcode rc = curl_easy_perform(h);
  // Must come before rc is looked at, because the callback's abort makes rc an error on success
  // too. A 403 or 500 still counts as reachable: the service answered.
  if (watch.answered) {
    result.reachable = true;
    result.latency_ms =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(watch.latency).count());
    result.status_code = static_cast<std::uint16_t>(watch.status);
    return result;
  }
  // A request that runs out of redirects was never marked as answered and ends in the last branch
  // with libcurl's own text.
  if (rc == CURLE_OPERATION_TIMEDOUT)
    result.error = kVerdictHandshakeDropped;
  else if (connect_phase(rc))
    result.error = kVerdictReset;
  else
    result.error = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  return result;
}

std::vector<ProbeResult> probe_shield_targets(const std::vector<ShieldProbeTarget>& targets,
                                              const ShieldProbeOptions& options) {
  // Sized once and never grown, so each thread can write its own slot without a lock.
  std::vector<std::optional<ProbeResult>> slots(targets.size());
  std::vector<std::thread> threads;
  threads.reserve(targets.size());
  // All start before any is joined, so the probes overlap.
  for (size_t i = 0; i < targets.size(); ++i) {
    try {
      threads.emplace_back([&, i] {
        // An exception that leaves a thread function would end the whole program; here it just
        // leaves the slot empty.
        try {
          slots[i] = probe_shield_target(targets[i], options);
        } catch (...) {}
      });
    } catch (const std::system_error&) {}
  }
  // The threads hold references to the slots, targets and options, so they must finish before the
  // slots are read or this function returns.
  for (auto& t : threads) t.join();
  std::vector<ProbeResult> out;
  for (auto& s : slots)
    if (s) out.push_back(std::move(*s));
  return out;
}

std::vector<ProbeResult> probe_configured_shield_targets() {
  return probe_shield_targets(shield_probe_targets(shield_probe_hosts()), {.ca_file = shield_probe_ca_file()});
}

}  // namespace brolt
