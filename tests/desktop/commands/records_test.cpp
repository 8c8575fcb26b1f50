/*
 * Pins the exact JSON text written for settings, usage, network and quota records, and the exact
 * results and error messages of reading received records back. The writer tests fill a record,
 * pass it to to_json and compare the whole string, so key order, null for an absent optional and
 * the form of numbers are all part of what is checked. Readers given an already parsed value
 * report the fault alone, while those given text add the line and column where reading stopped.
 * The tests share no state, so they can run in any order.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "common/json_util.h"
#include "common/received_records.h"
#include "desktop/core/network/network_records.h"
#include "desktop/core/quota/quota_records.h"
#include "desktop/core/settings/settings_file.h"
#include "desktop/core/usage/usage_records.h"

namespace brolt {
namespace {

using nlohmann::json;

TEST(JsonWriter, StringsFloatsAndIntegers) {
  // The two UTF-8 bytes C3 A9 and the slash pass through unchanged. Control characters with a
  // short escape use it, while \x01 and \x1f have none and become four lower-case hex digits.
  EXPECT_EQ(json_quote("a\x01\"\xC3\xA9\\/\n\r\t\b\f\x1f"), "\"a\\u0001\\\"\xC3\xA9\\\\/\\n\\r\\t\\b\\f\\u001f\"");
  EXPECT_EQ(json_float(100), "100.0");
  EXPECT_EQ(json_float(0), "0.0");
  EXPECT_EQ(json_float(-0.5), "-0.5");
  // The sum is not the double nearest to 0.3, so all 17 digits are needed for the text to read
  // back as the same value.
  EXPECT_EQ(json_float(0.1 + 0.2), "0.30000000000000004");
  // Plain digits in the everyday range, exponents beyond it.
  EXPECT_EQ(json_float(100000), "100000.0");
  // The plain range reaches at least from 0.0001 up to 16 digits before the point; 1e16 and 1.5e-7
  // lie outside it.
  EXPECT_EQ(json_float(0.0001), "0.0001");
  EXPECT_EQ(json_float(4958031089410538.0), "4958031089410538.0");
  // A whole mantissa gets no ".0" once there is an exponent, and the exponent carries its sign and
  // at least two digits, as in e+16 and e-07.
  EXPECT_EQ(json_float(-1e16), "-1e+16");
  EXPECT_EQ(json_float(1.5e-7), "1.5e-07");
  EXPECT_EQ(json_float(1.7976931348623157e308), "1.7976931348623157e+308");
  // JSON has no form for NaN or infinity, so both become null. A reader that requires a number
  // then refuses that null, as the benchmark round trip below shows.
  EXPECT_EQ(json_float(std::nan("")), "null");
  EXPECT_EQ(json_float(-std::numeric_limits<double>::infinity()), "null");
  // The largest unsigned and smallest signed 64-bit values must keep every digit; a detour through
  // double would round the first to 18446744073709551616.
  EXPECT_EQ(JsonText::unsigned_int(18446744073709551615u).text, "18446744073709551615");
  EXPECT_EQ(JsonText::signed_int(std::numeric_limits<std::int64_t>::min()).text, "-9223372036854775808");
}

TEST(ResultRecords, GoldenForms) {
  // Pins the defaults as well as the layout: reset_day 1, telemetry_opt_in and
  // windows_update_delay_enabled are not zero values, so changing a default breaks this text and
  // the quota status below that embeds it.
  EXPECT_EQ(
      to_json(Config{}).text,
      R"({"quota_bytes":0,"quota_gb":0.0,"reset_day":1,"telemetry_opt_in":true,"broadband_mode":null,)"
      R"("quota_setup_completed":false,"starting_used_bytes":0,"smart_reset_day":null,"windows_update_delay_enabled":true})");

  // Each counter gets a different number, so two fields swapped in the writer would show up in the
  // text.
  UsageTotals totals{1, 2, 3, 4, 5, 6, 7, 8, {}};
  EXPECT_EQ(to_json(totals).text,
            R"({"today_bytes":1,"today_sent":2,"today_received":3,"weekly_bytes":4,"monthly_30d_bytes":5,)"
            R"("yearly_bytes":6,"cycle_bytes":7,"lifetime_bytes":8,"top_processes":[]})");
  // The percentage is a floating-point field, so a whole 50 is written as 50.0, while the byte
  // counts beside it stay plain integers.
  totals.top_processes = {{"a.exe", 1, 2, 3, 50}, {"b", 0, 0, 0, 12.5}};
  EXPECT_EQ(to_json(totals.top_processes).text,
            R"([{"process_name":"a.exe","bytes_sent":1,"bytes_received":2,"total_bytes":3,"percentage_of_today":50.0},)"
            R"({"process_name":"b","bytes_sent":0,"bytes_received":0,"total_bytes":0,"percentage_of_today":12.5}])");

  // The initialiser is positional, so a reordered struct member would shift these values. The
  // three empty optionals must appear as null keys, not be left out.
  OutageNotification notice{7,  "brolt_anon_x", std::nullopt, std::nullopt, std::nullopt, "outage", 1700000000,
                            "", "ok",           false,        "Down"};
  const std::string notice_json =
      R"({"id":7,"device_id":"brolt_anon_x","isp":null,"city":null,"district":null,"issue_type":"outage",)"
      R"("reported_at":1700000000,"formatted_time":"","response_status":"ok","dismissed":false,"message":"Down"})";
  EXPECT_EQ(to_json(notice).text, notice_json);
  EXPECT_EQ(to_json(OutageDetectorStatus{"d", std::nullopt}).text, R"({"device_id":"d","active_notification":null})");
  // A nested record has to give the same text as it does on its own, which is why notice_json is
  // spliced in here unchanged.
  EXPECT_EQ(to_json(OutageDetectorStatus{"d", notice}).text,
            R"({"device_id":"d","active_notification":)" + notice_json + "}");
  EXPECT_EQ(to_json(std::optional<OutageNotification>{}).text, "null");

  // Only watchdog_enabled is set; the rest shows what a default status looks like, with null for
  // the unset optionals and 0 for the heal counter.
  ShieldStatus absent;
  absent.watchdog_enabled = true;
  const std::string absent_json =
      R"({"installed":false,"running":false,"active_profile":null,"active_profile_name":null,"uptime_seconds":null,)"
      R"("watchdog_enabled":true,"auto_heals_count":0,"last_auto_heal_at":null,"isp_detected":null,)"
      R"("country_detected":null,"error":null})";
  EXPECT_EQ(to_json(absent).text, absent_json);

  ProbeResult probe{"t", "S", true, 12, std::nullopt, 204};
  const std::string probe_json =
      R"({"target":"t","service_name":"S","reachable":true,"latency_ms":12,"error":null,"status_code":204})";
  EXPECT_EQ(to_json(probe).text, probe_json);
  // Three levels of nesting are checked at once: a result holds candidate scores, a score holds
  // probes, and the shield status follows as a sibling of the scores.
  AutotuneResult tune{"p1", "One", {{"p1", "One", 1, 2, 30, "ok", {probe}}}, absent};
  EXPECT_EQ(to_json(tune).text,
            R"({"best_profile_id":"p1","best_profile_name":"One","candidate_scores":[{"profile_id":"p1",)"
            R"("profile_name":"One","reachable_count":1,"total_count":2,"avg_latency_ms":30,"status":"ok","probes":[)" +
                probe_json + R"(]}],"active_status":)" + absent_json + "}");

  EXPECT_EQ(to_json(PingSample{1, 20, 3, 1700000000, "", true}).text,
            R"({"id":1,"ping_ms":20,"jitter_ms":3,"recorded_at":1700000000,"formatted_time":"","is_vpn":true})");
  EXPECT_EQ(to_json(SpeedTestRecord{2, 100, 9.5, 20, 3, "normal", 5, "", std::nullopt}).text,
            R"({"id":2,"download_mbps":100.0,"upload_mbps":9.5,"ping_ms":20,"jitter_ms":3,"throttle_status":"normal",)"
            R"("recorded_at":5,"formatted_date":"","source":null})");
  // An empty list is written as [], never as null, so a reader can tell it from an absent
  // optional.
  EXPECT_EQ(to_json(DnsLatencyResult{1, 2, 3, 4, true, {}}).text,
            R"({"latency_ms":1,"min_ms":2,"max_ms":3,"jitter_ms":4,"dnssec":true,"samples":[]})");
  EXPECT_EQ(to_json(EndpointLatencyResult{1, 2, 3, 4, {5, 6}}).text,
            R"({"median_ms":1,"min_ms":2,"max_ms":3,"jitter_ms":4,"samples":[5,6]})");
  EXPECT_EQ(to_json(SystemDnsInfo{std::nullopt, {}, true}).text,
            R"({"adapter_name":null,"current_dns":[],"is_dhcp":true})");
  // A NaN speed ends up as null, in the text no different from an optional without a value.
  EXPECT_EQ(to_json(AdapterDetails{"wifi", std::nan("")}).text, R"({"medium":"wifi","link_speed_mbps":null})");

  QuotaAndPauseStatus q;
  q.cycle_start = "Jan 01, 2026";
  // The whole Config is nested under "config", so windows_update_delay_enabled appears twice with
  // different defaults: true inside the config and false in the outer status.
  EXPECT_EQ(to_json(q).text,
            R"({"monthly_quota_bytes":0,"used_bytes":0,"projected_bytes":0,"projected_percentage":0.0,)"
            R"("current_used_percentage":0.0,"days_elapsed":0.0,"days_remaining":0.0,"total_cycle_days":0.0,)"
            R"("cycle_start":"Jan 01, 2026","next_reset":"","has_headroom":false,"pause_active":false,)"
            R"("pause_end_time":null,"service_running":false,"broadband_mode":null,"config":)" +
                to_json(Config{}).text +
                R"(,"windows_update_delay_enabled":false,"windows_update_stage":"","windows_update_message":""})");
}

TEST(ReceivedRecords, BenchmarkResultWrittenAndReadBack) {
  // Ten values are given and the eleventh member, stored, keeps its default of false, which the
  // expected text ends with.
  BenchmarkResult r{100, std::nan(""), 20, 3, "Normal", false, std::nullopt, "wifi", 866.7, true};
  const std::string text = to_json(r).text;
  EXPECT_EQ(text,
            R"({"download_mbps":100.0,"upload_mbps":null,"ping_ms":20,"jitter_ms":3,"status":"Normal","is_vpn":false,)"
            R"("vpn_warning":null,"connection_medium":"wifi","link_speed_mbps":866.7,"wifi_bottleneck_detected":true,)"
            R"("stored":false})");
  // The NaN speed was written as null, but upload_mbps must be a number, so this record cannot
  // make the round trip. The message has no position because the reader sees a parsed value, not
  // text.
  auto back = read_benchmark_result(json::parse(text));
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error(), "invalid type: null, expected f64");
  r.upload_mbps = 9;
  EXPECT_EQ(read_benchmark_result(json::parse(to_json(r).text)), r);

  // Five keys are enough. Left-out booleans become false, left-out optionals stay empty, the
  // unknown key "extra" is skipped with its nested content, and the integer 95 is accepted for a
  // floating-point field.
  auto minimal = read_benchmark_result(
      json::parse(R"({"download_mbps":95,"upload_mbps":1.5,"ping_ms":1,"jitter_ms":0,"status":"x","extra":[{}]})"));
  ASSERT_TRUE(minimal);
  EXPECT_EQ(*minimal, (BenchmarkResult{95, 1.5, 1, 0, "x", false, std::nullopt, std::nullopt, std::nullopt, false}));
  EXPECT_EQ(
      read_benchmark_result(json::parse(R"({"download_mbps":1,"upload_mbps":1,"ping_ms":1,"jitter_ms":0})")).error(),
      "missing field `status`");
}

TEST(ReceivedRecords, ValueFormsOfGeoAndOverrides) {
  // An empty object is valid: no key is required, text fields stay empty and the three flags
  // become false.
  auto geo = read_geo_connection_info(json::object());
  ASSERT_TRUE(geo);
  EXPECT_FALSE(geo->ip || geo->isp || geo->org || geo->city || geo->region || geo->country || geo->countryCode ||
               geo->as);
  EXPECT_FALSE(geo->mobile || geo->proxy || geo->hosting);
  // The array form needs 11 elements. Sizes 7, 8, 9 and 10 all give the same message with length
  // 10, so the number in it is not the size of the array.
  for (std::size_t n = 7; n <= 10; ++n) {
    json arr = json::array();
    for (std::size_t i = 0; i < n; ++i) arr.push_back(i < 7 ? json(nullptr) : json(false));
    EXPECT_EQ(read_geo_connection_info(arr).error(),
              "invalid length 10, expected struct GeoConnectionInfo with 11 elements");
  }
  EXPECT_EQ(read_geo_connection_info(json::parse("\"x\"")).error(),
            "invalid type: string \"x\", expected struct GeoConnectionInfo");
  EXPECT_EQ(read_test_mode_overrides(json::parse(R"({"mock_server_port":1})")).error(), "missing field `enabled`");
  // Members are visited in byte order of their keys: the first faulty one in
  // that order is reported.
  EXPECT_EQ(read_test_mode_overrides(json::parse(R"({"raw_lat":"n","enabled":1})")).error(),
            "invalid type: integer `1`, expected a boolean");
  // The integer 30 is accepted where a floating-point value is kept, and 71 is read as an unsigned
  // number.
  auto o = read_test_mode_overrides(json::parse(R"({"enabled":true,"mock_adapter_if_type":71,"raw_lat":30})"));
  ASSERT_TRUE(o);
  EXPECT_EQ(o->mock_adapter_if_type, 71u);
  EXPECT_EQ(o->raw_lat, 30.0);
}

struct TextCase {
  const char* text;
  const char* error;  // nullptr: accepted
};

TEST(ReceivedRecords, HandoffPayloadTexts) {
  // Columns count from 1 and name the last character read: in {"url":"a","url":"b"} the second key
  // closes at column 16. A newline raises the line and restarts the column, and empty input gives
  // column 0. Keys are case sensitive, so "Url" is merely unknown, while a key whose value was
  // null still counts as seen. In array form one element is too few, four are enough, and a
  // seventh is refused.
  const TextCase cases[] = {
      {R"({"url":"a","Url":"b","z":{"q":[1,{"r":[]},"s"],"t":null}})", nullptr},
      {R"({"url":"a","url":"b"})", "duplicate field `url` at line 1 column 16"},
      {R"({"filename":null,"filename":"x","url":"a"})", "duplicate field `filename` at line 1 column 27"},
      {R"({"filename":"a"})", "missing field `url` at line 1 column 16"},
      {"{\n\"filename\":\"a\"\n}", "missing field `url` at line 3 column 1"},
      {R"(["http://x"])", "invalid length 1, expected struct HandoffPayload with 6 elements at line 1 column 12"},
      {R"(["u",null,null,null])", nullptr},
      {R"(["u",null,null,null,null,null])", nullptr},
      {R"(["u",null,null,null,null,null,1])", "trailing characters at line 1 column 31"},
      {R"(["u",null,null,null,null,null,])", "trailing comma at line 1 column 31"},
      {"{\"url\":\"a\"} \t\r\n ", nullptr},
      {R"({"url":"a"} x)", "trailing characters at line 1 column 13"},
      {R"({"url":"a","connections":-1})", "invalid value: integer `-1`, expected usize at line 1 column 27"},
      {R"({"url":"a","known_size":1.5})", "invalid type: floating point `1.5`, expected u64 at line 1 column 27"},
      {R"({"url":"a","known_size":"5"})", "invalid type: string \"5\", expected u64 at line 1 column 27"},
      {R"({"url":5})", "invalid type: integer `5`, expected a string at line 1 column 8"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {"x", "expected value at line 1 column 1"},
      {"5", "invalid type: integer `5`, expected struct HandoffPayload at line 1 column 1"},
      {"\"u\"", "invalid type: string \"u\", expected struct HandoffPayload at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {R"({"url":"a",})", "trailing comma at line 1 column 12"},
      {R"({"url" "a"})", "expected `:` at line 1 column 8"},
      {R"({"url":"a" "b"})", "expected `,` or `}` at line 1 column 12"},
      {R"({1:2})", "key must be a string at line 1 column 2"},
      {R"({"url":"a)", "EOF while parsing a string at line 1 column 9"},
      {R"({"url":"a\q"})", "invalid escape at line 1 column 11"},
      {"{\"url\":\"a\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 10"},
      {R"({"url":"\ud800"})", "unexpected end of hex escape at line 1 column 15"},
      {R"({"url":"\ud800\u0041"})", "lone leading surrogate in hex escape at line 1 column 20"},
      {R"({"url":"\udc00"})", "invalid unicode code point at line 1 column 14"},
      {R"({"url":"a","z":[1,]})", "trailing comma at line 1 column 19"},
      {R"({"url":"a","z":[1 2]})", "expected `,` or `]` at line 1 column 19"},
      {R"({"url":"a","z":tru})", "expected ident at line 1 column 19"},
      {R"({"url":"a","z":01})", "invalid number at line 1 column 17"},
      {R"({"url":"a","z":1e999})", "number out of range at line 1 column 20"},
  };
  for (const auto& c : cases) {
    auto r = parse_handoff_payload(c.text);
    if (c.error) {
      // Stops the test on an unexpected success, since error() may be read only from a result that
      // failed.
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error(), c.error) << c.text;
    } else {
      EXPECT_TRUE(r) << c.text << ": " << r.error();
    }
  }
  // The value "b" under "Url" must not reach url, and fields that were not sent stay empty.
  auto only_url = parse_handoff_payload(R"({"url":"a","Url":"b","z":{"q":[1,{"r":[]},"s"]}})");
  EXPECT_EQ(*only_url, (HandoffPayload{"a", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
  auto full = parse_handoff_payload(R"(["u\u00e9","f","d",4,1024,"https://r"])");
  EXPECT_EQ(*full, (HandoffPayload{"u\xC3\xA9", "f", "d", 4, 1024, "https://r"}));
}

TEST(ReceivedRecords, NestedUnknownValuesAreSkippedUpToTheDepthLimit) {
  // Puts the given number of brackets inside an object, so the total depth is one more than the
  // argument. The url comes after them, which shows that reading goes on properly once the unknown
  // value is skipped.
  auto nested = [](std::size_t depth) {
    return R"({"z":)" + std::string(depth, '[') + std::string(depth, ']') + R"(,"url":"a"})";
  };
  // The object uses one level, so kJsonMaxDepth - 1 brackets reach the limit exactly and must
  // still pass.
  auto r = parse_handoff_payload(nested(kJsonMaxDepth - 1));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->url, "a");
  // Far deeper input is refused at the limit, without recursion.
  auto deep = parse_handoff_payload(nested(200000));
  ASSERT_FALSE(deep);
  // Only the start of the message is compared; the column follows from the limit and is left open.
  EXPECT_TRUE(deep.error().starts_with("recursion limit exceeded at line 1 column ")) << deep.error();
  // The brackets stand where a key is expected and are never closed, so only the refusal itself is
  // checked.
  std::string open = R"({"z":{)" + std::string(100, '[');
  EXPECT_FALSE(parse_handoff_payload(open));
}

TEST(ReceivedRecords, GeoConnectionInfoText) {
  // "lat" has no field in the record and is skipped; "hosting" is not sent and becomes false.
  auto geo = read_geo_connection_info_text(
      R"({"ip":"1.2.3.4","isp":"Acme","countryCode":"EG","proxy":true,"as":"AS1 Acme","lat":30.1})");
  ASSERT_TRUE(geo) << geo.error();
  EXPECT_EQ(geo->isp, "Acme");
  EXPECT_EQ(geo->countryCode, "EG");
  EXPECT_TRUE(geo->proxy);
  EXPECT_FALSE(geo->hosting);
  // A flag may be left out but not be null. Column 14 is the last letter of null.
  EXPECT_EQ(read_geo_connection_info_text(R"({"mobile":null})").error(),
            "invalid type: null, expected a boolean at line 1 column 14");
}

TEST(ReceivedRecords, OptimizerSnapshotTextsAndForms) {
  NetworkOptimizerSnapshot s;
  s.timestamp = "2026-01-02T03:04:05+02:00";
  s.applied_preset = "gaming";
  s.tcp_autotuning = "normal";
  s.mtu = 1500;
  EXPECT_EQ(to_json(s).text,
            R"({"timestamp":"2026-01-02T03:04:05+02:00","applied_preset":"gaming","adapter_name":null,)"
            R"("dns_servers":[],"is_dhcp":false,"metered_connection":false,"delivery_optimization_p2p":false,)"
            R"("tcp_autotuning":"normal","eee_enabled":null,"congestion_provider":null,"rss_enabled":null,)"
            R"("ecn_enabled":null,"mtu":1500})");
  // Pretty text indents by two spaces, keeps an empty list on one line as [] and ends without a
  // newline. Its key order is that of the compact form.
  const std::string empty_pretty =
      "{\n  \"timestamp\": \"2026-01-02T03:04:05+02:00\",\n  \"applied_preset\": \"gaming\",\n"
      "  \"adapter_name\": null,\n  \"dns_servers\": [],\n  \"is_dhcp\": false,\n  \"metered_connection\": false,\n"
      "  \"delivery_optimization_p2p\": false,\n  \"tcp_autotuning\": \"normal\",\n  \"eee_enabled\": null,\n"
      "  \"congestion_provider\": null,\n  \"rss_enabled\": null,\n  \"ecn_enabled\": null,\n  \"mtu\": 1500\n}";
  EXPECT_EQ(to_pretty_json(s), empty_pretty);
  EXPECT_EQ(*parse_optimizer_snapshot(empty_pretty), s);

  s.adapter_name = "Wi-Fi";
  s.dns_servers = {"1.1.1.1", "8.8.8.8"};
  s.eee_enabled = true;
  const std::string pretty = to_pretty_json(s);
  // A list with content puts each item on its own line, two spaces deeper than its key.
  EXPECT_NE(pretty.find("  \"dns_servers\": [\n    \"1.1.1.1\",\n    \"8.8.8.8\"\n  ],\n"), std::string::npos)
      << pretty;
  EXPECT_EQ(*parse_optimizer_snapshot(pretty), s);

  // Other keys such as adapter_name and eee_enabled are missing too, but they are optional;
  // tcp_autotuning is required. Column 142 is the closing brace, because a key can be called
  // missing only once the object has ended.
  EXPECT_EQ(parse_optimizer_snapshot(
                R"({"timestamp":"t","applied_preset":"p","dns_servers":[],"is_dhcp":true,"metered_connection":false,)"
                R"("delivery_optimization_p2p":false,"mtu":null})")
                .error(),
            "missing field `tcp_autotuning` at line 1 column 142");
  EXPECT_EQ(parse_optimizer_snapshot(R"({"dns_servers":"1.1.1.1"})").error(),
            "invalid type: string \"1.1.1.1\", expected a sequence at line 1 column 24");
  // The fault is placed at the element, column 21, not at the start of the list.
  EXPECT_EQ(parse_optimizer_snapshot(R"({"dns_servers":["a",1]})").error(),
            "invalid type: integer `1`, expected a string at line 1 column 21");
}

}  // namespace
}  // namespace brolt
