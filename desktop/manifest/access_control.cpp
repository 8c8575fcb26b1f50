/*
 * Decides which page commands a caller may run and which URLs a scope admits. The constructor
 * expands permission sets from the catalogue into entries keyed by full command name, and check()
 * later matches a caller's origin and labels against them. Entries may carry a scope id, which
 * leads to a URL list in command_scopes_, while URL patterns that come with a permission collect
 * per group in global_scopes_. Labels and URL paths go through the same glob matcher.
 */
#include "desktop/manifest/access_control.h"
#include "common/text.h"
#include "common/url.h"

#include <algorithm>
#include <cctype>

namespace brolt::manifest {

// Case-sensitive, and '*' also crosses '/'. "a*c" on "abcc": '*' first takes nothing, 'c' fails on
// 'b', so '*' takes "b"; 'c' then matches but one character is left, so '*' takes "bc" and the
// last 'c' ends both.
bool label_pattern_matches(std::string_view pattern, std::string_view label) {
  // Iterative glob with backtracking to the last '*'.
  size_t p = 0, l = 0, star = std::string_view::npos, mark = 0;
  while (l < label.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == label[l])) {
      ++p;
      ++l;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = l;
    } else if (star != std::string_view::npos) {
      // Retry just after the last '*', letting it take one more character. Since mark only grows,
      // the loop ends.
      p = star + 1;
      l = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // With the label used up, only trailing '*' may remain; an empty pattern therefore matches only
  // an empty label.
  return p == pattern.size();
}

namespace {

bool host_matches(std::string_view pattern, std::string_view host) {
  if (pattern == "*") return true;
  if (pattern.starts_with("*.")) {
    std::string_view domain = pattern.substr(1);  // ".example.com"
    // The dot stays in the suffix and something must stand before it: "*.example.com" takes
    // "a.example.com" and "a.b.example.com", but neither "example.com" nor "badexample.com".
    return host.size() > domain.size() && host.ends_with(domain);
  }
  return host == pattern;
}

}  // namespace

bool url_pattern_matches(std::string_view pattern, std::string_view url) {
  auto colon = pattern.find(':');
  if (colon == std::string_view::npos) return false;
  auto target = parse_url(url);
  // Only the pattern's side is lowered, here and for the host below, so parse_url must deliver
  // both in lower case for a match.
  if (!target || target->scheme != ascii_lower(pattern.substr(0, colon))) return false;
  std::string_view rest = pattern.substr(colon + 1);
  // Patterns without "//", such as "mailto:*", have no host part: '*' takes anything of that
  // scheme, other text must equal the path exactly.
  if (!rest.starts_with("//")) return rest == "*" || target->path == rest;
  const std::string host = target->host.value_or("");
  if (host.empty()) return false;
  rest.remove_prefix(2);
  if (rest == "*") return true;
  auto slash = rest.find('/');
  std::string_view host_pattern = rest.substr(0, slash);
  // A host pattern without a path covers every path that starts with '/'.
  std::string_view path_pattern = slash == std::string_view::npos ? std::string_view{"/*"} : rest.substr(slash);
  return host_matches(ascii_lower(host_pattern), host) && label_pattern_matches(path_pattern, target->path);
}

// A deny match outweighs any allow match, and an empty allow list admits nothing.
bool UrlScope::admits(std::string_view url) const {
  auto hit = [&](const std::string& p) { return url_pattern_matches(p, url); };
  return std::any_of(allow.begin(), allow.end(), hit) && std::none_of(deny.begin(), deny.end(), hit);
}

void AccessControl::grant(const std::string& group_key, const std::string& identifier,
                          std::optional<uint64_t> scope_id) {
  const auto& group = permission_catalogue().at(group_key);
  const auto& permission = group.permissions.at(identifier);
  for (const auto& command : permission.commands_allow) {
    // Entries are appended, so a command allowed by two permissions has two. The pattern list left
    // empty matches no label, which is enough because check() needs a match in just one of the
    // two.
    allowed_[invoke_prefix(group_key) + command].push_back(CommandEntry{true, {"dashboard", "main"}, {}, scope_id});
  }
  if (permission.scope_allow_urls) {
    auto& scope = global_scopes_[group_key];
    scope.allow.insert(scope.allow.end(), permission.scope_allow_urls->begin(), permission.scope_allow_urls->end());
  }
}

// A member ending in ":default" names another group's set: "core:window:default" loses its last 8
// characters and expands "core:window". Other members are permissions of this group. Sets must not
// refer to each other in a circle, or the recursion would not end.
void AccessControl::grant_set(const std::string& group_key) {
  for (const auto& member : permission_catalogue().at(group_key).default_set.members) {
    if (member.ends_with(":default")) {
      grant_set(member.substr(0, member.size() - 8));
    } else {
      grant(group_key, member);
    }
  }
}

HostScopeSettings host_scope_settings(const DeploymentHosts& h) {
  // Filled by position, so the order here must follow the fields of HostScopeSettings.
  return {h.backend_primary_domain, h.backend_second_domain, h.geocoder_host, h.ip_echo_host};
}

AccessControl::AccessControl(const HostScopeSettings& hosts) {
  grant_set("core");
  for (const char* g : {"core:event", "core:webview", "core:window"}) grant_set(g);
  grant("core:event", "allow-emit");
  grant("core:event", "allow-listen");
  for (const char* p : {"allow-center", "allow-close", "allow-destroy", "allow-hide", "allow-minimize",
                        "allow-set-focus", "allow-show", "allow-start-dragging", "allow-unminimize"}) {
    grant("core:window", p);
  }
  for (const char* p : {"allow-set-webview-focus", "allow-webview-close", "allow-webview-hide", "allow-webview-show"}) {
    grant("core:webview", p);
  }
  // The opener's set is granted once, so its global scope holds each URL pattern once.
  for (const char* g : {"deep-link", "http", "notification", "opener", "updater"}) grant_set(g);
  // The 1 is the key of the scope stored in command_scopes_ below; change both together.
  grant("http", "allow-fetch", 1);

  command_scopes_[1] = UrlScope{
      {"https://*." + hosts.backend_primary_domain + "/*", "https://*." + hosts.backend_second_domain + "/*",
       "https://" + hosts.geocoder_host + "/*", "https://" + hosts.ip_echo_host + "/*", "https://*", "http://*"},
      {}};
}

Result<std::vector<CommandEntry>> AccessControl::check(const std::string& key, const CallerIdentity& caller) const {
  auto applies = [&](const CommandEntry& e) {
    // Origins must be equal, so an entry for local pages does not serve a remote caller, nor the
    // reverse.
    if (e.origin_local != caller.origin_local) return false;
    auto any = [](const std::vector<std::string>& patterns, const std::string& label) {
      return std::any_of(patterns.begin(), patterns.end(),
                         [&](const std::string& p) { return label_pattern_matches(p, label); });
    };
    return any(e.webview_patterns, caller.webview_label) || any(e.window_patterns, caller.window_label);
  };
  const std::string refusal = "Command " + key + " not allowed by ACL";
  // Denials come first and win over allowed entries, but only a denial that applies to this caller
  // refuses the call.
  if (auto it = denied_.find(key); it != denied_.end()) {
    if (std::any_of(it->second.begin(), it->second.end(), applies)) return fail(refusal);
  }
  auto it = allowed_.find(key);
  if (it == allowed_.end()) return fail(refusal);
  std::vector<CommandEntry> hits;
  // All matching entries are returned, not just the first, so their scope ids reach the caller. An
  // unknown command and one granted to other windows give the same refusal text.
  std::copy_if(it->second.begin(), it->second.end(), std::back_inserter(hits), applies);
  if (hits.empty()) return fail(refusal);
  return hits;
}

}  // namespace brolt::manifest
