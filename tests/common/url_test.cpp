/*
 * Feeds a table of URLs through parse_url and compares each part it returns, then checks that
 * malformed texts yield an error.
 */
#include "common/url.h"

#include <gtest/gtest.h>

namespace brolt {
namespace {

TEST(Url, PartsFromTheOneParser) {
  struct Case {
    std::string text;
    std::string scheme;
    std::optional<std::string> host, port;
    std::string path;
    std::optional<std::string> query;
  } cases[] = {
      {"HTTPS://Example.COM", "https", "example.com", std::nullopt, "/", std::nullopt},
      {"https://a.x.co@evil.com/p", "https", "evil.com", std::nullopt, "/p", std::nullopt},  // user info is not host
      {"http://[::1]:8080/a/../b?q=1", "http", "[::1]", "8080", "/b", "q=1"},                // dot segments removed
      {"brolt-app://localhost/index.html", "brolt-app", "localhost", std::nullopt, "/index.html", std::nullopt},
      {"about:blank", "about", std::nullopt, std::nullopt, "blank", std::nullopt},  // opaque: no authority
  };
  for (const auto& c : cases) {
    auto u = parse_url(c.text);
    // ASSERT leaves the test here, so a failed result is not dereferenced below.
    ASSERT_TRUE(u) << c.text << ": " << u.error();
    EXPECT_EQ(u->scheme, c.scheme) << c.text;
    EXPECT_EQ(u->host, c.host) << c.text;
    EXPECT_EQ(u->port, c.port) << c.text;
    EXPECT_EQ(u->path, c.path) << c.text;
    EXPECT_EQ(u->query, c.query) << c.text;
  }
  // In order: no scheme, a scheme starting with a digit, a space in the host, a port above 65535.
  for (const char* bad : {"not a url", "1http://x/", "http://exa mple.com/", "http://host:99999/"})
    EXPECT_FALSE(parse_url(bad)) << bad;
}

}  // namespace
}  // namespace brolt
