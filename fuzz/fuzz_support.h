// What the fuzz targets share: a scratch folder of their own standing for
// the data folder, the user's folder and the service's state folder, and the
// checks whose failure is a finding.
#pragma once

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <system_error>

#include "common/json_util.h"
#include "common/paths.h"

namespace brolt::fuzz {

// A finding: libFuzzer keeps the input that led here.
[[noreturn]] inline void finding(std::string_view what, std::string_view detail) {
  std::fprintf(stderr, "FINDING: %.*s\n%.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// Made on the first call and removed when the process ends; every folder the
// programs name through the environment points into it.
inline const fs::path& scratch() {
  static const fs::path root = [] {
    std::string tmpl = (fs::temp_directory_path() / "brolt-fuzz-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) finding("no scratch folder", tmpl);
    fs::path dir = tmpl;
    fs::create_directories(dir / "data");
    fs::create_directories(dir / "home");
    ::chmod((dir / "data").c_str(), 0700);
    ::setenv("BROLT_DATA_DIR", (dir / "data").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir / "home").c_str(), 1);
    ::setenv("BROLT_STATE_DIR", (dir / "state").c_str(), 1);
    static const std::string keep = tmpl;
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(keep, ec);
    });
    return dir;
  }();
  return root;
}

// Writes `bytes` as the whole content of `path`, as another account could.
inline void write_whole(const fs::path& path, std::string_view bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) finding("cannot write the input file", path.string());
  if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

// What a writer wrote must read back as one JSON document.
inline nlohmann::json expect_json(std::string_view text, std::string_view what) {
  auto doc = parse_json(text);
  if (!doc) finding(std::string(what) + " wrote text that is not JSON", text);
  return *doc;
}

}  // namespace brolt::fuzz
