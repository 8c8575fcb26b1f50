/*
 * Expands a compact table of command names into the full permission catalogue. For each table row,
 * build splits the command and default lists into words, derives an allow and a deny permission
 * from every command, and stores the group under its key. The result is built once, on the first
 * call of permission_catalogue, and is read-only from then on. The identifier helpers are shared
 * by the builder and outside callers, so both spell a permission the same way.
 */
#include "desktop/manifest/permission_catalogue.h"

#include <algorithm>
#include <sstream>

namespace brolt::manifest {

namespace {

// One table row. The long lists are adjacent string literals that the compiler joins, so each
// piece but the last must end in a space; without it the last name of one piece and the first of
// the next would fuse into one word.
struct GroupSource {
  const char* key;
  const char* commands;  // space separated, byte order
  const char* defaults;  // space separated, in set order
};

// The default sets name bare identifiers of their own group; the core set
// names the other groups' sets as "<key>:default".
constexpr GroupSource kGroups[] = {
    {"core", "",
     "core:path:default core:event:default core:window:default core:webview:default core:app:default "
     "core:image:default core:resources:default core:menu:default core:tray:default"},
    {"core:app",
     "app_hide app_show bundle_type default_window_icon fetch_data_store_identifiers framework_version identifier "
     "name register_listener remove_data_store remove_listener set_app_theme set_dock_visibility "
     "supports_multiple_windows version",
     "allow-version allow-name allow-framework-version allow-identifier allow-bundle-type "
     "allow-register-listener allow-remove-listener allow-supports-multiple-windows"},
    {"core:event", "emit emit_to listen unlisten", "allow-listen allow-unlisten allow-emit allow-emit-to"},
    {"core:image", "from_bytes from_path new rgba size",
     "allow-new allow-from-bytes allow-from-path allow-rgba allow-size"},
    {"core:menu",
     "append create_default get insert is_checked is_enabled items new popup prepend remove remove_at "
     "set_accelerator set_as_app_menu set_as_help_menu_for_nsapp set_as_window_menu set_as_windows_menu_for_nsapp "
     "set_checked set_enabled set_icon set_text text",
     "allow-new allow-append allow-prepend allow-insert allow-remove allow-remove-at allow-items allow-get "
     "allow-popup allow-create-default allow-set-as-app-menu allow-set-as-window-menu allow-text allow-set-text "
     "allow-is-enabled allow-set-enabled allow-set-accelerator allow-set-as-windows-menu-for-nsapp "
     "allow-set-as-help-menu-for-nsapp allow-is-checked allow-set-checked allow-set-icon"},
    {"core:path", "basename dirname extname is_absolute join normalize resolve resolve_directory",
     "allow-resolve-directory allow-resolve allow-normalize allow-join allow-dirname allow-extname "
     "allow-basename allow-is-absolute"},
    {"core:resources", "close", "allow-close"},
    {"core:tray",
     "get_by_id new remove_by_id set_icon set_icon_as_template set_icon_with_as_template set_menu "
     "set_show_menu_on_left_click set_temp_dir_path set_title set_tooltip set_visible",
     "allow-new allow-get-by-id allow-remove-by-id allow-set-icon allow-set-menu allow-set-tooltip "
     "allow-set-title allow-set-visible allow-set-temp-dir-path allow-set-icon-as-template "
     "allow-set-icon-with-as-template allow-set-show-menu-on-left-click"},
    {"core:webview",
     "clear_all_browsing_data create_webview create_webview_window get_all_webviews internal_toggle_devtools "
     "print reparent set_webview_auto_resize set_webview_background_color set_webview_focus set_webview_position "
     "set_webview_size set_webview_zoom webview_close webview_hide webview_position webview_show webview_size",
     "allow-get-all-webviews allow-webview-position allow-webview-size allow-internal-toggle-devtools"},
    {"core:window",
     "activity_name available_monitors center close create current_monitor cursor_position destroy "
     "get_all_windows hide inner_position inner_size internal_toggle_maximize is_always_on_top is_closable "
     "is_decorated is_enabled is_focused is_fullscreen is_maximizable is_maximized is_minimizable is_minimized "
     "is_resizable is_visible maximize minimize monitor_from_point outer_position outer_size primary_monitor "
     "request_user_attention scale_factor scene_identifier set_always_on_bottom set_always_on_top "
     "set_background_color set_badge_count set_badge_label set_closable set_content_protected set_cursor_grab "
     "set_cursor_icon set_cursor_position set_cursor_visible set_decorations set_effects set_enabled set_focus "
     "set_focusable set_fullscreen set_icon set_ignore_cursor_events set_max_size set_maximizable set_min_size "
     "set_minimizable set_overlay_icon set_position set_progress_bar set_resizable set_shadow "
     "set_simple_fullscreen set_size set_size_constraints set_skip_taskbar set_theme set_title "
     "set_title_bar_style set_visible_on_all_workspaces show start_dragging start_resize_dragging theme title "
     "toggle_maximize unmaximize unminimize",
     "allow-get-all-windows allow-scale-factor allow-inner-position allow-outer-position allow-inner-size "
     "allow-outer-size allow-is-fullscreen allow-is-minimized allow-is-maximized allow-is-focused "
     "allow-is-decorated allow-is-resizable allow-is-maximizable allow-is-minimizable allow-is-closable "
     "allow-is-visible allow-is-enabled allow-title allow-current-monitor allow-primary-monitor "
     "allow-monitor-from-point allow-available-monitors allow-cursor-position allow-theme allow-is-always-on-top "
     "allow-activity-name allow-scene-identifier allow-internal-toggle-maximize"},
    {"deep-link", "get_current is_registered register unregister", "allow-get-current"},
    {"http", "fetch fetch_cancel fetch_cancel_body fetch_read_body fetch_send",
     "allow-fetch allow-fetch-cancel allow-fetch-send allow-fetch-read-body allow-fetch-cancel-body"},
    {"notification",
     "batch cancel check_permissions create_channel delete_channel get_active get_pending is_permission_granted "
     "list_channels notify permission_state register_action_types register_listener remove_active "
     "request_permission show",
     "allow-is-permission-granted allow-request-permission allow-notify allow-register-action-types "
     "allow-register-listener allow-cancel allow-get-pending allow-remove-active allow-get-active "
     "allow-check-permissions allow-show allow-batch allow-list-channels allow-delete-channel "
     "allow-create-channel allow-permission-state"},
    {"opener", "open_path open_url reveal_item_in_dir", "allow-open-url allow-reveal-item-in-dir allow-default-urls"},
    {"updater", "check download download_and_install install",
     "allow-check allow-download allow-install allow-download-and-install"},
};

// Splits on any run of whitespace and keeps the order and any duplicates. An empty text gives an
// empty list, which is how "core" ends up with no commands and no permissions of its own.
std::vector<std::string> words(const char* text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// Takes its argument by value, so the caller's command name keeps its underscores; only the copy
// is changed.
std::string hyphenated(std::string command) {
  std::replace(command.begin(), command.end(), '_', '-');
  return command;
}

// Default members are stored as written and not checked against the permissions made here, so a
// misspelt name in the table would go into the set unnoticed.
PermissionCatalogue build() {
  PermissionCatalogue catalogue;
  for (const auto& source : kGroups) {
    PermissionGroup group;
    group.commands = words(source.commands);
    // The default set is a choice, not the whole group: "deep-link" has four commands but only
    // allow-get-current in its set, and "opener" leaves out allow-open-path.
    group.default_set = PermissionSet{"default", words(source.defaults)};
    for (const auto& command : group.commands) {
      // The identifier is hyphenated but the command inside keeps its underscores: "open_url"
      // gives allow-open-url with commands_allow {"open_url"}. The last empty braces leave the
      // scope unset, which differs from a scope with an empty list.
      group.permissions.emplace(allow_identifier(command), Permission{allow_identifier(command), {command}, {}, {}});
      // The counterpart fills commands_deny instead, so "open_url" also gives deny-open-url. No
      // default set in the table names a deny permission; they exist to be named explicitly.
      group.permissions.emplace(deny_identifier(command), Permission{deny_identifier(command), {}, {command}, {}});
    }
    // The key is a C string, so it is wrapped in std::string to compare the text and not the
    // pointers.
    if (std::string(source.key) == "opener") {
      // This permission has no command behind it, so the loop above can't produce it, yet the
      // opener's default set names it. It allows and denies no command and only carries URL
      // patterns; allow-open-url in the same set is what allows the command.
      group.permissions.emplace(
          "allow-default-urls",
          Permission{
              "allow-default-urls", {}, {}, std::vector<std::string>{"mailto:*", "tel:*", "http://*", "https://*"}});
    }
    // The group is moved, which is fine because a new one is made on each turn. emplace keeps the
    // first entry for a key, so a second table row with the same key would be dropped silently.
    // The map sorts by key, so the row order in the table doesn't matter.
    catalogue.emplace(source.key, std::move(group));
  }
  return catalogue;
}

}  // namespace

// Initialisation of the local static is thread-safe, and the reference stays valid until program
// exit, so callers may keep it.
const PermissionCatalogue& permission_catalogue() {
  static const PermissionCatalogue catalogue = build();
  return catalogue;
}

// "core:app" gives "plugin:app|" and "updater" gives "plugin:updater|". Plain "core" has no colon,
// so it is not shortened and gives "plugin:core|". Names built on this prefix pass
// AccessControl::is_plugin_command, which tests for "plugin:".
std::string invoke_prefix(const std::string& catalogue_key) {
  // 5 is the length of "core:"; the two must change together.
  std::string group = catalogue_key.starts_with("core:") ? catalogue_key.substr(5) : catalogue_key;
  return "plugin:" + group + "|";
}

// Also the key under which build files the permission, so a lookup in PermissionGroup::permissions
// should go through this function or deny_identifier.
std::string allow_identifier(const std::string& command) { return "allow-" + hyphenated(command); }
std::string deny_identifier(const std::string& command) { return "deny-" + hyphenated(command); }

}  // namespace brolt::manifest
