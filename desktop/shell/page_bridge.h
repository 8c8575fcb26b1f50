// The bridge object a page sees: its calls go to the window's handlers, and
// replies and events come back through its signals.
#pragma once

#include <QObject>
#include <QString>

namespace brolt {

class PageWindow;

// The object a page reaches as channel.objects.brolt.
class PageBridge : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString label READ label CONSTANT)
 public:
  explicit PageBridge(PageWindow* window);
  QString label() const;

  Q_INVOKABLE void call(const QString& name, const QString& args_json, int id);

 signals:
  void reply(int id, bool ok, const QString& json);
  void event(const QString& name, const QString& json);

 private:
  PageWindow* window_;
};

}  // namespace brolt
