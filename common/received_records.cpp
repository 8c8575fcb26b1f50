/*
 * Turns JSON that arrives from outside into typed records, and writes some of those records back
 * out as JSON. Each record has a field table that drives the strict reader and a maker that copies
 * the values read into the struct; build() joins the two and passes a read error through. Values
 * travel from reader to maker by position alone, so a table's order and its maker's indexes have
 * to change together. The writers at the end work straight from the structs, without the tables,
 * and spell out the same key names again.
 */
#include "common/received_records.h"

#include <array>

#include "common/strict_json.h"

namespace brolt {

namespace {

using K = FieldKind;

// An entry's place here is its index in make_geo. The array's size is given by hand: one entry too
// many fails to compile, but one too few leaves a blank entry at the end without an error. Entries
// whose first flag is true are those the maker reads with an opt_ helper.
constexpr std::array<FieldSpec, 11> kGeoFields{{
    {"ip", K::String, true},
    {"isp", K::String, true},
    {"org", K::String, true},
    {"city", K::String, true},
    {"region", K::String, true},
    {"country", K::String, true},
    {"countryCode", K::String, true},
    {"mobile", K::Bool, false, false, true},
    {"proxy", K::Bool, false, false, true},
    {"hosting", K::Bool, false, false, true},
    {"as", K::String, true},
}};
constexpr RecordSpec kGeo{"GeoConnectionInfo", kGeoFields};

// BenchmarkResult::stored has no entry, so a record read through this table keeps it false
// whatever the sender knows; only to_json writes it.
constexpr std::array<FieldSpec, 10> kBenchmarkFields{{
    {"download_mbps", K::F64, false, true},
    {"upload_mbps", K::F64, false, true},
    {"ping_ms", K::U64, false, true},
    {"jitter_ms", K::U64, false, true},
    {"status", K::String, false, true},
    {"is_vpn", K::Bool, false, false, true},
    {"vpn_warning", K::String, true},
    {"connection_medium", K::String, true, false, true},
    {"link_speed_mbps", K::F64, true, false, true},
    {"wifi_bottleneck_detected", K::Bool, false, false, true},
}};
constexpr RecordSpec kBenchmark{"BenchmarkResult", kBenchmarkFields};

// Everything but "enabled" may come out empty, so an override that was not given stays apart from
// one given as 0 or as empty text.
constexpr std::array<FieldSpec, 9> kOverridesFields{{
    {"enabled", K::Bool, false, true},
    {"mock_adapter_if_type", K::U32, true},
    {"mock_adapter_link_speed_bps", K::U64, true},
    {"mock_geo_json", K::String, true},
    {"raw_lat", K::F64, true},
    {"raw_lon", K::F64, true},
    {"raw_accuracy_m", K::F64, true},
    {"mock_quota_fixture", K::String, true},
    {"mock_server_port", K::U16, true},
}};
constexpr RecordSpec kOverrides{"TestModeOverrides", kOverridesFields};

constexpr std::array<FieldSpec, 6> kHandoffFields{{
    {"url", K::String, false, true},
    {"filename", K::String, true},
    {"target_dir", K::String, true},
    {"connections", K::Usize, true},
    {"known_size", K::U64, true, false, true},
    {"referrer", K::String, true, false, true},
}};
constexpr RecordSpec kHandoff{"HandoffPayload", kHandoffFields};

// These names and their order are repeated in to_json and to_pretty_json for the snapshot. A key
// renamed here alone would no longer match what those two write.
constexpr std::array<FieldSpec, 13> kSnapshotFields{{
    {"timestamp", K::String, false, true},
    {"applied_preset", K::String, false, true},
    {"adapter_name", K::String, true},
    {"dns_servers", K::StringList, false, true},
    {"is_dhcp", K::Bool, false, true},
    {"metered_connection", K::Bool, false, true},
    {"delivery_optimization_p2p", K::Bool, false, true},
    {"tcp_autotuning", K::String, false, true},
    {"eee_enabled", K::Bool, true},
    {"congestion_provider", K::String, true},
    {"rss_enabled", K::Bool, true},
    {"ecn_enabled", K::Bool, true},
    {"mtu", K::U32, true},
}};
constexpr RecordSpec kSnapshot{"NetworkOptimizerSnapshot", kSnapshotFields};

// Typed views of a read field.
std::string str(FieldValue& v) { return std::move(std::get<std::string>(v)); }
// std::monostate stands for a field without a value and becomes nullopt. Otherwise the text is
// moved out, which leaves the slot unspecified, so a maker reads each slot once.
std::optional<std::string> opt_str(FieldValue& v) {
  if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
  return std::move(std::get<std::string>(v));
}
// std::get throws std::bad_variant_access on another alternative, monostate included, so the plain
// helpers suit only fields whose first flag is false.
bool flag(const FieldValue& v) { return std::get<bool>(v); }
// Keeps "no value" apart from false: the snapshot's writers show the first as null and the second
// as false.
std::optional<bool> opt_flag(const FieldValue& v) {
  if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
  return std::get<bool>(v);
}
double f64(const FieldValue& v) { return std::get<double>(v); }
std::optional<double> opt_f64(const FieldValue& v) {
  if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
  return std::get<double>(v);
}
// Unsigned fields of every width, U16, U32, U64 and Usize, are held as 64 bits; the makers narrow
// them to the struct's type.
std::uint64_t u64(const FieldValue& v) { return std::get<std::uint64_t>(v); }
std::optional<std::uint64_t> opt_u64(const FieldValue& v) {
  if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
  return std::get<std::uint64_t>(v);
}

// Nothing here checks names: swapping the "mobile" and "proxy" entries in the table would still
// compile, as both are bools, and would silently swap the two answers.
GeoConnectionInfo make_geo(FieldValues v) {
  GeoConnectionInfo r;
  r.ip = opt_str(v[0]);
  r.isp = opt_str(v[1]);
  r.org = opt_str(v[2]);
  r.city = opt_str(v[3]);
  r.region = opt_str(v[4]);
  r.country = opt_str(v[5]);
  r.countryCode = opt_str(v[6]);
  r.mobile = flag(v[7]);
  r.proxy = flag(v[8]);
  r.hosting = flag(v[9]);
  r.as = opt_str(v[10]);
  return r;
}

BenchmarkResult make_benchmark(FieldValues v) {
  BenchmarkResult r;
  r.download_mbps = f64(v[0]);
  r.upload_mbps = f64(v[1]);
  r.ping_ms = u64(v[2]);
  r.jitter_ms = u64(v[3]);
  r.status = str(v[4]);
  r.is_vpn = flag(v[5]);
  r.vpn_warning = opt_str(v[6]);
  r.connection_medium = opt_str(v[7]);
  r.link_speed_mbps = opt_f64(v[8]);
  r.wifi_bottleneck_detected = flag(v[9]);
  return r;
}

TestModeOverrides make_overrides(FieldValues v) {
  TestModeOverrides r;
  r.enabled = flag(v[0]);
  // Narrowed only when there is a value, so an empty field stays nullopt instead of turning into
  // 0.
  if (auto n = opt_u64(v[1])) r.mock_adapter_if_type = static_cast<std::uint32_t>(*n);
  r.mock_adapter_link_speed_bps = opt_u64(v[2]);
  r.mock_geo_json = opt_str(v[3]);
  r.raw_lat = opt_f64(v[4]);
  r.raw_lon = opt_f64(v[5]);
  r.raw_accuracy_m = opt_f64(v[6]);
  r.mock_quota_fixture = opt_str(v[7]);
  // The cast checks no range itself: 70000 would become 4464 (70000 - 65536). The bound rests on
  // the field's kind, K::U16, in the table.
  if (auto n = opt_u64(v[8])) r.mock_server_port = static_cast<std::uint16_t>(*n);
  return r;
}

HandoffPayload make_handoff(FieldValues v) {
  HandoffPayload r;
  r.url = str(v[0]);
  r.filename = opt_str(v[1]);
  r.target_dir = opt_str(v[2]);
  if (auto n = opt_u64(v[3])) r.connections = static_cast<std::size_t>(*n);
  r.known_size = opt_u64(v[4]);
  r.referrer = opt_str(v[5]);
  return r;
}

NetworkOptimizerSnapshot make_snapshot(FieldValues v) {
  NetworkOptimizerSnapshot r;
  r.timestamp = str(v[0]);
  r.applied_preset = str(v[1]);
  r.adapter_name = opt_str(v[2]);
  // The list has no opt_ form: its entry's first flag is false, so the slot has to hold a vector,
  // though that may be empty.
  r.dns_servers = std::move(std::get<std::vector<std::string>>(v[3]));
  r.is_dhcp = flag(v[4]);
  r.metered_connection = flag(v[5]);
  r.delivery_optimization_p2p = flag(v[6]);
  r.tcp_autotuning = str(v[7]);
  r.eee_enabled = opt_flag(v[8]);
  r.congestion_provider = opt_str(v[9]);
  r.rss_enabled = opt_flag(v[10]);
  r.ecn_enabled = opt_flag(v[11]);
  if (auto n = opt_u64(v[12])) r.mtu = static_cast<std::uint32_t>(*n);
  return r;
}

// T is deduced from the maker, so a reader that pairs a table with the maker of another record
// type does not compile if its return type differs. The maker runs only on a successful read and
// has no error result of its own.
template <class T>
Result<T> build(Result<FieldValues> fields, T (*make)(FieldValues)) {
  if (!fields) return fail(fields.error());
  return make(std::move(*fields));
}

}  // namespace

Result<GeoConnectionInfo> read_geo_connection_info(const nlohmann::json& value) {
  return build(read_record_value(value, kGeo), make_geo);
}
Result<BenchmarkResult> read_benchmark_result(const nlohmann::json& value) {
  return build(read_record_value(value, kBenchmark), make_benchmark);
}
Result<TestModeOverrides> read_test_mode_overrides(const nlohmann::json& value) {
  return build(read_record_value(value, kOverrides), make_overrides);
}

// Shares table and maker with the parsed-value form above, so both accept the same fields; they
// differ only in the reader called.
Result<GeoConnectionInfo> read_geo_connection_info_text(std::string_view text) {
  return build(read_record_text(text, kGeo), make_geo);
}
Result<HandoffPayload> parse_handoff_payload(std::string_view text) {
  return build(read_record_text(text, kHandoff), make_handoff);
}
Result<NetworkOptimizerSnapshot> parse_optimizer_snapshot(std::string_view text) {
  return build(read_record_text(text, kSnapshot), make_snapshot);
}

// Writes one key more than kBenchmarkFields lists: "stored", which tells the receiver whether the
// run reached the history.
JsonText to_json(const BenchmarkResult& r) {
  JsonWriter w;
  w.begin_object()
      .field("download_mbps", r.download_mbps)
      .field("upload_mbps", r.upload_mbps)
      .field("ping_ms", r.ping_ms)
      .field("jitter_ms", r.jitter_ms)
      .field("status", r.status)
      .field("is_vpn", r.is_vpn)
      .field("vpn_warning", r.vpn_warning)
      .field("connection_medium", r.connection_medium)
      .field("link_speed_mbps", r.link_speed_mbps)
      .field("wifi_bottleneck_detected", r.wifi_bottleneck_detected)
      .field("stored", r.stored)
      .end_object();
  return w.take();
}

JsonText to_json(const TestModeOverrides& r) {
  JsonWriter w;
  w.begin_object()
      .field("enabled", r.enabled)
      .field("mock_adapter_if_type", r.mock_adapter_if_type)
      .field("mock_adapter_link_speed_bps", r.mock_adapter_link_speed_bps)
      .field("mock_geo_json", r.mock_geo_json)
      .field("raw_lat", r.raw_lat)
      .field("raw_lon", r.raw_lon)
      .field("raw_accuracy_m", r.raw_accuracy_m)
      .field("mock_quota_fixture", r.mock_quota_fixture)
      .field("mock_server_port", r.mock_server_port)
      .end_object();
  return w.take();
}

JsonText to_json(const NetworkOptimizerSnapshot& r) {
  JsonWriter w;
  w.begin_object()
      .field("timestamp", r.timestamp)
      .field("applied_preset", r.applied_preset)
      .field("adapter_name", r.adapter_name)
      .field("dns_servers", r.dns_servers)
      .field("is_dhcp", r.is_dhcp)
      .field("metered_connection", r.metered_connection)
      .field("delivery_optimization_p2p", r.delivery_optimization_p2p)
      .field("tcp_autotuning", r.tcp_autotuning)
      .field("eee_enabled", r.eee_enabled)
      .field("congestion_provider", r.congestion_provider)
      .field("rss_enabled", r.rss_enabled)
      .field("ecn_enabled", r.ecn_enabled)
      .field("mtu", r.mtu)
      .end_object();
  return w.take();
}

// Built by hand as lines joined at the end; a new snapshot field needs a line here as well as in
// to_json.
std::string to_pretty_json(const NetworkOptimizerSnapshot& r) {
  // Each member is written compactly by the same writer, then laid out.
  auto member = [](std::string_view key, const std::string& value_json) {
    // The value is inserted as it is, so it must already be JSON: text goes through json_quote
    // first, while numbers, bools and null go in bare.
    return "  " + json_quote(key) + ": " + value_json;
  };
  // Hides the opt_str above within this function and works the other way, from the struct to JSON
  // text.
  auto opt_str = [](const std::optional<std::string>& v) { return v ? json_quote(*v) : std::string("null"); };
  auto opt_bool = [](const std::optional<bool>& v) {
    return v ? std::string(*v ? "true" : "false") : std::string("null");
  };
  auto flag = [](bool v) { return std::string(v ? "true" : "false"); };
  // An empty list stays "[]" on the key's line. Two servers give "[", one line each at four spaces
  // with a comma after the first only, then "]" at two spaces, level with the key.
  std::string servers = "[]";
  if (!r.dns_servers.empty()) {
    servers = "[\n";
    for (std::size_t i = 0; i < r.dns_servers.size(); ++i) {
      servers += "    " + json_quote(r.dns_servers[i]);
      servers += i + 1 < r.dns_servers.size() ? ",\n" : "\n";
    }
    servers += "  ]";
  }
  std::vector<std::string> lines{
      member("timestamp", json_quote(r.timestamp)),
      member("applied_preset", json_quote(r.applied_preset)),
      member("adapter_name", opt_str(r.adapter_name)),
      member("dns_servers", servers),
      member("is_dhcp", flag(r.is_dhcp)),
      member("metered_connection", flag(r.metered_connection)),
      member("delivery_optimization_p2p", flag(r.delivery_optimization_p2p)),
      member("tcp_autotuning", json_quote(r.tcp_autotuning)),
      member("eee_enabled", opt_bool(r.eee_enabled)),
      member("congestion_provider", opt_str(r.congestion_provider)),
      member("rss_enabled", opt_bool(r.rss_enabled)),
      member("ecn_enabled", opt_bool(r.ecn_enabled)),
      member("mtu", r.mtu ? std::to_string(*r.mtu) : std::string("null")),
  };
  std::string out = "{\n";
  // The comma depends on there being a next line, since JSON allows none after the last member: of
  // 13 lines, the first 12 get one.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    out += lines[i];
    out += i + 1 < lines.size() ? ",\n" : "\n";
  }
  out += "}";
  return out;
}

}  // namespace brolt
