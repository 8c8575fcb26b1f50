/*
 * Lets one process per user take over the arguments of later launches through a local socket. Both
 * sides get the path from socket_path; the sender writes one line, a JSON array of its arguments,
 * and the listener answers "ok" and passes them to the handler. Call hand_off first and listen
 * after it returned false: listen removes whatever socket is at the path, which would cut off a
 * running instance.
 */
#include "desktop/shell/single_instance.h"

#include <QLocalServer>
#include <QLocalSocket>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>

#include "common/json_writer.h"
#include "common/paths.h"
#include "desktop/core/shell_support/shell_windows.h"
#include "desktop/shell/private_folder.h"

namespace brolt {

namespace {

constexpr int kWaitMs = 3000;

// The uid comes from the kernel, not from anything the peer sends; a failed query counts as
// another user.
bool peer_is_same_user(qintptr fd) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (::getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::getuid();
}

}  // namespace

SingleInstance::SingleInstance(QObject* parent) : QObject(parent) {}

std::string SingleInstance::socket_path() {
  std::string base;
  if (auto runtime = xdg_base_dir("XDG_RUNTIME_DIR")) {
    base = (*runtime / "brolt").string();
  } else {
    // The system's temporary folder ($TMPDIR, as the toolkit's own fallbacks
    // take it), else /tmp.
    std::error_code ec;
    std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
    // A relative folder would depend on the working directory, so two launches could look for the
    // socket in different places.
    if (ec || !tmp.is_absolute()) tmp = "/tmp";
    base = (tmp / ("brolt-" + std::to_string(::getuid()))).string();
  }
  // A folder another user made in a shared /tmp is not trusted.
  if (!ensure_private_folder(base)) return {};
  return base + "/desktop.sock";
}

bool SingleInstance::hand_off(const std::vector<std::string>& argv) {
  const std::string path = socket_path();
  if (path.empty()) return false;
  QLocalSocket socket;
  socket.connectToServer(QString::fromStdString(path));
  // Connecting decides the result; the later waits, up to 3 seconds each, just give the line time
  // to be sent and answered.
  if (!socket.waitForConnected(kWaitMs)) return false;
  JsonWriter line;
  line.begin_array();
  for (const auto& arg : argv) line.string(arg);
  const std::string message = line.end_array().text() + "\n";
  socket.write(message.data(), static_cast<qint64>(message.size()));
  socket.flush();
  socket.waitForBytesWritten(kWaitMs);
  // The running instance answers once it has taken the arguments.
  socket.waitForReadyRead(kWaitMs);
  return true;
}

bool SingleInstance::listen(Handler handler) {
  handler_ = std::move(handler);
  const std::string path = socket_path();
  if (path.empty()) return false;
  server_ = new QLocalServer(this);
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  QLocalServer::removeServer(QString::fromStdString(path));  // a stale socket of an ended run
  if (!server_->listen(QString::fromStdString(path))) {
    std::cerr << "single instance: cannot listen on " << path << ": " << server_->errorString().toStdString() << "\n";
    return false;
  }
  connect(server_, &QLocalServer::newConnection, this, [this] {
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
      if (!peer_is_same_user(socket->socketDescriptor())) {
        socket->abort();
        socket->deleteLater();
        continue;
      }
      // A message may arrive in pieces, so one connection's bytes gather here until a newline
      // shows up. Past 1,048,576 bytes the connection is dropped.
      auto buffer = std::make_shared<std::string>();
      connect(socket, &QLocalSocket::readyRead, socket, [this, socket, buffer] {
        buffer->append(socket->readAll().toStdString());
        if (buffer->size() > (1u << 20)) {
          socket->abort();
          return;
        }
        auto nl = buffer->find('\n');
        if (nl == std::string::npos) return;
        std::vector<std::string> argv = handed_over_args(std::string_view(*buffer).substr(0, nl));
        socket->write("ok\n");
        socket->flush();
        socket->disconnectFromServer();
        if (handler_) handler_(argv);
      });
      // Deletion is deferred because abort or disconnectFromServer can emit this signal while the
      // read lambda is still running.
      connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    }
  });
  return true;
}

// Does nothing before listen has made a server. Closing before a restart keeps the new process
// from handing its arguments to this one and ending.
void SingleInstance::release() {
  if (server_) {
    server_->close();
    QLocalServer::removeServer(server_->fullServerName());
  }
}

}  // namespace brolt
