/*
 * Checks the fixed configuration of the desktop program: its content security policy, plugin
 * settings, window definitions, embedded assets and icon. The policy and plugin tests set
 * environment variables first and then build the values, because overrides must show up in the
 * result. The asset test compresses its own data with Brotli and expects the provider to return
 * the original bytes, or nothing when the stream is damaged.
 */
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include "common/release_settings.h"

#include "desktop/manifest/app_config.h"
#include "desktop/manifest/app_icon.h"
#include "desktop/manifest/asset_provider.h"
#include "tests/support/test_env.h"

namespace brolt::manifest {
namespace {

TEST(ContentSecurityPolicy, EightDirectivesInOrderWithTheHostSettings) {
  test::EnvGuard env;
  // Has to be set before deployment_hosts() is called on the next line, or the address would not
  // reach the policy.
  env.set("BROLT_HOST_IP_ECHO", "127.0.0.1:8443");
  const std::string csp = content_security_policy(deployment_hosts());
  EXPECT_TRUE(csp.ends_with("child-src 'self' blob:;"));
  EXPECT_NE(csp.back(), ' ');
  EXPECT_TRUE(
      csp.starts_with("default-src 'self' brolt-app: brolt-app://localhost; "
                      "script-src 'self' 'unsafe-inline' 'unsafe-eval'; "
                      "connect-src 'self' brolt-app: brolt-app://localhost https://*."))
      << csp;
  const std::vector<std::string> order = {"default-src", "script-src", "connect-src", "style-src",
                                          "img-src",     "font-src",   "worker-src",  "child-src"};
  size_t at = 0, directives = 0;
  for (const auto& d : order) {
    // The search starts where the previous directive was found, so a directive out of order is not
    // found. The added space keeps a name from matching the start of a longer one.
    auto found = csp.find(d + " ", at);
    ASSERT_NE(found, std::string::npos) << d;
    at = found;
  }
  // Each directive ends in a semicolon, so a count of eight means there is none beyond those
  // listed above.
  for (size_t i = 0; i < csp.size(); ++i) directives += csp[i] == ';';
  EXPECT_EQ(directives, 8u);
  EXPECT_NE(csp.find(" https://127.0.0.1:8443 "), std::string::npos);
  EXPECT_NE(csp.find("img-src 'self' data: https: blob:; font-src 'self' data:; worker-src 'self' blob:;"),
            std::string::npos);
  // Sixteen network sources after the channel's two.
  auto connect = csp.substr(csp.find("connect-src"));
  connect = connect.substr(0, connect.find(';'));
  size_t sources = 0;
  // Every source follows one space, so counting spaces counts the sources.
  for (size_t i = 0; i < connect.size(); ++i) sources += connect[i] == ' ';
  // The 3 covers 'self' and the two brolt-app forms.
  EXPECT_EQ(sources, 3u + 16u);
}

TEST(PluginSettings, DeepLinkSchemeAndUpdaterEndpointAndKey) {
  auto hosts = deployment_hosts();
  auto s = plugin_settings(hosts);
  EXPECT_EQ(s.size(), 2u);
  EXPECT_EQ(s["deep-link"], nlohmann::json::parse(R"({"desktop":{"schemes":["brolt"]}})"));
  const std::string endpoint = s["updater"]["endpoints"][0];
  EXPECT_TRUE(endpoint.starts_with("https://"));
  EXPECT_TRUE(endpoint.ends_with("/storage/v1/object/public/desktop-releases/latest.json"));
  EXPECT_EQ(s["updater"]["pubkey"], release_public_key());

  // Both programs' release settings: one manifest URL and one key.
  test::EnvGuard env;
  const std::string key(152, 'K');
  // The hosts object was read earlier and is reused, so the new values can only arrive if
  // plugin_settings looks at the environment on each call.
  env.set("BROLT_RELEASE_PUBKEY", key);
  env.set("BROLT_RELEASE_MANIFEST_URL", "https://releases.example/latest.json");
  s = plugin_settings(hosts);
  EXPECT_EQ(s["updater"]["pubkey"], key);
  EXPECT_EQ(s["updater"]["endpoints"][0], "https://releases.example/latest.json");
}

TEST(WindowDefinitions, MainIsTheCompactWidgetAndDashboardStartsHidden) {
  const auto& w = window_definitions();
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0].label, "main");
  EXPECT_EQ(w[0].title, kProductName);
  EXPECT_TRUE(w[0].always_on_top && w[0].skip_taskbar && w[0].visible && !w[0].center);
  EXPECT_EQ(w[1].label, "dashboard");
  EXPECT_EQ(w[1].title, "Brolt \u2014 Network Intelligence & Analytics");
  // The dashboard is created along with the main window but not shown, as the create flag checked
  // below holds for both.
  EXPECT_TRUE(!w[1].visible && w[1].center && !w[1].always_on_top && !w[1].skip_taskbar);
  for (const auto& d : w) EXPECT_TRUE(d.create && !d.resizable && !d.decorations);
}

