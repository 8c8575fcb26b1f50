// The copyright file's generator against lists of what the pages bundle: every
// work is named with its licence, and a work it cannot name fails the build.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/child_process.h"
#include "tests/support/test_env.h"

namespace brolt {
namespace {

using namespace std::chrono_literals;

// Set by the build, so the test finds the script, its template and the web folder whatever
// directory it runs from.
const fs::path kSource = BROLT_SOURCE_DIR;
const fs::path kCountries = "/usr/share/iso-codes/json/iso_3166-1.json";

// What one run of the generator left behind. `status` is empty when the script had not ended
// within the wait, which no expected exit code equals.
struct Generated {
  std::optional<int> status;
  std::string err, copyright;
  fs::path licences;
};

// Runs the real script under node, its outputs in `dir`. The shipped notes are copied there with
// the extra ones merged in, so the source tree's own file is not touched.
Generated generate(const test::TempDir& dir, const nlohmann::json& sources, const nlohmann::json& extra_notes = {}) {
  nlohmann::json notes = nlohmann::json::parse(test::read_text(kSource / "packaging/npm-licence-notes.json"));
  // The default `{}` is a JSON null, which `update` would throw on; an extra note replaces a
  // shipped one of the same key.
  if (extra_notes.is_object()) notes.update(extra_notes);
  test::write_text(dir / "notes.json", notes.dump());
  test::write_text(dir / "sources.json", sources.dump());
  test::ChildProcess child(
      {"node", (kSource / "packaging/bundle_copyright.mjs").string(), (kSource / "web").string(),
       (kSource / "packaging/copyright.in").string(), (dir / "notes.json").string(), (dir / "copyright").string(),
       (dir / "licenses").string(), "/usr/share/doc/brolt/licenses", (dir / "sources.json").string()},
      {}, dir.path());
  // Braced initialisers run left to right: the wait ends before the error text is read.
  Generated g{child.wait(120s), child.err(), "", dir / "licenses"};
  // A run that fails may write no file; the text then stays empty.
  if (fs::exists(dir / "copyright")) g.copyright = test::read_text(dir / "copyright");
  return g;
}

TEST(BundleCopyright, NamesEveryBundledWorkWithItsLicence) {
  test::TempDir dir;
  // One source of each shape: a page's own file, a virtual module, a bundler helper's id, a file
  // of an npm package and a system file. Status 0 means that none was refused.
  Generated g =
      generate(dir, {(kSource / "web/src/main.tsx").string(), "virtual:brolt/egypt-districts", "vite/preload-helper.js",
                     (kSource / "web/node_modules/leaflet/dist/leaflet.css").string(), kCountries.string()});
  ASSERT_EQ(g.status, 0) << g.err;
  // The Debian country table: its holders, licence and where the full text is.
  EXPECT_NE(g.copyright.find("Files: usr/share/iso-codes/json/iso_3166-1.json\nCopyright: "), std::string::npos);
  EXPECT_NE(g.copyright.find("Tobias Quathamer"), std::string::npos);
  EXPECT_NE(g.copyright.find("License: LGPL-2.1+\nComment: from Debian's iso-codes "), std::string::npos);
  EXPECT_NE(g.copyright.find("`/usr/share/common-licenses/LGPL-2.1'"), std::string::npos);
  const std::string text = test::read_text(g.licences / "iso-codes.txt");
  EXPECT_NE(text.find("GNU LESSER GENERAL PUBLIC LICENSE"), std::string::npos);
  EXPECT_NE(text.find("Upstream-Name: iso-codes"), std::string::npos);
  // The bundler's helper is the bundler's code.
  EXPECT_NE(g.copyright.find("Files: web/node_modules/vite/*"), std::string::npos);
  EXPECT_NE(g.copyright.find("(the helper code its bundler adds)"), std::string::npos);
  EXPECT_TRUE(fs::exists(g.licences / "vite.txt"));
  // A single stylesheet brings in an entry for its whole package.
  EXPECT_NE(g.copyright.find("Files: web/node_modules/leaflet/*"), std::string::npos);
}

TEST(BundleCopyright, FailsOnAWorkItCannotName) {
  test::TempDir dir;
  const fs::path loose = dir / "districts.json";
  test::write_text(loose, "{}");
  // A file that exists but belongs to no package, and a bare module id.
  for (const std::string& source : {loose.string(), std::string("some-plugin/runtime.js")}) {
    test::TempDir out;
    // The country table is a work the script can name, so the failure comes from `source` alone.
    Generated g = generate(out, {kCountries.string(), source});
    EXPECT_EQ(g.status, 1) << source;
    EXPECT_NE(g.err.find("the pages bundle " + source + ", which no npm package or Debian package accounts for"),
              std::string::npos)
        << g.err;
  }
  // Named in the notes by its path, the same file is a work like the others.
  test::TempDir out;
  // The nested braces make a JSON object: the path is the key, the three fields its value.
  Generated g = generate(
      out, {loose.string()},
      {{loose.string(), {{"license", "CC-BY-4.0"}, {"copyright", "2020 Boundary makers"}, {"text", "Licence text."}}}});
  ASSERT_EQ(g.status, 0) << g.err;
  EXPECT_NE(g.copyright.find("Files: " + loose.string().substr(1) +
                             "\nCopyright: 2020 Boundary makers\nLicense: "
                             "CC-BY-4.0\n"),
            std::string::npos)
      << g.copyright;
  EXPECT_NE(test::read_text(out / "licenses" / "districts.json.txt").find("Licence text."), std::string::npos);
}

}  // namespace
}  // namespace brolt
