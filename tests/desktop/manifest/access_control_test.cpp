/*
 * Pins down the permission system in two stages: the catalogue of groups, commands and
 * permissions, and the access control object that resolves it into grants per command. The
 * catalogue test checks naming rules and totals, and the resolved map is then compared in full
 * with a list written out by hand. The remaining tests ask the resolved object for decisions, by
 * command, window and URL, and try the two pattern matchers it relies on. A change to the
 * catalogue or the grants will normally need the totals and the list updated together.
 */
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "desktop/manifest/access_control.h"
#include "desktop/manifest/permission_catalogue.h"

namespace brolt::manifest {
namespace {

HostScopeSettings hosts() { return {"backend.example", "backend2.example", "geo.example", "ip.example"}; }

// Splits on any run of whitespace, so the lists below can be broken over several string literals
// as long as each piece ends in a space.
std::vector<std::string> words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

TEST(PermissionCatalogue, GroupsFollowTheNamingRuleWithoutCrossingGroups) {
  const auto& catalogue = permission_catalogue();
  ASSERT_EQ(catalogue.size(), 15u);
  size_t commands = 0, permissions = 0, members = 0;
  for (const auto& [key, group] : catalogue) {
    commands += group.commands.size();
    permissions += group.permissions.size();
    members += group.default_set.members.size();
    // The opener group has one permission without a command, allow-default-urls, which carries
    // only a URL scope.
    const size_t extra = key == "opener" ? 1 : 0;
    // Each command yields an allow and a deny permission. Over the whole catalogue that is 2 * 195
    // + 1 = 391, the total expected below.
    EXPECT_EQ(group.permissions.size(), 2 * group.commands.size() + extra) << key;
    EXPECT_TRUE(std::is_sorted(group.commands.begin(), group.commands.end())) << key;
    // A set drops repeated names, so equal sizes mean that no command is listed twice.
    EXPECT_EQ(std::set<std::string>(group.commands.begin(), group.commands.end()).size(), group.commands.size());
    // Every default member names an allow permission of its own group (or, in
    // core, another group's set).
    for (const auto& m : group.default_set.members) {
      if (key == "core") {
        // Must come before the substr below: a member shorter than eight characters would make the
        // subtraction wrap around.
        ASSERT_TRUE(m.ends_with(":default")) << m;
        // Eight is the length of ":default". A member such as core:menu:default is reduced to
        // core:menu, which must be a key of the catalogue.
        EXPECT_TRUE(catalogue.contains(m.substr(0, m.size() - 8))) << m;
      } else {
        EXPECT_TRUE(m.starts_with("allow-")) << key << " " << m;
        EXPECT_TRUE(group.permissions.contains(m)) << key << " " << m;
      }
    }
  }
  EXPECT_EQ(commands, 195u);
  EXPECT_EQ(permissions, 391u);
  EXPECT_EQ(members, 130u);
  // Permission names use hyphens where command names use underscores, so allow-set-as-app-menu
  // must map to set_as_app_menu.
  EXPECT_EQ(catalogue.at("core:menu").permissions.at("allow-set-as-app-menu").commands_allow,
            std::vector<std::string>{"set_as_app_menu"});
  EXPECT_EQ(catalogue.at("http").permissions.at("deny-fetch-cancel-body").commands_deny,
            std::vector<std::string>{"fetch_cancel_body"});
  EXPECT_FALSE(catalogue.at("core:window").permissions.contains("allow-get-current"));
  // This permission names no command; its URL patterns are all it contributes.
  const auto& urls = catalogue.at("opener").permissions.at("allow-default-urls");
  EXPECT_TRUE(urls.commands_allow.empty());
  EXPECT_EQ(*urls.scope_allow_urls, (std::vector<std::string>{"mailto:*", "tel:*", "http://*", "https://*"}));
}

// The resolved grants, as published: key -> number of entries.
TEST(AccessControl, ResolvedMapMatchesThePublishedList) {
  // Each word is a command, with the number of its grant entries after a colon when that is not 1.
  // Under "event", "emit:3" stands for the key plugin:event|emit with three entries.
  const std::pair<const char*, const char*> published[] = {
      {"app",
       "bundle_type framework_version identifier name register_listener remove_listener "
       "supports_multiple_windows version"},
      {"deep-link", "get_current"},
      {"event", "emit:3 emit_to:2 listen:3 unlisten:2"},
      {"http", "fetch:2 fetch_cancel fetch_cancel_body fetch_read_body fetch_send"},
      {"image", "from_bytes from_path new rgba size"},
      {"menu",
       "append create_default get insert is_checked is_enabled items new popup prepend remove remove_at "
       "set_accelerator set_as_app_menu set_as_help_menu_for_nsapp set_as_window_menu "
       "set_as_windows_menu_for_nsapp set_checked set_enabled set_icon set_text text"},
      {"notification",
       "batch cancel check_permissions create_channel delete_channel get_active get_pending "
       "is_permission_granted list_channels notify permission_state register_action_types "
       "register_listener remove_active request_permission show"},
      {"opener", "open_url reveal_item_in_dir"},
      {"path", "basename dirname extname is_absolute join normalize resolve resolve_directory"},
      {"resources", "close"},
      {"tray",
       "get_by_id new remove_by_id set_icon set_icon_as_template set_icon_with_as_template set_menu "
       "set_show_menu_on_left_click set_temp_dir_path set_title set_tooltip set_visible"},
      {"updater", "check download download_and_install install"},
      {"webview",
       "get_all_webviews:2 internal_toggle_devtools:2 set_webview_focus webview_close webview_hide "
       "webview_position:2 webview_show webview_size:2"},
      {"window",
       "activity_name:2 available_monitors:2 center close current_monitor:2 cursor_position:2 destroy "
       "get_all_windows:2 hide inner_position:2 inner_size:2 internal_toggle_maximize:2 "
       "is_always_on_top:2 is_closable:2 is_decorated:2 is_enabled:2 is_focused:2 is_fullscreen:2 "
       "is_maximizable:2 is_maximized:2 is_minimizable:2 is_minimized:2 is_resizable:2 is_visible:2 "
       "minimize monitor_from_point:2 outer_position:2 outer_size:2 primary_monitor:2 scale_factor:2 "
       "scene_identifier:2 set_focus show start_dragging theme:2 title:2 unminimize"},
  };
  std::map<std::string, size_t> expected;
  size_t entries = 0;
  for (const auto& [group, list] : published) {
    for (const auto& w : words(list)) {
      auto colon = w.find(':');
      // Without a colon the count is 1. The substr on the next line then receives npos as its
      // length and takes the whole word.
      size_t n = colon == std::string::npos ? 1 : std::stoul(w.substr(colon + 1));
      expected["plugin:" + std::string(group) + "|" + w.substr(0, colon)] = n;
      entries += n;
    }
  }
  // These two totals test the table itself before it is used. A word listed twice would collapse
  // into one key but still add to the entries, so a slip here shows up as such and not as a wrong
  // grant.
  ASSERT_EQ(expected.size(), 133u);
  ASSERT_EQ(entries, 172u);

  AccessControl acl(hosts());
  std::map<std::string, size_t> resolved;
  for (const auto& [key, list] : acl.allowed()) resolved[key] = list.size();
  // Comparing whole maps catches a grant that should not exist as well as one that is missing.
  EXPECT_EQ(resolved, expected);
  const auto& fetch = acl.allowed().at("plugin:http|fetch");
  // The first fetch entry is a plain grant without a scope; the second refers to scope 1, the one
  // the URL test below looks up in command_scopes().
  EXPECT_FALSE(fetch[0].scope_id.has_value());
  EXPECT_EQ(fetch[1].scope_id, 1u);
  EXPECT_EQ(acl.allowed().at("plugin:window|hide")[0].window_patterns, (std::vector<std::string>{"dashboard", "main"}));
  // The URLs of allow-default-urls belong to no command, so they end up in the scope shared by the
  // whole opener group.
  EXPECT_EQ(acl.global_scopes().at("opener").allow,
            (std::vector<std::string>{"mailto:*", "tel:*", "http://*", "https://*"}));
}

TEST(AccessControl, CheckRefusesWhatNoGrantCovers) {
  AccessControl acl(hosts());
  // Covers each ground for refusal: a command without a grant, a window no grant names, a label
  // differing only in case, and a page that is not local. The deep-link get_current command
  // appears among the grants, so its refusal here comes from the local flag alone.
  struct Case {
    std::string key, window;
    bool local;
    bool allowed;
  } cases[] = {
      {"plugin:window|start_dragging", "main", true, true},   {"plugin:event|listen", "dashboard", true, true},
      {"plugin:window|set_title", "main", true, false},       {"plugin:event|listen", "other", true, false},
      {"plugin:event|listen", "Main", true, false},           {"plugin:opener|open_path", "main", true, false},
      {"plugin:opener|open_path", "dashboard", true, false},  {"plugin:deep-link|register", "main", true, false},
      {"plugin:deep-link|get_current", "main", false, false},  // a remote page
      {"plugin:nothing|here", "main", true, false},
  };
  for (const auto& c : cases) {
    auto r = acl.check(c.key, CallerIdentity{c.window, c.window, c.local});
    EXPECT_EQ(r.has_value(), c.allowed) << c.key << " from " << c.window;
    // The braces keep the macro, which expands to an if/else of its own, from pairing with this
    // if.
    if (!r) { EXPECT_EQ(r.error(), "Command " + c.key + " not allowed by ACL"); }
  }
  EXPECT_FALSE(AccessControl::is_plugin_command("get_app_version"));
  EXPECT_TRUE(AccessControl::is_plugin_command("plugin:window|hide"));
}

TEST(AccessControl, UrlScopesMatchParsedParts) {
  AccessControl acl(hosts());
  const auto& opener = acl.global_scopes().at("opener");
  const auto& http = acl.command_scopes().at(1);
  struct Case {
    // A reference, not a copy: the scopes belong to acl, which therefore has to outlive the table.
    const UrlScope& scope;
    std::string url;
    bool admitted;
  } cases[] = {
      {opener, "mailto:someone@example.com", true},
      {opener, "tel:+201000000000", true},
      {opener, "https://brolt.example/my-brolt", true},
      {opener, "HTTP://example.com", true},
      {opener, "file:///etc/passwd", false},
      {opener, "javascript:alert(1)", false},
      {opener, "ms-settings:network", false},
      {opener, "https:no-authority", false},
      {http, "http://192.168.1.1/admin", true},
      {http, "https://x.backend.example/rest/v1", true},
  };
  for (const auto& c : cases) EXPECT_EQ(c.scope.admits(c.url), c.admitted) << c.url;

  // Patterns are compared part by part, not as plain text. The leading "*." needs at least one
  // label, so a.b.backend.example matches and backend.example does not. Text in the query or
  // before an @ is not the host: both such URLs have evil.com as host and fail. Port 443 is the
  // default for https, so writing it out changes nothing.
  struct PatternCase {
    std::string pattern, url;
    bool match;
  } patterns[] = {
      {"https://*.backend.example/*", "https://a.backend.example/x", true},
      {"https://*.backend.example/*", "https://a.b.backend.example/", true},
      {"https://*.backend.example/*", "https://backend.example/x", false},
      {"https://*.backend.example/*", "https://evil.com/?a.backend.example/", false},
      {"https://*.backend.example/*", "https://a.backend.example@evil.com/", false},
      {"https://*.backend.example/*", "https://evilbackend.example/", false},
      {"https://*.backend.example/*", "http://a.backend.example/", false},
      {"https://geo.example/*", "https://geo.example:443/search?q=x", true},
      {"https://geo.example/*", "https://geo.example.evil.com/", false},
  };
  for (const auto& p : patterns) EXPECT_EQ(url_pattern_matches(p.pattern, p.url), p.match) << p.pattern << " " << p.url;
}

// A pattern has to cover the whole label. The star accepts any run of characters, even an empty
// one, while the question mark takes exactly one, which is why "m?in" rejects "mn".
TEST(AccessControl, LabelPatterns) {
  EXPECT_TRUE(label_pattern_matches("main", "main"));
  EXPECT_FALSE(label_pattern_matches("main", "mainx"));
  EXPECT_TRUE(label_pattern_matches("dash*", "dashboard"));
  EXPECT_TRUE(label_pattern_matches("*", ""));
  EXPECT_TRUE(label_pattern_matches("m?in", "main"));
  EXPECT_FALSE(label_pattern_matches("m?in", "mn"));
}

}  // namespace
}  // namespace brolt::manifest
