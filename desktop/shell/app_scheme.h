// Serves the embedded pages on the program's own secure scheme, with the
// content security policy placed in each HTML page.
#pragma once

#include <QWebEngineUrlSchemeHandler>

#include <string>

namespace brolt::manifest {
class AssetProvider;
}

namespace brolt {

// Must run before the application object exists.
void register_app_scheme();

class AppSchemeHandler : public QWebEngineUrlSchemeHandler {
  Q_OBJECT
 public:
  AppSchemeHandler(const manifest::AssetProvider& assets, std::string csp, QObject* parent = nullptr);
  void requestStarted(QWebEngineUrlRequestJob* job) override;

 private:
  const manifest::AssetProvider& assets_;
  std::string csp_;
};

// The page with a CSP meta element as the first child of <head>.
std::string with_csp_meta(const std::string& html, const std::string& csp);

}  // namespace brolt
