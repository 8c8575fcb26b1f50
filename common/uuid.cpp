/*
 * Draws random UUIDs through libuuid; the dashless form is the dashed one with '-' erased.
 */
#include "common/uuid.h"

#include <uuid/uuid.h>

namespace brolt {

std::string new_uuid_v4() {
  uuid_t id;
  uuid_generate_random(id);
  // 36 characters and the terminating NUL.
  char text[37];
  uuid_unparse_lower(id, text);
  return text;
}

std::string new_uuid_v4_hex() {
  std::string text = new_uuid_v4();
  std::erase(text, '-');
  return text;
}

}  // namespace brolt
