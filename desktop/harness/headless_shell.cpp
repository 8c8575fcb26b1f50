/*
 * Plays the toolkit's part without a display, so a test can follow the desktop from JSON lines. A
 * window call takes its label, changes or checks the window's entry under mu_, lets go of the lock
 * and then writes one record through LineOut. Operations on a label that is not in the map write
 * nothing, and queries on it give no value. LineOut has a lock of its own, since command answers,
 * events and records share one stream.
 */
#include "desktop/harness/headless_shell.h"

#include <cstdio>

#include "common/json_util.h"

#include "desktop/manifest/app_config.h"

namespace brolt {

void LineOut::write(const nlohmann::ordered_json& doc) { write_line(json_text(doc).text); }

// The lock spans text, newline and flush, so lines from two threads cannot mix. Without the flush
// a reader on a pipe could wait for a line still sitting in the buffer.
void LineOut::write_line(const std::string& line) {
  std::lock_guard lock(mu_);
  std::fwrite(line.data(), 1, line.size(), stream_);
  std::fputc('\n', stream_);
  std::fflush(stream_);
}

void LineOut::write_event(const std::string& event, const std::string& payload_json, const std::string* window) {
  // Parsed as ordered JSON, so the payload's keys keep their order. Text that does not parse goes
  // out as a null payload; the event itself is not dropped.
  auto payload = parse_ordered_json(payload_json).value_or(nullptr);
  nlohmann::ordered_json doc{{"event", event}, {"payload", std::move(payload)}};
  if (window) doc["window"] = *window;
  write(doc);
}

HeadlessWindows::HeadlessWindows(LineOut& out) : out_(out) {
  // Both windows exist from the start, hidden until the start window is chosen.
  for (const auto& def : manifest::window_definitions()) {
    // Just the title is given, so the three flags start false. A definition without `create` gets
    // no entry, and its label is then treated as unknown.
    if (def.create) windows_[def.label] = State{def.title};
  }
}

// Merges the keys of `detail` into the record, so they must not be named "op" or "window". The
// default detail is null, not an object, and adds nothing.
void HeadlessWindows::record(const std::string& op, const std::string& label, const nlohmann::ordered_json& detail) {
  nlohmann::ordered_json doc{{"op", op}, {"window", label}};
  if (detail.is_object()) doc.update(detail);
  out_.write(doc);
}

bool HeadlessWindows::exists(const std::string& label) {
  std::lock_guard lock(mu_);
  return windows_.contains(label);
}

std::optional<bool> HeadlessWindows::is_visible(const std::string& label) {
  std::lock_guard lock(mu_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second.visible;
}

std::optional<bool> HeadlessWindows::is_minimized(const std::string& label) {
  std::lock_guard lock(mu_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second.minimized;
}

std::optional<bool> HeadlessWindows::is_focused(const std::string& label) {
  std::lock_guard lock(mu_);
  // An unknown label gives no value, while a known window without the focus gives false.
  if (!windows_.contains(label)) return std::nullopt;
  return focused_ == label;
}

std::optional<std::string> HeadlessWindows::title(const std::string& label) {
  std::lock_guard lock(mu_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second.title;
}

std::optional<double> HeadlessWindows::scale_factor(const std::string& label) {
  if (!exists(label)) return std::nullopt;
  return 1.0;
}

// `fn` runs with mu_ held, and the mutex is not recursive: it must not call exists() or another
// method that locks. Callers write their record after this returns.
bool HeadlessWindows::change(const std::string& label, const std::function<void(State&)>& fn) {
  std::lock_guard lock(mu_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return false;
  fn(it->second);
  return true;
}

void HeadlessWindows::show(const std::string& label) {
  if (change(label, [](State& w) { w.visible = true; })) record("show", label);
}

void HeadlessWindows::hide(const std::string& label) {
  // Focus is given up in the same locked step, and only if this window held it; hiding one window
  // leaves the other's focus alone.
  if (change(label, [&](State& w) {
        w.visible = false;
        if (focused_ == label) focused_.clear();
      }))
    record("hide", label);
}

void HeadlessWindows::minimize(const std::string& label) {
  if (change(label, [](State& w) { w.minimized = true; })) record("minimize", label);
}

void HeadlessWindows::unminimize(const std::string& label) {
  if (change(label, [](State& w) { w.minimized = false; })) record("unminimize", label);
}

void HeadlessWindows::raise_and_focus(const std::string& label) {
  // One label holds the focus, so focusing a window takes it from the previous one. Neither
  // visible nor minimized changes here.
  if (change(label, [&](State&) { focused_ = label; })) record("focus", label);
}

void HeadlessWindows::set_always_on_top(const std::string& label, bool on) {
  if (change(label, [on](State& w) { w.on_top = on; })) record("always_on_top", label, {{"on", on}});
}

void HeadlessWindows::set_inner_size(const std::string& label, double width, double height) {
  // Size, like position and centering, is not kept in State; the record is its sole effect.
  if (exists(label)) record("size", label, {{"width", width}, {"height", height}});
}

void HeadlessWindows::set_outer_position(const std::string& label, Position p) {
  if (exists(label)) record("position", label, {{"x", p.x}, {"y", p.y}});
}

void HeadlessWindows::center(const std::string& label) {
  if (exists(label)) record("center", label);
}

void HeadlessWindows::start_dragging(const std::string& label) {
  if (exists(label)) record("start_dragging", label);
}

void HeadlessWindows::close(const std::string& label) {
  if (!exists(label)) return;
  record("close", label);
  // The entry stays in the map, so a closed window still exists and what happens to it is up to
  // the handler. The handler runs without mu_, because it may call back into hide(), which locks.
  if (on_close_) on_close_(label);
}

// One 1920 x 1080 screen at scale 1.
std::optional<MonitorInfo> HeadlessWindows::primary_monitor() { return MonitorInfo{1.0, 0, 0, 1920, 1080}; }

std::optional<MonitorInfo> HeadlessWindows::current_monitor(const std::string& label) {
  if (!exists(label)) return std::nullopt;
  return primary_monitor();
}

// Fails on each call: entries are made in the constructor alone.
Status HeadlessWindows::create_dashboard() { return fail("the window definitions were not built"); }

void HeadlessWindows::emit_event(const std::string& event, const nlohmann::json& payload) {
  out_.write_event(event, json_text(payload).text);
}

void HeadlessWindows::emit_event_to(const std::string& label, const std::string& event, const nlohmann::json& payload) {
  // The label is passed on as the event's "window" without checking that such a window exists.
  out_.write_event(event, json_text(payload).text, &label);
}

void RecordingPriority::set(PriorityClass cls) {
  out_.write({{"op", "priority"}, {"class", cls == PriorityClass::Idle ? "idle" : "normal"}});
}

std::optional<std::string> ScriptedFolderPicker::pick_folder(const std::string& title, const std::string& start_dir) {
  std::optional<std::string> answer;
  {
    // The lock covers the queue alone and is released before the record is written.
    std::lock_guard lock(mu_);
    if (!answers_.empty()) {
      answer = answers_.front();
      answers_.pop_front();
    }
  }
  // A queued cancel and an empty queue both leave `answer` unset and are both written as null.
  out_.write({{"op", "pick_folder"},
              {"title", title},
              {"start_dir", start_dir},
              {"answer", answer ? nlohmann::ordered_json(*answer) : nlohmann::ordered_json(nullptr)}});
  return answer;
}

// Answers are used in the order queued, one per pick: after "/a" and then none, the first pick
// gives "/a", the second is cancelled, and so is a third with nothing left.
void ScriptedFolderPicker::queue(std::optional<std::string> answer) {
  std::lock_guard lock(mu_);
  answers_.push_back(std::move(answer));
}

// Reports success whatever the path; nothing is looked up on disk.
Status RecordingRevealer::reveal(const std::string& path, bool select_file) {
  out_.write({{"op", "reveal"}, {"path", path}, {"select_file", select_file}});
  return {};
}

Status RecordingOpener::open(const std::string& path) {
  out_.write({{"op", "open_file"}, {"path", path}});
  return {};
}

}  // namespace brolt
