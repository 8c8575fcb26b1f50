/*
 * Checks the URL guard and the probe that asks a server about a download before it starts. The
 * guard tests call the address, URL and login checks directly, with a resolver that answers from a
 * table. The probe tests start a local server whose script chooses each answer, run probe_url
 * against it, and then compare both the result and the requests the server recorded. The request
 * record matters as much as the result, since it shows when the probe falls back from HEAD to GET
 * and when it stops.
 */
#include <gtest/gtest.h>

#include "desktop/core/downloader/url_probe.h"
#include "testing/servers/download_server.h"

namespace brolt {
namespace {

// A resolver that answers from a table instead of the system's.
NetworkPolicy policy_with(std::map<std::string, std::vector<std::string>> names) {
  NetworkPolicy p = default_network_policy();
  // The table is captured by value, so the resolver stays valid after the argument is gone. Only
  // this hook is replaced; the rest of the default policy, including its address refusals, still
  // applies.
  p.resolve = [names](const std::string& host, const std::string&) -> Result<std::vector<std::string>> {
    auto it = names.find(host);
    if (it == names.end()) return fail("Name or service not known");
    return it->second;
  };
  return p;
}

TEST(UrlGuard, PrivateAddressTable) {
  for (const char* a : {"0.0.0.0", "10.1.2.3", "100.64.0.1", "127.0.0.1", "127.255.0.9", "169.254.1.1", "172.16.0.1",
                        "172.31.255.255", "192.168.1.1", "255.255.255.255", "::", "::1", "fc00::1", "fd12::3",
                        "fe80::1", "::ffff:127.0.0.1", "::ffff:10.0.0.1"}) {
    EXPECT_TRUE(is_private_or_loopback(a)) << a;
  }
  for (const char* a : {"100.128.0.1", "172.32.0.1", "8.8.8.8", "0.0.0.1", "224.0.0.1", "198.18.0.1", "2001:db8::1",
                        "::ffff:8.8.8.8", "fec0::1"}) {
    EXPECT_FALSE(is_private_or_loopback(a)) << a;
  }
}

TEST(UrlGuard, ValidationMessages) {
  // The mixed name has one public and one private address. A single private address is enough to
  // refuse the name, and the message must quote that address, not the first one returned.
  auto policy =
      policy_with({{"files.example.com", {"93.184.216.34"}}, {"mixed.example.com", {"93.184.216.34", "192.168.0.7"}}});
  struct Case {
    std::string url, error;
  } cases[] = {
      {"ftp://files.example.com/a.iso", "Disallowed URL scheme: ftp"},
      {"HTTPS://files.example.com/a.iso", ""},
      {"http://localhost:8080/a", "Disallowed local/internal hostname"},
      {"http://NAS.local/a", "Disallowed local/internal hostname"},
      {"http://db.internal/a", "Disallowed local/internal hostname"},
      {"http://router.lan/a", "Disallowed local/internal hostname"},
      {"http://a.localhost/a", "Disallowed local/internal hostname"},
      {"http://127.0.0.1/a", "Target URL points to private or loopback IP (127.0.0.1)"},
      {"http://10.1.2.3/a", "Target URL points to private or loopback IP (10.1.2.3)"},
      {"http://100.64.0.1/a", "Target URL points to private or loopback IP (100.64.0.1)"},
      {"http://169.254.1.1/a", "Target URL points to private or loopback IP (169.254.1.1)"},
      {"http://100.128.0.1/a", ""},
      {"http://172.32.0.1/a", ""},
      {"http://mixed.example.com/a", "Target URL resolves to private or loopback IP (192.168.0.7)"},
      {"http://[::1]/a", "DNS resolution failed for [::1]: Name or service not known"},
  };
  for (const auto& c : cases) {
    auto r = validate_download_url(c.url, policy);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.url << ": " << (r ? "" : r.error());
    } else {
      // ASSERT leaves the test at once, so error() is not read from a result that holds a success.
      ASSERT_FALSE(r) << c.url;
      EXPECT_EQ(r.error(), c.error) << c.url;
    }
  }
  // Only the prefix is fixed here, which leaves the parser's detail after it free to change.
  auto bad = validate_download_url("not a url", policy);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("Invalid URL: "));
  EXPECT_FALSE(validate_download_url("file:///etc/passwd", policy));
}

