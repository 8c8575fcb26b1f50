// The files of the data folder both programs read (config.json,
// registry.json, service.log, device_id and the desktop's own) given a file of
// their own within a pass when they have other names as well: an
// administrator's `cp -al` or `ln` would otherwise leave them refused for good.
#pragma once

#include <map>
#include <string>

#include "common/files.h"

namespace brolt {

class DataFileNames {
 public:
  // One look at each file, through the walked folder; a log line for each
  // put right, and for each left as it is (once for each version of it).
  void keep_right();

 private:
  std::map<std::string, FileStamp> left_;
};

}  // namespace brolt
