/*
 * Finds a newer release, downloads its installer, checks the signature and leaves both in a folder
 * for the service to pick up. Settings go through Updater::build, then check() turns the first
 * usable manifest into an offer, and download() hands back bytes only after verification. Asking
 * for update information stops after the check, while staging goes on to write the files and end
 * the process. Results carry two levels: a failed Result is an error, and an empty optional inside
 * a good one means nothing newer is offered.
 */
#include "desktop/core/service_control/self_update.h"

#include <cstdio>
#include <cstdlib>
#include <regex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/files.h"
#include "common/http_client.h"
#include "common/json_util.h"
#include "common/minisign.h"
#include "common/release_settings.h"
#include "common/safe_folder.h"

namespace brolt {
namespace {

// An empty `pre` means a full release, which compare_pre ranks above its pre-releases.
struct SemVer {
  uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;
};

// Accepts a leading "v" and matches build metadata after "+" without keeping it, so
// "v1.2.3-rc.1+b7" gives 1, 2, 3 and the parts "rc" and "1".
std::optional<SemVer> parse_semver(std::string_view text) {
  static const std::regex re(
      R"(^v?(0|[1-9]\d*)\.(0|[1-9]\d*)\.(0|[1-9]\d*)(?:-([0-9A-Za-z.-]+))?(?:\+[0-9A-Za-z.-]+)?$)");
  std::string s(text);
  std::smatch m;
  if (!std::regex_match(s, m, re)) return std::nullopt;
  SemVer v;
  // The pattern sets no limit on digits, so std::stoull can throw on a number beyond 64 bits; such
  // a version counts as invalid.
  try {
    v.major = std::stoull(m[1]);
    v.minor = std::stoull(m[2]);
    v.patch = std::stoull(m[3]);
  } catch (...) { return std::nullopt; }
  if (m[4].matched) {
    std::string pre = m[4];
    size_t start = 0;
    for (;;) {
      size_t dot = pre.find('.', start);
      std::string part = pre.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
      // The pattern lets dots stand side by side, so "1.0.0-a..b" is refused here, as is a dot at
      // either end of the pre-release.
      if (part.empty()) return std::nullopt;
      v.pre.push_back(part);
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
  }
  return v;
}

bool numeric(const std::string& s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos; }

// Orders pre-release parts from left to right, and the first difference decides. A numeric part
// ranks below a textual one, and when one list is the start of the other the shorter is lower:
// alpha, alpha.1, alpha.beta, then the full release with no parts.
int compare_pre(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.empty() || b.empty()) return a.empty() == b.empty() ? 0 : (a.empty() ? 1 : -1);
  for (size_t i = 0; i < a.size() && i < b.size(); i++) {
    bool na = numeric(a[i]), nb = numeric(b[i]);
    if (na && nb) {
      // Numbers are compared as text so that none can overflow. The one with more digits is
      // larger, which puts rc.9 before rc.10 where plain text order would not.
      if (a[i].size() != b[i].size()) return a[i].size() < b[i].size() ? -1 : 1;
      if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    } else if (na != nb) {
      return na ? -1 : 1;
    } else if (a[i] != b[i]) {
      return a[i] < b[i] ? -1 : 1;
    }
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// A missing key, a value of another type and an empty string all give "", so callers need a single
// empty() test.
std::string optional_text(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// The platform key and both time-outs keep the defaults from UpdaterSettings.
UpdaterSettings updater_settings() {
  UpdaterSettings s;
  s.endpoints = {release_manifest_url()};
  s.pubkey = release_public_key();
  s.ca_file = release_ca_file();
  s.current_version = BROLT_VERSION;
  return s;
}

std::optional<int> compare_versions(std::string_view a, std::string_view b) {
  auto va = parse_semver(a), vb = parse_semver(b);
  if (!va || !vb) return std::nullopt;
  // The first unequal number decides: 1.2.10 against 1.3.0 stops at the minor numbers, 2 < 3, and
  // gives -1. Versions that differ only in build metadata compare as equal.
  for (auto [x, y] :
       {std::pair{va->major, vb->major}, std::pair{va->minor, vb->minor}, std::pair{va->patch, vb->patch}})
    if (x != y) return x < y ? -1 : 1;
  return compare_pre(va->pre, vb->pre);
}

std::optional<std::string> format_pub_date(std::string_view text) {
  static const std::regex re(
      R"(^(\d{4})-(\d{2})-(\d{2})[Tt ](\d{2}):(\d{2}):(\d{2})(?:\.(\d{1,9}))?(?:([Zz])|([+-])(\d{2}):(\d{2}))$)");
  // The match results point into this string, so it must outlive every use of `m`.
  std::string s(text);
  std::smatch m;
  if (!std::regex_match(s, m, re)) return std::nullopt;
  int month = std::stoi(m[2]), day = std::stoi(m[3]), hour = std::stoi(m[4]), minute = std::stoi(m[5]),
      second = std::stoi(m[6]);
  // Second 60 is let through because RFC 3339 allows leap seconds.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  // Trailing zeros go but one digit stays: "250" becomes "25", "000" becomes "0", and a missing
  // fraction is written as "0".
  std::string frac = m[7].matched ? std::string(m[7]) : "0";
  while (frac.size() > 1 && frac.back() == '0') frac.pop_back();
  std::string sign = "+", oh = "00", om = "00";
  if (!m[8].matched) {
    sign = m[9];
    oh = m[10];
    om = m[11];
    if (std::stoi(oh) > 23 || std::stoi(om) > 59) return std::nullopt;
    // A zero offset has one written form, so "-00:00" comes out as "+00:00", the same as "Z".
    if (oh == "00" && om == "00") sign = "+";
  }
  // The hour is passed as a number and so loses its leading zero, 09 becoming 9, while the other
  // parts keep their two digits.
  return fmt::format("{}-{}-{} {}:{}:{}.{} {}{}:{}:00", std::string(m[1]), std::string(m[2]), std::string(m[3]), hour,
                     std::string(m[5]), std::string(m[6]), frac, sign, oh, om);
}

Result<Updater> Updater::build(UpdaterSettings settings) {
  if (settings.endpoints.empty()) return fail("Updater does not have any endpoints set.");
  // One endpoint without the prefix rejects the whole configuration. The test is case-sensitive,
  // and as the constructor is private, check() works only with endpoints that passed it.
  for (const auto& e : settings.endpoints)
    if (!e.starts_with("https://"))
      return fail("The configured updater endpoint must use a secure protocol like `https`.");
  return Updater(std::move(settings));
}

// Tries the endpoints in order and stops at the first valid manifest. Failed requests, error
// statuses and unreadable bodies move on to the next one, and their individual reasons are not
// kept. Once a manifest is accepted, a fault in its offer is returned without trying further
// endpoints.
Result<std::optional<UpdateOffer>> Updater::check() const {
  std::optional<nlohmann::json> manifest;
  for (const auto& endpoint : settings_.endpoints) {
    HttpRequest req;
    req.url = endpoint;
    req.timeout = settings_.check_timeout;
    req.connect_timeout = std::chrono::seconds(10);
    req.follow_redirects = true;
    req.headers = {{"Accept", "application/json"}};
    req.ca_file = settings_.ca_file;
    auto res = http_send(req);
    if (!res) continue;
    // This is a definite answer of no update, so the remaining endpoints are not asked.
    if (res->status == 204) return std::optional<UpdateOffer>();  // update endpoint returned 204 No Content
    if (!res->ok()) continue;  // update endpoint did not respond with a successful status code
    manifest = release_manifest(res->body);
    if (manifest) break;
  }
  if (!manifest) return fail("Could not fetch a valid release JSON from the remote");
  return offer_from_manifest(*manifest, settings_.current_version, settings_.platform_key);
}

std::optional<nlohmann::json> release_manifest(std::string_view body) {
  auto doc = parse_json(body);
  if (!doc || !doc->is_object()) return std::nullopt;
  if (auto v = doc->find("version"); v == doc->end() || !v->is_string()) return std::nullopt;
  return doc;
}

Result<std::optional<UpdateOffer>> offer_from_manifest(const nlohmann::json& manifest, std::string_view current_version,
                                                       const std::string& platform_key) {
  auto v = manifest.find("version");
  if (v == manifest.end() || !v->is_string()) return fail("Could not fetch a valid release JSON from the remote");
  const std::string version = v->get<std::string>();
  auto order = compare_versions(version, current_version);
  if (!order) return fail(fmt::format("Invalid version in the release JSON: {}", version));
  // Decided before the platform is looked up, so a manifest that is not newer gives no offer
  // rather than an error, even if it lacks this platform.
  if (*order <= 0) return std::optional<UpdateOffer>();

  UpdateOffer offer;
  offer.version = version.starts_with("v") ? version.substr(1) : version;
  // Notes and date are optional: a wrong type or an unreadable date leaves the field empty and the
  // offer stands. The url and signature below are required.
  if (auto it = manifest.find("notes"); it != manifest.end() && it->is_string()) offer.notes = it->get<std::string>();
  if (auto it = manifest.find("pub_date"); it != manifest.end() && it->is_string())
    offer.pub_date = format_pub_date(it->get<std::string>());
  // Points into `manifest` and is used only while that object is alive.
  const nlohmann::json* platform = nullptr;
  if (auto p = manifest.find("platforms"); p != manifest.end() && p->is_object()) {
    if (auto e = p->find(platform_key); e != p->end() && e->is_object()) platform = &*e;
  }
  if (!platform)
    return fail(fmt::format("the platform `{}` was not found on the response `platforms` object", platform_key));
  offer.url = optional_text(*platform, "url");
  if (offer.url.empty()) return fail("the `url` field was not set on the updater response");
  offer.signature = optional_text(*platform, "signature");
  if (offer.signature.empty()) return fail("the `signature` field was not set on the updater response");
  return std::optional<UpdateOffer>(std::move(offer));
}

Result<std::string> Updater::download(const UpdateOffer& offer) const {
  HttpRequest req;
  req.url = offer.url;
  req.timeout = settings_.download_timeout;
  req.connect_timeout = std::chrono::seconds(10);
  req.follow_redirects = true;
  req.headers = {{"Accept", "application/octet-stream"}};
  req.ca_file = settings_.ca_file;
  // 1024 * 1024 * 1024 is 1,073,741,824 bytes, or 1 GiB. The body is held in memory as one string,
  // so this limit bounds memory as well.
  req.max_body_bytes = 1024ull * 1024 * 1024;
  auto res = http_send(req);
  if (!res) return fail(res.error());
  if (!res->ok()) return fail(fmt::format("Download request failed with status: {}", res->status));
  // The signature covers the complete body, so verification has to come after the download and
  // before the bytes are handed to the caller.
  if (auto st = minisign_verify(settings_.pubkey, res->body, offer.signature); !st) return fail(st.error());
  // A member of `res` is not moved implicitly on return; without std::move the whole installer
  // would be copied.
  return std::move(res->body);
}

JsonText update_info_json(const UpdateInfo& info) {
  JsonWriter w;
  w.begin_object()
      .field("current_version", info.current_version)
      .field("latest_version", info.latest_version)
      .field("has_update", info.has_update)
      .field("release_notes", info.release_notes)
      .field("pub_date", info.pub_date)
      .end_object();
  return w.take();
}

Result<UpdateInfo> check_for_app_updates(const UpdaterSettings& settings) {
  // The latest version starts out equal to the current one, so an answer without an offer still
  // has both fields filled.
  UpdateInfo info{settings.current_version, settings.current_version, false, std::nullopt, std::nullopt};
  auto updater = Updater::build(settings);
  if (!updater) return fail(fmt::format("Failed to initialize updater: {}", updater.error()));
  auto offer = updater->check();
  if (!offer) return fail(fmt::format("Update check failed: {}", offer.error()));
  if (const auto& found = *offer) {
    info.latest_version = found->version;
    info.has_update = true;
    info.release_notes = found->notes;
    info.pub_date = found->pub_date;
  }
  return info;
}

Result<bool> stage_verified_update(const UpdaterSettings& settings, const StagingHooks& hooks) {
  auto print = hooks.print ? hooks.print : [](const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    // Flushing each line makes progress visible at once even when standard output is a pipe.
    std::fflush(stdout);
  };
  auto updater = Updater::build(settings);
  if (!updater) return fail(fmt::format("Failed to get updater: {}", updater.error()));
  auto offer = updater->check();
  if (!offer) {
    print(fmt::format("[UPDATER] Update check failed: {}", offer.error()));
    return fail(fmt::format("Update check failed: {}", offer.error()));
  }
  const auto& found = *offer;
  if (!found) {
    print("[UPDATER] Update check completed: app is up-to-date.");
    return false;
  }
  const auto& release = *found;
  print(fmt::format("[UPDATER] Update available: target_version={}", release.version));
  print("[UPDATER] Downloading update and verifying minisign signature...");
  auto bytes = updater->download(release);
  if (!bytes) {
    print(fmt::format("[UPDATER] Download and signature verification FAILED: {}", bytes.error()));
    return fail(fmt::format("Download and signature verification failed: {}", bytes.error()));
  }
  print(fmt::format("[UPDATER] Download and minisign signature verification SUCCEEDED (payload size: {} bytes).",
                    bytes->size()));
  // Reached only with verified bytes, so a failed check or download leaves the updates folder
  // untouched.
  if (auto made = open_safe_folder(hooks.updates, /*make_missing=*/true); !made)
    return fail(fmt::format("Failed to create updates directory: {}", made.error()));
  // Each file appears whole under its final name; the installer last, since
  // its name is what the service acts on.
  if (auto st = write_file_atomic(hooks.updates / "pending_update.exe.sig", release.signature, 0644); !st)
    return fail(fmt::format("Failed to write pending_update.exe: {}", st.error()));
  if (auto st = write_file_atomic(hooks.updates / "pending_update.exe", *bytes, 0644); !st)
    return fail(fmt::format("Failed to write pending_update.exe: {}", st.error()));
  print(fmt::format(
      "[UPDATER] Successfully staged pending_update.exe ({} bytes) to {}/. Exiting desktop for elevated brolt-service "
      "installer...",
      bytes->size(), hooks.updates.string()));
  // std::exit does not return or destroy this function's locals, so nothing that must happen
  // before the hand-off may be placed after this point.
  if (hooks.exit_process)
    hooks.exit_process();
  else
    std::exit(0);
  return true;
}

}  // namespace brolt
