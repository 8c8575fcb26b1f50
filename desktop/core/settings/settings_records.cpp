/*
 * Turns the connection's place and the device's identity into JSON objects for the pages; the
 * member names written here are what the pages read.
 */
#include "desktop/core/settings/settings_records.h"

namespace brolt {

JsonText to_json(const ConnectionMeta& r) {
  JsonWriter w;
  w.begin_object()
      .field("district", r.district)
      .field("isp", r.isp)
      .field("city", r.city)
      .field("country", r.country)
      .end_object();
  return w.take();
}

JsonText to_json(const DeviceIdentity& r) {
  JsonWriter w;
  w.begin_object().field("device_id", r.device_id).field("device_name", r.device_name).end_object();
  return w.take();
}

}  // namespace brolt
