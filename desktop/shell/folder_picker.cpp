/*
 * Supplies the folder chooser that shows Qt's directory dialog on the UI thread, whichever thread
 * asks, and hands the chosen path back to the asker.
 */
#include "desktop/shell/folder_picker.h"

#include <QApplication>
#include <QFileDialog>
#include <QThread>

#include "platform/folder_dialogs.h"

namespace brolt {
namespace {

class QtFolderPicker final : public FolderPicker {
 public:
  std::optional<std::string> pick_folder(const std::string& title, const std::string& start_dir) override {
    std::optional<std::string> chosen;
    auto ask = [&] {
      QString path =
          QFileDialog::getExistingDirectory(nullptr, QString::fromStdString(title), QString::fromStdString(start_dir));
      // Qt gives an empty path when the user cancels, so `chosen` then stays nullopt.
      if (!path.isEmpty()) chosen = path.toStdString();
    };
    if (QThread::currentThread() == qApp->thread()) {
      ask();
    } else {
      // Blocking keeps the locals that `ask` captures by reference alive until it has run.
      QMetaObject::invokeMethod(qApp, ask, Qt::BlockingQueuedConnection);
    }
    return chosen;
  }
};

}  // namespace

void install_qt_folder_picker() { set_folder_picker(std::make_shared<QtFolderPicker>()); }

}  // namespace brolt
