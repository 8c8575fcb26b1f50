// Writes the service's systemd unit for the package: the same text the
// service's install verb writes, for the program where the package puts it.
#include <fstream>
#include <iostream>

#include "platform/service_manager.h"
#include "service/service_host.h"
#include "service/service_install.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: brolt_unit_file <installed program> <unit file>\n";
    return 2;
  }
  auto text =
      brolt::systemd_unit_text(brolt::ServiceDefinition{brolt::kServiceName, brolt::kServiceDisplayName, argv[1]});
  if (!text) {
    std::cerr << text.error() << "\n";
    return 1;
  }
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  out << *text;
  return out.flush() ? 0 : 1;
}
