/*
 * Turns config.json into a ConfigSettings and answers typed questions about its keys.
 * read_config_settings gets the raw text from read_config_file, has config_settings_from_text
 * check and parse it, then attaches the stamp; content that fails a check becomes a state and a
 * reason instead of an object. The getters look a key up in `doc` and test its JSON type, and the
 * _or_default ones fall back to kConfigKeys, where a missing key and an unreadable one can give
 * different values.
 */
#include "common/config_file.h"

#include <limits>
#include <utility>

#include <fmt/format.h>

#include "common/json_util.h"
#include "common/paths.h"
#include "common/text.h"

namespace brolt {

namespace {

// config_key() indexes the table by enum value without searching, so entry i must hold key i. The
// second loop ties the service_record marks to exactly the first kServiceRecordKeys entries. An
// entry out of place stops the build.
consteval bool table_in_enum_order() {
  for (std::size_t i = 0; i < kConfigKeys.size(); ++i)
    if (static_cast<std::size_t>(kConfigKeys[i].id) != i) return false;
  for (std::size_t i = 0; i < kConfigKeys.size(); ++i)
    if (kConfigKeys[i].service_record != (i < kServiceRecordKeys)) return false;
  return true;
}
static_assert(table_in_enum_order(), "the key table is indexed by ConfigKey, the service's record first");

using State = ConfigSettings::State;

// `doc` stays an empty object, so the typed getters find nothing and the defaults come from the
// table's unreadable values.
ConfigSettings unusable(State state, std::string why) {
  ConfigSettings s;
  s.state = state;
  s.why = std::move(why);
  return s;
}

bool has_type(const nlohmann::json& v, ConfigType type) {
  switch (type) {
    case ConfigType::Flag: return v.is_boolean();
    // The parser stores only integers without a sign as unsigned: 20 passes, while -20, 20.0 and
    // "20" do not.
    case ConfigType::Count: return v.is_number_unsigned();
    case ConfigType::Text: return v.is_string();
    case ConfigType::Object: return v.is_object();
    case ConfigType::TextList:
      if (!v.is_array()) return false;
      // An empty array passes as a list of no strings.
      for (const auto& item : v)
        if (!item.is_string()) return false;
      return true;
  }
  return false;
}

}  // namespace

ConfigFileRead read_config_file() {
  const fs::path path = config_path();
  FileStamp before = file_stamp(path);
  // A file with other names as well (an administrator's `cp -al`) is read
  // when the group may read it anyway: its next save gives it a file of its own.
  auto text = read_shared_file(path, kSmallFileMaxBytes, std::nullopt, OtherNames::ReadShared);
  if (!text) {
    if (text.error().missing()) return {ConfigFileRead::State::Missing, {}, {}};
    return {ConfigFileRead::State::Refused, text.error().message, before};
  }
  // The stamp of what was read: a writer that replaced it meanwhile shows.
  FileStamp after = file_stamp(path);
  // When the stamps differ the text is still returned; only the stamp is dropped, since it may
  // belong to another file than the one read.
  return {ConfigFileRead::State::Text, std::move(*text), after == before ? after : FileStamp{}};
}

ConfigSettings config_settings_from_text(std::string_view text) {
  const std::string path = config_path().string();
  if (trim_ascii(text).empty()) return unusable(State::Empty, path + " is empty");
  // The parser would skip a byte-order mark; the file must not have one.
  if (text.starts_with("\xEF\xBB\xBF")) return unusable(State::Broken, path + " starts with a byte-order mark");
  if (!valid_utf8(text)) return unusable(State::Broken, path + " is not UTF-8 text");
  // Tested on the raw text, so a document nested too deep is refused before any value is built
  // from it.
  if (!json_depth_within(text))
    return unusable(State::Broken, fmt::format("{} nests deeper than {} levels", path, kJsonMaxDepth));
  ConfigSettings s;
  std::set<std::string> seen;
  // Keys of the outermost object arrive at depth 1; nested ones are ignored. For
  // {"isp":"a","isp":"b"} the second insert fails, so "isp" is noted as repeated and the parser
  // keeps "b". Returning true keeps every parsed value.
  auto note_repeats = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    if (event == nlohmann::json::parse_event_t::key && depth == 1) {
      const auto& key = parsed.get_ref<const std::string&>();
      if (!seen.insert(key).second) s.repeated.insert(key);
    }
    return true;
  };
  // The last argument turns exceptions off: a syntax error comes back as a discarded value, tested
  // next.
  nlohmann::json value = nlohmann::json::parse(text.begin(), text.end(), note_repeats, false);
  if (value.is_discarded()) return unusable(State::Broken, path + " is not valid JSON");
  if (!value.is_object()) {
    ConfigSettings not_object = unusable(State::NotObject, path + " is not a JSON object");
    not_object.value = std::move(value);
    return not_object;
  }
  s.state = State::Read;
  s.doc = std::move(value);
  return s;
}