std::vector<uint8_t> compress(const std::string& raw) {
  // The variable is passed in as the buffer's capacity and comes back as the number of bytes
  // written. The resize below depends on that to cut off the unused tail.
  size_t size = BrotliEncoderMaxCompressedSize(raw.size()) + 16;
  std::vector<uint8_t> out(size);
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, raw.size(),
                                    reinterpret_cast<const uint8_t*>(raw.data()), &size, out.data()));
  out.resize(size);
  return out;
}

TEST(AssetProvider, ExactKeysSharedStreamsAndCorruptStreams) {
  const std::string page = "<!doctype html><html><head></head><body>" + std::string(20000, 'x') + "</body></html>";
  const std::string logo(70000, '\x7c');
  auto page_stream = compress(page), logo_stream = compress(logo);
  auto corrupt = page_stream;
  // Half a stream starts out valid and simply stops. The provider must return nothing for it, not
  // the part that could be decoded.
  corrupt.resize(corrupt.size() / 2);
  std::vector<uint8_t> garbage = {0xff, 0xff, 0xff, 0xff, 0x00, 0x13};
  // Three logo names are given the same compressed bytes, and each must decode to the full image.
  AssetProvider provider({{"/index.html", page_stream, page.size()},
                          {"/brolt-logo.png", logo_stream, logo.size()},
                          {"/Brolt-Transparent.png", logo_stream, logo.size()},
                          {"/Brolt-TransparentBIG.png", logo_stream, logo.size()},
                          {"/cut.js", corrupt, page.size()},
                          {"/garbage.js", garbage, 10}},
                         {});
  EXPECT_EQ(provider.get("/index.html"), page);
  // Keys match exactly: a missing leading slash or a different capital letter finds nothing.
  EXPECT_EQ(provider.get("index.html"), std::nullopt);
  EXPECT_EQ(provider.get("/Index.html"), std::nullopt);
  EXPECT_EQ(provider.get("/brolt-logo.png"), logo);
  EXPECT_EQ(provider.get("/Brolt-Transparent.png"), logo);
  EXPECT_EQ(provider.get("/Brolt-TransparentBIG.png"), logo);
  EXPECT_EQ(provider.get("/cut.js"), std::nullopt);
  EXPECT_EQ(provider.get("/garbage.js"), std::nullopt);
  EXPECT_TRUE(provider.page_hashes("/index.html").empty());
  EXPECT_EQ(mime_type_for("/assets/index-x.js"), "text/javascript");
  EXPECT_EQ(mime_type_for("/world-countries.json"), "application/json");
}

TEST(AppIcon, ThirtyTwoSquareRgba) {
  // 32 rows of 32 pixels at 4 bytes each make 4096 bytes.
  EXPECT_EQ(app_icon_rgba().size(), 4096u);
  EXPECT_EQ(app_icon_rgba()[3], 0);  // a transparent corner
  // Row 16, column 16 is pixel 528, so its bytes start at 2112 and its alpha value is at 2115.
  const size_t centre = (16 * 32 + 16) * 4;
  EXPECT_EQ(app_icon_rgba()[centre + 3], 255);
}

}  // namespace
}  // namespace brolt::manifest
