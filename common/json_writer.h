// Compact JSON text written exactly: keys in the order given, floats in the
// fewest digits that read back the same (plain from 1e-5 to 1e16, so whole
// values keep their ".0"; an exponent beyond), non-finite floats as null, and
// only quote, backslash and control characters escaped. Text that is not UTF-8
// has each ill-formed maximal subpart replaced by U+FFFD, so what is written is
// always JSON.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brolt {

// A finished JSON value as text: what a command answers on success.
struct JsonText {
  std::string text;

  static JsonText null() { return {"null"}; }
  static JsonText boolean(bool value);
  static JsonText string(std::string_view value);
  static JsonText number(double value);
  static JsonText unsigned_int(std::uint64_t value);
  static JsonText signed_int(std::int64_t value);
  bool operator==(const JsonText&) const = default;
};

// Appends `value` as a quoted JSON string.
void append_json_string(std::string& out, std::string_view value);
std::string json_quote(std::string_view value);
// Fewest digits that read back to the same double, plain from 1e-5 to 1e16
// with ".0" on whole values, an exponent beyond.
std::string shortest_double(double value);
// As above, or "null" when not finite.
std::string json_float(double value);

// Builds one compact JSON object or array member by member.
class JsonWriter {
 public:
  JsonWriter& begin_object();
  JsonWriter& end_object();
  JsonWriter& begin_array();
  JsonWriter& end_array();
  JsonWriter& key(std::string_view name);

  JsonWriter& null();
  JsonWriter& boolean(bool value);
  JsonWriter& string(std::string_view value);
  JsonWriter& number(double value);
  JsonWriter& unsigned_int(std::uint64_t value);
  JsonWriter& signed_int(std::int64_t value);
  JsonWriter& raw(std::string_view json);  // an already written value

  // key + value in one step; an empty optional is written as null.
  JsonWriter& field(std::string_view name, bool value) { return key(name).boolean(value); }
  JsonWriter& field(std::string_view name, std::string_view value) { return key(name).string(value); }
  JsonWriter& field(std::string_view name, const char* value) { return key(name).string(value); }
  JsonWriter& field(std::string_view name, const std::string& value) { return key(name).string(value); }
  JsonWriter& field(std::string_view name, double value) { return key(name).number(value); }
  JsonWriter& field(std::string_view name, std::uint64_t value) { return key(name).unsigned_int(value); }
  JsonWriter& field(std::string_view name, std::uint32_t value) { return key(name).unsigned_int(value); }
  JsonWriter& field(std::string_view name, std::uint16_t value) { return key(name).unsigned_int(value); }
  JsonWriter& field(std::string_view name, std::int64_t value) { return key(name).signed_int(value); }
  JsonWriter& field(std::string_view name, const JsonText& value) { return key(name).raw(value.text); }
  template <class T>
  JsonWriter& field(std::string_view name, const std::optional<T>& value) {
    if (!value) return key(name).null();
    return field(name, *value);
  }
  JsonWriter& field(std::string_view name, const std::vector<std::string>& values);
  JsonWriter& field(std::string_view name, const std::vector<std::uint64_t>& values);

  const std::string& text() const { return out_; }
  JsonText take() { return JsonText{std::move(out_)}; }

 private:
  void before_value();
  std::string out_;
  bool need_comma_ = false;
};

// One member of an object whose values are written before its key order is
// known.
struct JsonMember {
  std::string_view key;
  JsonText value;
};
// Sorted: keys in ascending byte order, as the hand-off server nests records
// in its answers.
enum class KeyOrder { AsGiven, Sorted };
JsonText json_object(std::vector<JsonMember> members, KeyOrder order);

// A list of records: a JSON array of each one's `to_json` form.
template <class T>
JsonText to_json(const std::vector<T>& items) {
  JsonWriter w;
  w.begin_array();
  for (const auto& item : items) w.raw(to_json(item).text);
  w.end_array();
  return w.take();
}

// An optional record: its form or null.
template <class T>
JsonText to_json(const std::optional<T>& item) {
  return item ? to_json(*item) : JsonText::null();
}

// `json` (text from the writer above) with DEL and every character past ASCII
// written as a \u escape, surrogate pairs beyond the first plane: safe to
// embed in a script, where a raw line separator could end a line early.
std::string json_ascii(std::string_view json);

}  // namespace brolt
