#include "platform/traffic_capture.h"

namespace brolt {

std::vector<std::unique_ptr<CaptureBackend>> system_capture_backends() { return {}; }

}  // namespace brolt