TEST(UrlGuard, LoginMarkers) {
  EXPECT_TRUE(looks_like_login_url("https://example.com/login?next=/f.zip", ""));
  EXPECT_TRUE(looks_like_login_url("https://auth.example.com/f.zip", ""));
  EXPECT_TRUE(looks_like_login_url("https://example.com/signin", ""));
  // The second argument supplies an additional host to treat as a login page. It matches here
  // although the URL's host has the extra label "my" in front.
  EXPECT_TRUE(looks_like_login_url("https://my.isp-portal.net/x", "isp-portal.net"));
  // Ordinary files whose names merely begin with a marker are not sign-in pages.
  EXPECT_FALSE(looks_like_login_url("https://example.com/authors/book.pdf", ""));
  EXPECT_FALSE(looks_like_login_url("https://authority.example/x.zip", ""));
  EXPECT_FALSE(looks_like_login_url("https://example.com/loginsight/a.iso", ""));
}

// GoogleTest builds a new fixture for each test, so a test may change policy or opts without
// affecting the others.
class ProbeTest : public ::testing::Test {
 protected:
  NetworkPolicy policy = loopback_allowed_policy();
  ProbeOptions opts;
};

TEST_F(ProbeTest, Scenarios) {
  auto body = make_test_payload(5000);
  // For a case with an error, size, ranges and filename are placeholders that are not compared.
  // The request count is compared for every case.
  struct Case {
    std::string name;
    DownloadServerOptions server;
    std::function<DownloadServerAction(const DownloadServerRequest&)> script;
    std::string error;
    uint64_t size;
    bool ranges;
    std::string filename;
    int requests;
  };
  DownloadServerOptions plain{body};
  DownloadServerOptions no_ranges{body};
  no_ranges.accept_ranges = false;
  DownloadServerOptions no_length{body};
  no_length.send_content_length = false;
  // Ranges are switched off too, so the answer to HEAD carries neither a length nor a sign of
  // range support.
  no_length.accept_ranges = false;
  // A body of zero bytes must end in the same error as a missing length, so a length of 0 is not
  // accepted as a size.
  DownloadServerOptions empty{std::make_shared<std::string>()};
  empty.accept_ranges = false;
  DownloadServerOptions raw_utf8{body};
  // The two escaped bytes are the UTF-8 form of an accented e, sent raw in the header. The probe
  // must drop such a name and fall back to file.bin, the name it also gives when there is no
  // disposition.
  raw_utf8.content_disposition = "attachment; filename=\"caf\xc3\xa9.txt\"";
  DownloadServerOptions named{body};
  named.content_disposition = "attachment; filename=\"report.pdf\"";
  // Only HEAD is cut off; the GET that follows gets the server's normal answer. This is the one
  // case in the table that expects two requests.
  auto reset_head = [](const DownloadServerRequest& r) {
    DownloadServerAction a;
    a.close_without_answer = r.method == "HEAD";
    return a;
  };
  auto status = [](int code) {
    // The code is captured by value because the server calls the inner lambda after the outer one
    // has returned.
    return [code](const DownloadServerRequest&) {
      DownloadServerAction a;
      a.status = code;
      return a;
    };
  };
  // Combined with no_ranges, this makes the added header the only statement about ranges. "Bytes"
  // must count despite its capital letter, and "none" must not count as support.
  auto header = [](std::string k, std::string v) {
    return [k, v](const DownloadServerRequest&) {
      DownloadServerAction a;
      a.headers = {{k, v}};
      return a;
    };
  };
  std::vector<Case> cases = {
      {"head ok", plain, nullptr, "", 5000, true, "file.bin", 1},
      {"head reset then ranged get", plain, reset_head, "", 5000, true, "file.bin", 2},
      {"no ranges", no_ranges, nullptr, "", 5000, false, "file.bin", 1},
      {"Accept-Ranges Bytes", no_ranges, header("Accept-Ranges", "Bytes"), "", 5000, true, "file.bin", 1},
      {"Accept-Ranges none", no_ranges, header("Accept-Ranges", "none"), "", 5000, false, "file.bin", 1},
      {"no length", no_length, nullptr, "Content-Length missing or unsegmented", 0, false, "", 1},
      {"zero length", empty, nullptr, "Content-Length missing or unsegmented", 0, false, "", 1},
      {"403", plain, status(403), "HTTP 403 Forbidden", 0, false, "", 1},
      {"401", plain, status(401), "HTTP 401 Unauthorized", 0, false, "", 1},
      {"404 is not retried with GET", plain, status(404), "HTTP 404", 0, false, "", 1},
      {"non-ASCII disposition ignored", raw_utf8, nullptr, "", 5000, true, "file.bin", 1},
      {"disposition name", named, nullptr, "", 5000, true, "report.pdf", 1},
  };
  for (auto& c : cases) {
    // A new server for each case makes its request record start empty, so the count below belongs
    // to this probe alone.
    DownloadServer server(c.server, c.script);
    auto r = probe_url(server.url(), std::nullopt, policy, opts);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error();
      EXPECT_EQ(r->content_length, c.size) << c.name;
      EXPECT_EQ(r->accepts_ranges, c.ranges) << c.name;
      EXPECT_EQ(r->filename, c.filename) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), c.error) << c.name;
    }
    // This runs after failures as well: an HTTP error status answered to HEAD is final, and the
    // expected count of 1 shows that no GET follows it.
    EXPECT_EQ(server.requests().size(), static_cast<size_t>(c.requests)) << c.name;
  }
}

