// One running desktop program per user: the first listens on a socket in the
// user's runtime folder; a later launch hands its arguments over and ends.
#pragma once

#include <QObject>

#include <functional>
#include <string>
#include <vector>

class QLocalServer;

namespace brolt {

class SingleInstance : public QObject {
  Q_OBJECT
 public:
  using Handler = std::function<void(const std::vector<std::string>& argv)>;
  explicit SingleInstance(QObject* parent = nullptr);

  // True when a running instance took `argv`: this process should end.
  bool hand_off(const std::vector<std::string>& argv);
  // Becomes the running instance; `handler` runs on the UI thread per launch.
  bool listen(Handler handler);
  // Stops listening and removes the socket (before a restart).
  void release();

  static std::string socket_path();

 private:
  QLocalServer* server_ = nullptr;
  Handler handler_;
};

}  // namespace brolt
