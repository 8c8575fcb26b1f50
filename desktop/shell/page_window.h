// One top-level window showing the pages.
#pragma once

#include <QWebEnginePage>
#include <QWebEngineView>

#include <functional>
#include <string>

#include "desktop/manifest/app_config.h"
#include "desktop/shell/page_bridge.h"

class QWebChannel;

namespace brolt {

class AppPage : public QWebEnginePage {
  Q_OBJECT
 public:
  AppPage(QWebEngineProfile* profile, std::string label, QObject* parent);

 protected:
  // Only our own origin may load in the main frame; a clicked http, https, mailto or tel link is
  // handed to the system instead. Subframes may also load blob and about URLs.
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) override;
  // Returns null, so a page's request for a new window opens nothing.
  QWebEnginePage* createWindow(WebWindowType type) override;
  void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message, int line,
                                const QString& source) override;

 private:
  std::string label_;
};

// True for our own scheme's origin, the only one allowed to call the program.
bool is_app_origin(const QUrl& url);

class PageWindow : public QWebEngineView {
  Q_OBJECT
 public:
  struct Handlers {
    // Gets the window itself, so the caller's label and URL come from the view and not from the
    // page's arguments.
    std::function<void(PageWindow*, const QString& name, const QString& args, int id)> call;
    // Runs after the close event was ignored, so the window stays open unless this handler hides
    // it.
    std::function<void(const std::string& label)> close_requested;
    std::function<void(const std::string& label)> focused;
  };

  PageWindow(const manifest::WindowDefinition& def, QWebEngineProfile* profile, Handlers handlers);

  const std::string& label() const { return label_; }
  PageBridge* bridge() const { return bridge_; }
  bool page_loaded() const { return loaded_; }
  const Handlers& handlers() const { return handlers_; }

 protected:
  void closeEvent(QCloseEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  std::string label_;
  Handlers handlers_;
  PageBridge* bridge_;
  QWebChannel* channel_;
  // Follows the latest finished load: a later load that fails sets it back to false.
  bool loaded_ = false;
};

}  // namespace brolt
