// The toolkit's side of the desktop without a display, for the dispatch
// harness: two windows with their state, the priority, the folder picker,
// "show in folder" and the opener. Each operation is written out as a line
// {"op": ..., ...} so a test sees what the pages asked; events go out as
// {"event": ..., "payload": ...}.
#pragma once

#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "desktop/core/shell_support/shell_windows.h"
#include "platform/folder_dialogs.h"
#include "platform/priority.h"

namespace brolt {

// One JSON document per line on the harness's answer stream, whole lines only.
class LineOut {
 public:
  explicit LineOut(std::FILE* stream) : stream_(stream) {}
  void write(const nlohmann::ordered_json& doc);
  void write_line(const std::string& line);
  // A document whose "payload" is JSON text already.
  void write_event(const std::string& event, const std::string& payload_json, const std::string* window = nullptr);

 private:
  std::FILE* stream_;
  std::mutex mu_;
};

class HeadlessWindows final : public WindowHost {
 public:
  explicit HeadlessWindows(LineOut& out);

  bool exists(const std::string& label) override;
  std::optional<bool> is_visible(const std::string& label) override;
  void show(const std::string& label) override;
  void hide(const std::string& label) override;
  void minimize(const std::string& label) override;
  void unminimize(const std::string& label) override;
  void raise_and_focus(const std::string& label) override;
  void set_always_on_top(const std::string& label, bool on) override;
  void set_inner_size(const std::string& label, double width, double height) override;
  void set_outer_position(const std::string& label, Position physical) override;
  void center(const std::string& label) override;
  std::optional<MonitorInfo> primary_monitor() override;
  std::optional<MonitorInfo> current_monitor(const std::string& label) override;
  Status create_dashboard() override;
  void emit_event(const std::string& event, const nlohmann::json& payload) override;
  std::optional<bool> is_minimized(const std::string& label) override;
  std::optional<bool> is_focused(const std::string& label) override;
  std::optional<std::string> title(const std::string& label) override;
  std::optional<double> scale_factor(const std::string& label) override;
  void close(const std::string& label) override;
  void start_dragging(const std::string& label) override;
  void emit_event_to(const std::string& label, const std::string& event, const nlohmann::json& payload) override;

  // The program hides a window to the tray when it is closed.
  void on_close(std::function<void(const std::string&)> handler) { on_close_ = std::move(handler); }

 private:
  struct State {
    std::string title;
    bool visible = false;
    bool minimized = false;
    bool on_top = false;
  };
  void record(const std::string& op, const std::string& label, const nlohmann::ordered_json& detail = {});
  // Applies `fn` to a window that exists; false when it does not.
  bool change(const std::string& label, const std::function<void(State&)>& fn);

  LineOut& out_;
  std::mutex mu_;
  std::map<std::string, State> windows_;
  std::string focused_;
  std::function<void(const std::string&)> on_close_;
};

class RecordingPriority final : public ProcessPriority {
 public:
  explicit RecordingPriority(LineOut& out) : out_(out) {}
  void set(PriorityClass cls) override;

 private:
  LineOut& out_;
};

// Answers each pick with the next queued answer (a path, or none for a
// cancelled dialog); with nothing queued the user cancels.
class ScriptedFolderPicker final : public FolderPicker {
 public:
  explicit ScriptedFolderPicker(LineOut& out) : out_(out) {}
  std::optional<std::string> pick_folder(const std::string& title, const std::string& start_dir) override;
  void queue(std::optional<std::string> answer);

 private:
  LineOut& out_;
  std::mutex mu_;
  std::deque<std::optional<std::string>> answers_;
};

class RecordingRevealer final : public FileRevealer {
 public:
  explicit RecordingRevealer(LineOut& out) : out_(out) {}
  Status reveal(const std::string& path, bool select_file) override;

 private:
  LineOut& out_;
};

class RecordingOpener final : public FileOpener {
 public:
  explicit RecordingOpener(LineOut& out) : out_(out) {}
  Status open(const std::string& path) override;

 private:
  LineOut& out_;
};

}  // namespace brolt
