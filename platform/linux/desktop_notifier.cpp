// Notifications through the desktop's notification service on the session
// bus (org.freedesktop.Notifications), as every Linux desktop provides it.
#include <systemd/sd-bus.h>

#include <cstring>

#include "platform/notifier.h"

namespace brolt {
namespace {

class DesktopNotifier final : public Notifier {
 public:
  Status show(const std::string& title, const std::string& body) override {
    sd_bus* bus = nullptr;
    int rc = sd_bus_open_user(&bus);
    if (rc < 0) return fail(std::string("no session bus: ") + std::strerror(-rc));
    sd_bus_error err = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    // app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout
    rc = sd_bus_call_method(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                            "org.freedesktop.Notifications", "Notify", &err, &reply, "susssasa{sv}i", "Brolt", 0u, "",
                            title.c_str(), body.c_str(), 0, 0, -1);
    std::string message = rc < 0 ? (err.message ? err.message : std::strerror(-rc)) : "";
    sd_bus_error_free(&err);
    sd_bus_message_unref(reply);
    sd_bus_unref(bus);
    if (rc < 0) return fail(message);
    return {};
  }
};

}  // namespace

Notifier& system_notifier() {
  static DesktopNotifier notifier;
  return notifier;
}

}  // namespace brolt