TEST_F(ProbeTest, RangedGetWithUnknownTotalUsesContentLength) {
  DownloadServer server({make_test_payload(5000)}, [](const DownloadServerRequest& r) {
    DownloadServerAction a;
    a.close_without_answer = r.method == "HEAD";
    // A star in place of the total is the standard Content-Range form for an unknown size, so the
    // 5000 bytes cannot be learned from that header.
    a.total_label = "*";
    return a;
  });
  auto r = probe_url(server.url(), std::nullopt, policy, opts);
  ASSERT_TRUE(r) << r.error();
  // The range 0-0 covers one byte, so the partial answer has a Content-Length of 1, and that value
  // is what the probe reports.
  EXPECT_EQ(r->content_length, 1u);
  EXPECT_TRUE(r->accepts_ranges);
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].method, "GET");
  EXPECT_EQ(reqs[1].range, "bytes=0-0");
}

TEST_F(ProbeTest, RedirectsAreCheckedAndCounted) {
  auto body = make_test_payload(100);
  DownloadServer server({body}, [](const DownloadServerRequest& r) {
    DownloadServerAction a;
    if (r.target == "/to-private") a.redirect = "http://192.168.1.20/x.bin";
    if (r.target.starts_with("/hop")) {
      // Cutting four characters removes "/hop" and leaves the number. Each hop redirects to the
      // next lower one until /hop0 answers normally, so /hop5 causes five redirects and /hop6
      // causes six.
      int n = std::stoi(r.target.substr(4));
      if (n > 0) a.redirect = "/hop" + std::to_string(n - 1);
    }
    if (r.target == "/signin") a.status = 401;
    if (r.target == "/to-signin") a.redirect = "/signin";
    return a;
  });
  NetworkPolicy guarded = loopback_allowed_policy();
  guarded.refuse_address = [](const std::string& a) { return a != "127.0.0.1" && is_private_or_loopback(a); };

  auto refused = probe_url(server.url("/to-private"), std::nullopt, guarded, opts);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Target URL points to private or loopback IP (192.168.1.20)");
  // This must be read before the next probe, because the record keeps growing while the server
  // lives.
  EXPECT_EQ(server.requests().size(), 1u);  // no GET after a refused redirect

  // Five redirects are the most that may succeed; the sixth turns the probe into a failed request.
  EXPECT_TRUE(probe_url(server.url("/hop5"), std::nullopt, guarded, opts));
  auto too_many = probe_url(server.url("/hop6"), std::nullopt, guarded, opts);
  ASSERT_FALSE(too_many);
  EXPECT_TRUE(too_many.error().starts_with("Probe request failed: ")) << too_many.error();

  auto login = probe_url(server.url("/to-signin"), std::nullopt, guarded, opts);
  ASSERT_FALSE(login);
  EXPECT_EQ(login.error(), "Login redirect detected");  // judged on the URL reached
}

