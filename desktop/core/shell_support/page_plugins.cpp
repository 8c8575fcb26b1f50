/*
 * Answers one plugin call from a page. The access policy is asked first, then the key is matched
 * against the event, deep-link, opener and window calls in turn, and a key that matches none of
 * them is refused. A null answer means there is nothing to report, while fail carries the text for
 * the page. Window operations take their target from the caller's own label, so their arguments
 * cannot name another window; emit_to alone reads a target.
 */
#include "desktop/core/shell_support/page_plugins.h"

#include <optional>

namespace brolt {

Result<nlohmann::json> run_page_plugin(PagePlugins& p, const std::string& key, const nlohmann::json& args,
                                       const manifest::CallerIdentity& caller) {
  // Runs before any argument is read, so a refused call has no effect whatever it carries.
  if (auto entries = p.acl.check(key, caller); !entries) return fail(entries.error());
  // A missing key and a value that is not a string both give nullopt.
  auto text_arg = [&](const char* k) -> std::optional<std::string> {
    auto it = args.find(k);
    if (it == args.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  const std::string& own = caller.window_label;

  // Nothing is recorded here, because emit_event reaches every open page without a list of
  // listeners.
  if (key == "plugin:event|listen" || key == "plugin:event|unlisten") return nullptr;
  if (key == "plugin:event|emit" || key == "plugin:event|emit_to") {
    auto event = text_arg("event");
    if (!event || event->empty()) return fail("invalid args `event` for command `" + key + "`");
    const nlohmann::json payload = args.contains("payload") ? args["payload"] : nlohmann::json(nullptr);
    // An emit_to whose target is absent or names no existing window sends nothing and still
    // answers null.
    if (key == "plugin:event|emit") {
      p.windows.emit_event(*event, payload);
    } else if (auto target = text_arg("target"); target && p.windows.exists(*target)) {
      p.windows.emit_event_to(*target, *event, payload);
    }
    return nullptr;
  }
  if (key == "plugin:deep-link|get_current") {
    if (p.startup_links.empty()) return nullptr;
    return p.startup_links;
  }
  if (key == "plugin:opener|open_url") {
    auto url = text_arg("url").value_or("");
    // A missing url becomes an empty string and faces the same scope test as the rest; without an
    // opener scope every URL is refused.
    auto scope = p.acl.global_scopes().find("opener");
    if (scope == p.acl.global_scopes().end() || !scope->second.admits(url))
      return fail("Not allowed to open url " + url);
    if (p.open_url) p.open_url(url);
    return nullptr;
  }

  // Window operations act on the calling window only.
  auto answer = [](const auto& v) -> nlohmann::json {
    if (!v) return nullptr;
    return *v;
  };
  if (key == "plugin:window|is_visible") return answer(p.windows.is_visible(own));
  if (key == "plugin:window|is_minimized") return answer(p.windows.is_minimized(own));
  if (key == "plugin:window|is_focused") return answer(p.windows.is_focused(own));
  if (key == "plugin:window|title") return answer(p.windows.title(own));
  if (key == "plugin:window|scale_factor") return answer(p.windows.scale_factor(own));
  // The comma runs the void call first and then yields null as the answer.
  if (key == "plugin:window|show") return p.windows.show(own), nullptr;
  if (key == "plugin:window|hide") return p.windows.hide(own), nullptr;
  if (key == "plugin:window|minimize") return p.windows.minimize(own), nullptr;
  if (key == "plugin:window|unminimize") return p.windows.unminimize(own), nullptr;
  if (key == "plugin:window|set_focus") return p.windows.raise_and_focus(own), nullptr;
  if (key == "plugin:window|center") return p.windows.center(own), nullptr;
  if (key == "plugin:window|close" || key == "plugin:window|destroy") return p.windows.close(own), nullptr;
  if (key == "plugin:window|start_dragging") return p.windows.start_dragging(own), nullptr;
  return fail("Command " + key + " is not available in this build");
}

}  // namespace brolt
