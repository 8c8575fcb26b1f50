#include "desktop/shell/page_window.h"

#include <QCloseEvent>
#include <QDesktopServices>
#include <QWebChannel>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>

namespace brolt {

bool is_app_origin(const QUrl& url) {
  return url.scheme() == QLatin1String(manifest::kPageScheme.data(), manifest::kPageScheme.size()) &&
         url.host() == "localhost" && url.port() == -1;
}

AppPage::AppPage(QWebEngineProfile* profile, std::string label, QObject* parent)
    : QWebEnginePage(profile, parent), label_(std::move(label)) {
  // The label for the page's first render, before the web channel connects.
  // Labels are our own fixed identifiers; the program never takes a caller's
  // identity from the page.
  QWebEngineScript script;
  script.setName(QStringLiteral("brolt-window-label"));
  script.setSourceCode(QStringLiteral("Object.defineProperty(window, \"__BROLT_WINDOW_LABEL__\", {value: \"%1\"});")
                           .arg(QString::fromStdString(label_)));
  script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  script.setWorldId(QWebEngineScript::MainWorld);
  script.setRunsOnSubFrames(false);
  scripts().insert(script);
}

bool AppPage::acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) {
  if (is_app_origin(url)) return true;
  if (!is_main_frame) {
    // Frames may hold blob: documents under the policy's child-src.
    return url.scheme() == "blob" || url.scheme() == "about";
  }
  // The window never leaves our pages: a clicked web link opens in the
  // system's browser instead.
  if (type == NavigationTypeLinkClicked &&
      (url.scheme() == "http" || url.scheme() == "https" || url.scheme() == "mailto" || url.scheme() == "tel")) {
    QDesktopServices::openUrl(url);
  }
  return false;
}

QWebEnginePage* AppPage::createWindow(WebWindowType) { return nullptr; }

// The pages' console lines stay in the page: they can carry what the user
// typed, a place or a sign-in link, and a session's log keeps whatever a
// program writes to its standard error. DevTools
// (QTWEBENGINE_REMOTE_DEBUGGING) shows them to a developer.
void AppPage::javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, const QString&, int, const QString&) {}

PageWindow::PageWindow(const manifest::WindowDefinition& def, QWebEngineProfile* profile, Handlers handlers)
    : label_(def.label), handlers_(std::move(handlers)) {
  Qt::WindowFlags flags = Qt::Window;
  if (!def.decorations) flags |= Qt::FramelessWindowHint;
  if (def.always_on_top) flags |= Qt::WindowStaysOnTopHint;
  if (def.skip_taskbar) flags |= Qt::Tool;
  setWindowFlags(flags);
  setWindowTitle(QString::fromStdString(def.title));
  setObjectName(QString::fromStdString(def.label));
  if (def.resizable) {
    setMinimumSize(static_cast<int>(def.min_width), static_cast<int>(def.min_height));
    resize(static_cast<int>(def.width), static_cast<int>(def.height));
  } else {
    setFixedSize(static_cast<int>(def.width), static_cast<int>(def.height));
  }

  auto* page = new AppPage(profile, label_, this);
  page->settings()->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
  page->settings()->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
  setPage(page);

  bridge_ = new PageBridge(this);
  channel_ = new QWebChannel(this);
  channel_->registerObject(QStringLiteral("brolt"), bridge_);
  page->setWebChannel(channel_);
  connect(page, &QWebEnginePage::loadFinished, this, [this](bool ok) { loaded_ = ok; });
}

void PageWindow::closeEvent(QCloseEvent* event) {
  // Closing only hides: the program lives on in the tray.
  event->ignore();
  if (handlers_.close_requested) handlers_.close_requested(label_);
}

void PageWindow::changeEvent(QEvent* event) {
  if (event->type() == QEvent::ActivationChange && isActiveWindow() && handlers_.focused) { handlers_.focused(label_); }
  QWebEngineView::changeEvent(event);
}

}  // namespace brolt
