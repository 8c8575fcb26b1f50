/*
 * Builds JSON text by appending to a single string, with no document tree in between. One flag,
 * shared by all the writer's methods, says whether the next key or value needs a comma first;
 * nesting needs no stack, because closing a container always leaves its parent holding an item.
 * Calls must come in valid JSON order with begins and ends paired, as nothing here checks it.
 * Strings and floats pass through free functions that JsonText uses too.
 */
#include "common/json_writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "common/text.h"

namespace brolt {

JsonText JsonText::boolean(bool value) { return {value ? "true" : "false"}; }
JsonText JsonText::string(std::string_view value) { return {json_quote(value)}; }
JsonText JsonText::number(double value) { return {json_float(value)}; }
JsonText JsonText::unsigned_int(std::uint64_t value) { return {fmt::format("{}", value)}; }
JsonText JsonText::signed_int(std::int64_t value) { return {fmt::format("{}", value)}; }

// Bytes from 0x80 up are decoded as UTF-8 and advance by the decoded length; ASCII advances by
// one. Valid sequences are copied unescaped.
void append_json_string(std::string& out, std::string_view value) {
  out.push_back('"');
  for (std::size_t i = 0; i < value.size();) {
    const char c = value[i];
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x80) {
      const Utf8Step step = decode_utf8(value, i);
      if (step.valid) {
        out.append(value.substr(i, step.length));
      } else {
        out += "\xEF\xBF\xBD";
      }
      i += step.length;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (u < 0x20) {
          out += fmt::format("\\u{:04x}", u);
        } else {
          out.push_back(c);
        }
    }
    ++i;
  }
  out.push_back('"');
}

std::string json_quote(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 2);
  append_json_string(out, value);
  return out;
}

std::string shortest_double(double value) {
  char buf[64];
  // Plain digits across the everyday range, so a whole value such as 100000
  // keeps its ".0" rather than becoming 1e+05; exponents only beyond it.
  const double magnitude = std::fabs(value);
  // Zero is named apart because it lies below 1e-5 and would otherwise miss the plain form. Plain
  // text stays far below the 64 bytes: at most a sign, "0.", four zeros and 17 digits.
  const bool plain = magnitude == 0 || (magnitude >= 1e-5 && magnitude < 1e16);
  auto [end, ec] = plain ? std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed)
                         : std::to_chars(buf, buf + sizeof buf, value);
  std::string text(buf, ec == std::errc() ? end : buf);
  // 100000 gains ".0", while 0.5 and 1e+16 stay as they are. The "n" catches "inf" and "nan",
  // which reach this point when the function is called directly.
  if (text.find_first_of(".en") == std::string::npos) text += ".0";
  return text;
}

std::string json_float(double value) {
  if (!std::isfinite(value)) return "null";
  return shortest_double(value);
}

// Runs before every key and value. In {"a":[1,2]} the key and the bracket each clear the flag, 1
// sets it, and 2 therefore gets the comma.
void JsonWriter::before_value() {
  if (need_comma_) out_.push_back(',');
  need_comma_ = true;
}

JsonWriter& JsonWriter::begin_object() {
  before_value();
  out_.push_back('{');
  need_comma_ = false;
  return *this;
}

// Skips before_value, since no comma may precede a closing brace. The flag is set because the
// closed object is now an item of whatever encloses it.
JsonWriter& JsonWriter::end_object() {
  out_.push_back('}');
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::begin_array() {
  before_value();
  out_.push_back('[');
  need_comma_ = false;
  return *this;
}

JsonWriter& JsonWriter::end_array() {
  out_.push_back(']');
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
  before_value();
  append_json_string(out_, name);
  out_.push_back(':');
  // The value after the colon must not get a comma.
  need_comma_ = false;
  return *this;
}

JsonWriter& JsonWriter::null() {
  before_value();
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::string(std::string_view value) {
  before_value();
  append_json_string(out_, value);
  return *this;
}

JsonWriter& JsonWriter::number(double value) {
  before_value();
  out_ += json_float(value);
  return *this;
}

JsonWriter& JsonWriter::unsigned_int(std::uint64_t value) {
  before_value();
  out_ += fmt::format("{}", value);
  return *this;
}

JsonWriter& JsonWriter::signed_int(std::int64_t value) {
  before_value();
  out_ += fmt::format("{}", value);
  return *this;
}

// The text goes in unchecked, so it must be exactly one complete JSON value.
JsonWriter& JsonWriter::raw(std::string_view json) {
  before_value();
  out_ += json;
  return *this;
}

JsonWriter& JsonWriter::field(std::string_view name, const std::vector<std::string>& values) {
  key(name).begin_array();
  for (const auto& v : values) string(v);
  return end_array();
}

JsonWriter& JsonWriter::field(std::string_view name, const std::vector<std::uint64_t>& values) {
  key(name).begin_array();
  for (auto v : values) unsigned_int(v);
  return end_array();
}

JsonText json_object(std::vector<JsonMember> members, KeyOrder order) {
  // The sort is stable, so members with equal keys stay in the order given, and all of them are
  // written.
  if (order == KeyOrder::Sorted) { std::ranges::stable_sort(members, {}, &JsonMember::key); }
  JsonWriter w;
  w.begin_object();
  for (const auto& m : members) w.field(m.key, m.value);
  w.end_object();
  return w.take();
}

std::string json_ascii(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  for (std::size_t i = 0; i < json.size();) {
    if (static_cast<unsigned char>(json[i]) < 0x7F) {
      out.push_back(json[i++]);
      continue;
    }
    const Utf8Step step = decode_utf8(json, i);
    i += step.length;
    char32_t cp = step.valid ? step.code_point : U'\uFFFD';
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += fmt::format("\\u{:04x}\\u{:04x}", 0xD800 + (cp >> 10), 0xDC00 + (cp & 0x3FF));
    } else {
      out += fmt::format("\\u{:04x}", static_cast<std::uint32_t>(cp));
    }
  }
  return out;
}

}  // namespace brolt
