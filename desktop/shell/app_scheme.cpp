/*
 * Registers the page scheme with Qt WebEngine and answers its requests from the embedded assets.
 * Each request is checked, mapped to an asset key and unpacked; HTML also gets the policy inserted
 * before the reply.
 */
#include "desktop/shell/app_scheme.h"
#include "common/text.h"

#include <QBuffer>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

#include <algorithm>
#include <cctype>

#include "desktop/manifest/app_config.h"
#include "desktop/manifest/asset_provider.h"

namespace brolt {

void register_app_scheme() {
  QWebEngineUrlScheme scheme(QByteArray(manifest::kPageScheme.data(), manifest::kPageScheme.size()));
  // Host syntax gives URLs a host but no port, matching kPageOrigin.
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::LocalAccessAllowed |
                  QWebEngineUrlScheme::CorsEnabled);
  QWebEngineUrlScheme::registerScheme(scheme);
}

std::string with_csp_meta(const std::string& html, const std::string& csp) {
  std::string escaped;
  // Escaping in one pass keeps the "&" of an added entity from being escaped again.
  for (char c : csp) {
    if (c == '"')
      escaped += "&quot;";
    else if (c == '&')
      escaped += "&amp;";
    else
      escaped += c;
  }
  const std::string meta = "<meta http-equiv=\"Content-Security-Policy\" content=\"" + escaped + "\">";
  // Lowercasing ASCII keeps the length, so positions found in the copy fit the original, and
  // "<HEAD>" is found too.
  std::string lower = ascii_lower(html);
  auto head = lower.find("<head");
  if (head != std::string::npos) {
    auto close = lower.find('>', head);
    if (close != std::string::npos) return html.substr(0, close + 1) + meta + html.substr(close + 1);
  }
  return meta + html;
}

// The assets are held by reference and must outlive the handler.
AppSchemeHandler::AppSchemeHandler(const manifest::AssetProvider& assets, std::string csp, QObject* parent)
    : QWebEngineUrlSchemeHandler(parent), assets_(assets), csp_(std::move(csp)) {}

void AppSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
  const QUrl url = job->requestUrl();
  if (job->requestMethod() != "GET" || url.host() != "localhost") {
    job->fail(QWebEngineUrlRequestJob::RequestDenied);
    return;
  }
  std::string key = url.path(QUrl::FullyDecoded).toStdString();
  if (key.empty() || key == "/") key = "/index.html";
  auto body = assets_.get(key);
  if (!body) {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  const auto mime = manifest::mime_type_for(key);
  if (mime == "text/html") *body = with_csp_meta(*body, csp_);
  // The job reads the buffer after this function returns, so it lives on the heap with the job as
  // its parent, which deletes it.
  auto* buffer = new QBuffer(job);
  buffer->setData(QByteArray(body->data(), static_cast<qsizetype>(body->size())));
  buffer->open(QIODevice::ReadOnly);
  job->reply(QByteArray(mime.data(), static_cast<qsizetype>(mime.size())), buffer);
}

}  // namespace brolt