ConfigSettings read_config_settings() {
  ConfigFileRead got = read_config_file();
  if (got.state == ConfigFileRead::State::Missing) return {};
  ConfigSettings s = got.state == ConfigFileRead::State::Refused ? unusable(State::Refused, std::move(got.text))
                                                                 : config_settings_from_text(got.text);
  // Set for an unusable file as well as for one that reads.
  s.stamp = got.stamp;
  return s;
}

// The pointer leads into `doc` and lasts only as long as that entry does. A key written as null is
// still found, so it counts as present with the wrong type, not as absent.
const nlohmann::json* ConfigSettings::find(ConfigKey key) const {
  if (!doc.is_object()) return nullptr;
  auto it = doc.find(config_key(key).name);
  return it == doc.end() ? nullptr : &*it;
}

std::optional<bool> ConfigSettings::flag(ConfigKey key) const {
  const nlohmann::json* v = find(key);
  if (!v || !has_type(*v, ConfigType::Flag)) return std::nullopt;
  return v->get<bool>();
}

std::optional<std::uint64_t> ConfigSettings::count(ConfigKey key) const {
  const nlohmann::json* v = find(key);
  if (!v || !has_type(*v, ConfigType::Count)) return std::nullopt;
  return v->get<std::uint64_t>();
}

std::optional<std::int64_t> ConfigSettings::unix_time(ConfigKey key) const {
  auto v = count(key);
  // A larger count would turn negative in the cast.
  if (!v || *v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  return static_cast<std::int64_t>(*v);
}

std::optional<std::string> ConfigSettings::text(ConfigKey key) const {
  const nlohmann::json* v = find(key);
  if (!v || !has_type(*v, ConfigType::Text)) return std::nullopt;
  return v->get<std::string>();
}

namespace {

// Meant for use after the typed getter found no value, which is why a key that is present must be
// of the wrong type. With no such key, a file that reads or does not exist gives the absent value,
// and an unusable one the unreadable value: for telemetry_opt_in that is 1 against 0.
ConfigDefault table_value(const ConfigSettings& s, ConfigKey key) {
  const ConfigKeyInfo& info = config_key(key);
  const nlohmann::json* v = s.find(key);
  if (v) return info.unreadable;  // present, but not of the table's type
  return s.usable() || !s.exists() ? info.absent : info.unreadable;
}

}  // namespace

bool ConfigSettings::flag_or_default(ConfigKey key) const {
  if (auto v = flag(key)) return *v;
  // A flag for which the table has no value counts as false.
  return table_value(*this, key).value_or(0) != 0;
}

std::optional<std::uint64_t> ConfigSettings::count_or_default(ConfigKey key) const {
  if (auto v = count(key)) return v;
  // The service's own defaults are not used here: an absent quota_bytes gives 0, not
  // service_absent's 140 GiB.
  return table_value(*this, key);
}

bool ConfigSettings::telemetry_opt_in() const {
  // The state is tested before the flag, because `doc` may hold a remembered object whose true
  // would otherwise count as consent while the file is unusable.
  if (exists() && !usable()) return config_key(ConfigKey::TelemetryOptIn).unreadable.value_or(0) != 0;
  return flag_or_default(ConfigKey::TelemetryOptIn);
}

}  // namespace brolt
