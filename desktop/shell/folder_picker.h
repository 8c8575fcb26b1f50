// The download folder chooser the pages ask for: Qt's folder dialog, shown on
// the UI thread while the asking command waits.
#pragma once

namespace brolt {

void install_qt_folder_picker();

}  // namespace brolt
