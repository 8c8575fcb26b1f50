// Writes the service's systemd unit for the package (the same text the
// service's install verb writes, for the program where the package puts it),
// and the package's postrm from its template, with the folders the service
// makes as root put in for @BROLT_ROOT_FOLDERS@, so a purge removes them all.
#include <fstream>
#include <iostream>
#include <sstream>

#include "common/paths.h"
#include "common/settings_table.h"
#include "platform/service_manager.h"
#include "service/service_host.h"
#include "service/service_install.h"

namespace {

bool write(const char* path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out.flush());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: brolt_unit_file <installed program> <unit file> <postrm template> <postrm>\n";
    return 2;
  }
  // The folders where no setting moves them: the build's own environment must
  // not reach the package.
  const brolt::fs::path installer(brolt::setting_info(brolt::Setting::InstallerDir).default_value);
  auto text = brolt::systemd_unit_text(brolt::ServiceDefinition{
      brolt::kServiceName, brolt::kServiceDisplayName, argv[1], {brolt::default_data_dir(), installer.parent_path()}});
  if (!text) {
    std::cerr << text.error() << "\n";
    return 1;
  }
  std::ifstream in(argv[3], std::ios::binary);
  std::stringstream postrm;
  postrm << in.rdbuf();
  std::string script = postrm.str();
  std::string folders;
  for (const auto& folder : brolt::root_service_folders()) folders += (folders.empty() ? "" : " ") + folder.string();
  const std::string mark = "@BROLT_ROOT_FOLDERS@";
  const auto at = script.find(mark);
  if (!in || at == std::string::npos) {
    std::cerr << argv[3] << " holds no " << mark << "\n";
    return 1;
  }
  script.replace(at, mark.size(), folders);
  return write(argv[2], *text) && write(argv[4], script) ? 0 : 1;
}