TEST_F(ProbeTest, LoginCheckComesBeforeStatus) {
  DownloadServer server({make_test_payload(10)}, [](const DownloadServerRequest&) {
    DownloadServerAction a;
    a.status = 401;
    return a;
  });
  auto r = probe_url(server.url("/signin"), std::nullopt, policy, opts);
  ASSERT_FALSE(r);
  // The same status on an ordinary path gives "HTTP 401 Unauthorized", so this text proves that
  // the URL was judged first.
  EXPECT_EQ(r.error(), "Login redirect detected");
}

TEST_F(ProbeTest, RefererVariants) {
  DownloadServer server({make_test_payload(10)});
  // Without a given referer the probe derives one from the URL, keeping scheme and host but
  // dropping the port, path and query.
  ASSERT_TRUE(probe_url(server.url("/a/b.bin?q=1"), std::nullopt, policy, opts));
  // A referer of spaces is not the same as none given: it suppresses the header instead of causing
  // one to be derived.
  ASSERT_TRUE(probe_url(server.url(), std::string("   "), policy, opts));
  ASSERT_TRUE(probe_url(server.url(), std::string("  https://page.example/p  "), policy, opts));
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].referer, "http://127.0.0.1/");
  EXPECT_FALSE(reqs[1].has_referer);
  EXPECT_EQ(reqs[2].referer, "https://page.example/p");
}

TEST_F(ProbeTest, SlowHeadTimesOut) {
  DownloadServer server({make_test_payload(10)}, [](const DownloadServerRequest&) {
    DownloadServerAction a;
    a.head_delay_ms = 2000;
    return a;
  });
  // The server delays its answer by 2000 ms, well past this limit. The expected message is a fixed
  // text that does not vary with the timeout set here.
  opts.timeout = std::chrono::milliseconds(300);
  auto r = probe_url(server.url(), std::nullopt, policy, opts);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Probe timeout (>3s)");
}

// A name that passes the up-front check but connects to a private address
// (DNS rebinding) is refused when curl is about to connect.
TEST_F(ProbeTest, ConnectTimeCheckRefusesRebinding) {
  DownloadServer server({make_test_payload(10)});
  // The default policy is needed here, since the loopback one would let the connection through.
  NetworkPolicy p = default_network_policy();
  p.resolve = [](const std::string&, const std::string&) -> Result<std::vector<std::string>> {
    return std::vector<std::string>{"93.184.216.34"};
  };
  std::string port = std::to_string(server.port());
  // The entry has curl's host:port:address form, so the port must equal the one in the URL for the
  // pin to apply. The resolver above reports a public address, while the connection itself would
  // go to 127.0.0.1.
  p.pinned_addresses = {"files.example.com:" + port + ":127.0.0.1"};
  auto r = probe_url("http://files.example.com:" + port + "/f.bin", std::nullopt, p, opts);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Target URL resolves to private or loopback IP (127.0.0.1)");
  // An empty record shows that the refusal came before any HTTP request was sent, not after an
  // answer.
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace brolt
