/*
 * Passes a page's call on to its window's call handler, adding that window so the handler knows
 * who sent it.
 */
#include "desktop/shell/page_bridge.h"

#include "desktop/shell/page_window.h"

namespace brolt {

PageBridge::PageBridge(PageWindow* window) : QObject(window), window_(window) {}

QString PageBridge::label() const { return QString::fromStdString(window_->label()); }

void PageBridge::call(const QString& name, const QString& args_json, int id) {
  window_->handlers().call(window_, name, args_json, id);
}

}  // namespace brolt
