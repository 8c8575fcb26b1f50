/*
 * Checks JSON against a record description and turns it into field values, refusing wrong types,
 * out-of-range numbers and missing required fields with a message. There are two entry points:
 * read_record_value walks an already parsed nlohmann tree, while read_record_text parses raw text
 * itself and so can report duplicate fields and add a line and column. The tree path goes through
 * the json_arg_ converters and the text path through TextReader, a forward cursor over the text.
 * Both share kind_max, kind_name, settle_absent and the message builders, so a change there shows
 * up in both. Results come back in the order of the record's field list, not the order of the
 * input.
 */
#include "common/strict_json.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "common/debug_format.h"
#include "common/json_util.h"
#include "common/json_writer.h"
#include "common/text.h"

namespace brolt {

using nlohmann::json;

// Shared by describe_json_value and TextReader::invalid_type_here, so a wrongly placed string is
// worded alike on both paths.
std::string describe_json_string(std::string_view value) { return "string " + debug_quote(value); }

// Containers are named by shape alone, without their contents, while scalars include their value.
// The default branch takes the remaining nlohmann types, binary and discarded.
std::string describe_json_value(const json& value) {
  switch (value.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
    case json::value_t::number_float: return fmt::format("floating point `{}`", shortest_double(value.get<double>()));
    case json::value_t::string: return describe_json_string(value.get_ref<const std::string&>());
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

// For input of the wrong JSON kind, such as a string where a number belongs. A number of the right
// kind but outside the range goes through invalid_value instead.
std::string invalid_type(std::string_view found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found, expected);
}

std::string invalid_value(std::string_view found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", found, expected);
}

Result<std::string> json_arg_string(const json& v) {
  if (!v.is_string()) return fail(invalid_type(describe_json_value(v), json_type_name::string));
  return v.get<std::string>();
}

Result<bool> json_arg_bool(const json& v) {
  if (!v.is_boolean()) return fail(invalid_type(describe_json_value(v), json_type_name::boolean));
  return v.get<bool>();
}

// Integers are accepted and widened, so 3 reads as 3.0; magnitudes above 2^53 may be rounded. The
// unsigned test has to come first because nlohmann's is_number_integer is also true for unsigned
// storage.
Result<double> json_arg_f64(const json& v) {
  if (v.is_number_unsigned()) return static_cast<double>(v.get<std::uint64_t>());
  if (v.is_number_integer()) return static_cast<double>(v.get<std::int64_t>());
  if (v.is_number_float()) return v.get<double>();
  return fail(invalid_type(describe_json_value(v), json_type_name::f64));
}

// Accepts an integer from 0 to max inclusive, whichever way nlohmann stores it; name appears only
// in the message. With max 65535, 70000 and -1 are both invalid values, while 1.0 is an invalid
// type because it is stored as floating point.
Result<std::uint64_t> json_arg_unsigned(const json& v, std::uint64_t max, std::string_view name) {
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > max) return fail(invalid_value(describe_json_value(v), name));
    return n;
  }
  if (v.is_number_integer()) {  // signed storage: built in code, or negative
    auto n = v.get<std::int64_t>();
    // The sign test must run before the cast: -1 cast to 64 bits becomes 18446744073709551615,
    // which would pass when max is the full 64-bit range.
    if (n < 0 || static_cast<std::uint64_t>(n) > max) return fail(invalid_value(describe_json_value(v), name));
    return static_cast<std::uint64_t>(n);
  }
  return fail(invalid_type(describe_json_value(v), name));
}

Result<std::int64_t> json_arg_i64(const json& v) {
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    // Storage is unsigned here, so values from 2^63 upward must be refused before the cast, which
    // would otherwise turn them negative.
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return fail(invalid_value(describe_json_value(v), json_type_name::i64));
    }
    return static_cast<std::int64_t>(n);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return fail(invalid_type(describe_json_value(v), json_type_name::i64));
}

// An empty array gives an empty list. The first element that is not a string ends the read, and
// its error describes that element without saying where it stood in the list.
Result<std::vector<std::string>> json_arg_string_list(const json& v) {
  if (!v.is_array()) return fail(invalid_type(describe_json_value(v), json_type_name::sequence));
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& item : v) {
    auto s = json_arg_string(item);
    if (!s) return fail(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

namespace {

// Upper bound handed to the unsigned checks. The default covers U64, but it would also give a new
// integer kind the full 64-bit range unless that kind gets its own case.
std::uint64_t kind_max(FieldKind kind) {
  switch (kind) {
    case FieldKind::U32: return std::numeric_limits<std::uint32_t>::max();
    case FieldKind::U16: return std::numeric_limits<std::uint16_t>::max();
    case FieldKind::Usize: return std::numeric_limits<std::size_t>::max();
    default: return std::numeric_limits<std::uint64_t>::max();
  }
}

std::string_view kind_name(FieldKind kind) {
  switch (kind) {
    case FieldKind::String: return json_type_name::string;
    case FieldKind::Bool: return json_type_name::boolean;
    case FieldKind::F64: return json_type_name::f64;
    case FieldKind::U64: return json_type_name::u64;
    case FieldKind::Usize: return json_type_name::usize;
    case FieldKind::U32: return json_type_name::u32;
    case FieldKind::U16: return json_type_name::u16;
    case FieldKind::StringList: return json_type_name::sequence;
  }
  return "";
}

// Null is accepted only for nullable fields and yields an empty value. For other fields it falls
// through to the converter of the field's kind, which reports it as an invalid type. The default
// branch treats the remaining kinds as unsigned integers.
Result<FieldValue> read_field_value(const json& v, const FieldSpec& field) {
  if (v.is_null() && field.nullable) return FieldValue{};
  switch (field.kind) {
    case FieldKind::String: {
      auto r = json_arg_string(v);
      if (!r) return fail(r.error());
      return FieldValue{std::move(*r)};
    }
    case FieldKind::Bool: {
      auto r = json_arg_bool(v);
      if (!r) return fail(r.error());
      return FieldValue{*r};
    }
    case FieldKind::F64: {
      auto r = json_arg_f64(v);
      if (!r) return fail(r.error());
      return FieldValue{*r};
    }
    case FieldKind::StringList: {
      auto r = json_arg_string_list(v);
      if (!r) return fail(r.error());
      return FieldValue{std::move(*r)};
    }
    default: {
      auto r = json_arg_unsigned(v, kind_max(field.kind), kind_name(field.kind));
      if (!r) return fail(r.error());
      return FieldValue{*r};
    }
  }
}

// The value an absent field takes, or the refusal for a required one.
Status settle_absent(const FieldSpec& field, FieldValue& slot) {
  if (field.required) return fail(fmt::format("missing field `{}`", field.name));
  // Only a non-nullable boolean has a concrete default, false. Any other optional field becomes
  // monostate even if it is not nullable, so users of the values must be ready for an empty slot
  // there.
  if (field.kind == FieldKind::Bool && !field.nullable) {
    slot = false;
  } else {
    slot = std::monostate{};
  }
  return {};
}

}  // namespace

// An object is matched by name and unknown keys are ignored; an array is matched by position,
// element i to field i. In both forms the first error found ends the read and no partial values
// are returned.
Result<FieldValues> read_record_value(const json& value, const RecordSpec& def) {
  const std::size_t n = def.fields.size();
  FieldValues values(n);
  if (value.is_object()) {
    std::vector<bool> seen(n, false);
    // nlohmann keeps object members sorted by key, so this visits them in
    // ascending byte order; each key occurs once.
    for (const auto& [key, member] : value.items()) {
      for (std::size_t i = 0; i < n; ++i) {
        if (def.fields[i].name != key) continue;
        auto r = read_field_value(member, def.fields[i]);
        if (!r) return fail(r.error());
        values[i] = std::move(*r);
        seen[i] = true;
        break;
      }
    }
    // Runs after the members have been read, so a wrongly typed member is reported ahead of a
    // missing one. Among missing required fields, the first in field order is named.
    for (std::size_t i = 0; i < n; ++i) {
      if (seen[i]) continue;
      if (auto s = settle_absent(def.fields[i], values[i]); !s) return fail(s.error());
    }
    return values;
  }
  if (value.is_array()) {
    const std::size_t count = value.size();
    for (std::size_t i = 0; i < n; ++i) {
      if (i < count) {
        auto r = read_field_value(value[i], def.fields[i]);
        if (!r) return fail(r.error());
        values[i] = std::move(*r);
        continue;
      }
      // A short array is governed by array_default, not by required as in the object form. With
      // three fields and one element, i is 1 here, and the message says length 1 if that field has
      // no array default.
      if (!def.fields[i].array_default) {
        return fail(fmt::format("invalid length {}, expected struct {} with {} elements", i, def.name, n));
      }
      values[i] = std::monostate{};
      if (def.fields[i].kind == FieldKind::Bool && !def.fields[i].nullable) values[i] = false;
    }
    // Checked last, so a bad element within the first n is reported in preference to the excess
    // length.
    if (count > n) return fail(fmt::format("invalid length {}, expected fewer elements in array", count));
    return values;
  }
  return fail(invalid_type(describe_json_value(value), fmt::format("struct {}", def.name)));
}

}  // namespace brolt

// ---- Reading records from text -------------------------------------------

namespace brolt {

namespace {

// A number as written in the text.
struct TextNumber {
  // Says which one of u, i and f holds the number; the other two stay zero. parse_number uses
  // Signed only for negative values, and read_field relies on that.
  enum Kind { Unsigned, Signed, Float } kind;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  std::string describe() const {
    switch (kind) {
      case Unsigned: return fmt::format("integer `{}`", u);
      case Signed: return fmt::format("integer `{}`", i);
      case Float: return fmt::format("floating point `{}`", shortest_double(f));
    }
    return "";
  }
};

// Cursor over the text, used in a peek, decide, eat rhythm. Errors carry the position at the
// moment they are built, so whether a byte is consumed before or after a check decides the column
// reported. Nothing is rewound: after a failure the reader stays where it stopped.
class TextReader {
 public:
  explicit TextReader(std::string_view text) : s_(text) {}

  // Skips whitespace for good but leaves the byte it returns unconsumed, so peeking again gives
  // the same byte. The result is a copy, which lets callers go on testing it after eat.
  std::optional<char> peek_ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
    if (i_ >= s_.size()) return std::nullopt;
    return s_[i_];
  }
  // Has no bounds check, so call it only after peek_ws has returned a byte; otherwise the position
  // would run past the end of the text.
  void eat() { ++i_; }

  // Error at what was consumed, or including the byte looked at.
  std::string error(std::string_view msg) const { return at(i_, msg); }
  // For a byte that was peeked but not eaten. In `{"a" 1}` the missing colon is noticed with i_ at
  // 5, and counting one more byte gives column 6, where the 1 stands. At the end of the text the
  // min keeps the position on the last byte.
  std::string peek_error(std::string_view msg) const { return at(std::min(i_ + 1, s_.size()), msg); }

  // After the opening quote; leaves the position after the closing quote.
  Result<std::string> parse_str() {
    std::string out;
    while (true) {
      if (i_ >= s_.size()) return fail(error("EOF while parsing a string"));
      char c = s_[i_];
      if (c == '"') {
        ++i_;
        // UTF-8 is checked once over the whole decoded string, so this error points just past the
        // closing quote and not at the offending byte.
        if (!valid_utf8(out)) return fail(error("invalid unicode code point"));
        return out;
      }
      if (c == '\\') {
        ++i_;
        if (i_ >= s_.size()) return fail(error("EOF while parsing a string"));
        char e = s_[i_++];
        switch (e) {
          case '"': out.push_back('"'); break;
          case '\\': out.push_back('\\'); break;
          case '/': out.push_back('/'); break;
          case 'b': out.push_back('\b'); break;
          case 'f': out.push_back('\f'); break;
          case 'n': out.push_back('\n'); break;
          case 'r': out.push_back('\r'); break;
          case 't': out.push_back('\t'); break;
          case 'u': {
            auto cp = parse_hex4();
            if (!cp) return fail(cp.error());
            std::uint32_t code = *cp;
            // A trailing surrogate is valid only as the second half of a pair, which is read
            // below, so meeting one first is an error.
            if (code >= 0xDC00 && code <= 0xDFFF) return fail(error("invalid unicode code point"));
            if (code >= 0xD800 && code <= 0xDBFF) {
              // A leading surrogate must be followed by the escape of a trailing one.
              for (char expected : {'\\', 'u'}) {
                if (i_ >= s_.size()) return fail(error("EOF while parsing a string"));
                if (s_[i_++] != expected) return fail(error("unexpected end of hex escape"));
              }
              auto low = parse_hex4();
              if (!low) return fail(low.error());
              if (*low < 0xDC00 || *low > 0xDFFF) return fail(error("lone leading surrogate in hex escape"));
              code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
            }
            append_utf8(out, code);
            break;
          }
          default: return fail(error("invalid escape"));
        }
        continue;
      }
      // The cast matters where char is signed: bytes of multi-byte UTF-8 characters would be
      // negative there and be refused as control characters.
      if (static_cast<unsigned char>(c) < 0x20) {
        ++i_;
        return fail(error("control character (\\u0000-\\u001F) found while parsing a string"));
      }
      out.push_back(c);
      ++i_;
    }
  }

  // At '-' or a digit.
  Result<TextNumber> parse_number() {
    std::size_t start = i_;
    bool negative = false;
    // Callers have already peeked this byte, so reading it without a bounds check is in range.
    if (s_[i_] == '-') {
      negative = true;
      ++i_;
    }
    if (i_ >= s_.size()) return fail(error("EOF while parsing a value"));
    if (!is_digit(s_[i_])) {
      ++i_;
      return fail(error("invalid number"));
    }
    // A leading zero must stand alone: 0 and 0.5 pass, 01 is refused.
    if (s_[i_] == '0') {
      ++i_;
      if (i_ < s_.size() && is_digit(s_[i_])) return fail(peek_error("invalid number"));
    } else {
      while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
    }
    bool is_float = false;
    if (i_ < s_.size() && s_[i_] == '.') {
      is_float = true;
      ++i_;
      if (i_ >= s_.size()) return fail(error("EOF while parsing a value"));
      if (!is_digit(s_[i_])) {
        ++i_;
        return fail(error("invalid number"));
      }
      while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      is_float = true;
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (i_ >= s_.size()) return fail(error("EOF while parsing a value"));
      if (!is_digit(s_[i_])) {
        ++i_;
        return fail(error("invalid number"));
      }
      while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
    }
    std::string lexeme(s_.substr(start, i_ - start));
    // Starts out as Float and is changed only when the digits fit a 64-bit integer, so falling
    // through to the conversion at the end needs no further marking.
    TextNumber n{TextNumber::Float};
    if (!is_float) {
      // The sign is stripped because from_chars does not accept a minus for an unsigned type. If
      // the digits overflow, ec is set and the number falls through to the floating point path.
      std::string digits = negative ? lexeme.substr(1) : lexeme;
      std::uint64_t value = 0;
      auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
      if (ec == std::errc() && p == digits.data() + digits.size()) {
        if (!negative) {
          n.kind = TextNumber::Unsigned;
          n.u = value;
          return n;
        }
        // The limit is 2^63, one more than the largest positive value, so that
        // -9223372036854775808 still fits. Zero is left out so that -0 goes on to become a double
        // and keeps its sign.
        if (value != 0 && value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
          n.kind = TextNumber::Signed;
          // Negating in unsigned arithmetic wraps instead of overflowing: 0 - 5 is 2^64 - 5, which
          // converts to -5, and 2^63 converts to the smallest 64-bit integer.
          n.i = static_cast<std::int64_t>(0 - value);
          return n;
        }
      }
    }
    // Fractions, exponents, "-0" and integers too large for 64 bits are floats.
    errno = 0;
    char* end = nullptr;
    // strtod needs a terminated string, which the text view does not promise, hence the copy in
    // lexeme.
    double d = std::strtod(lexeme.c_str(), &end);
    // Too large a magnitude, such as 1e999, comes back from strtod as infinity and is refused.
    // Underflow gives a finite result and is accepted.
    if (!std::isfinite(d)) return fail(error("number out of range"));
    n.f = d;
    return n;
  }

  // Reads the rest of a literal after its first byte.
  Status parse_ident(std::string_view rest) {
    for (char expected : rest) {
      if (i_ >= s_.size()) return fail(error("EOF while parsing a value"));
      char c = s_[i_++];
      if (c != expected) return fail(error("expected ident"));
    }
    // What follows the literal is not examined. In `nullx` the x is left for the caller, whose
    // next peek finds it where a comma or a closing bracket belongs.
    return {};
  }

  // The value ahead is of the wrong type: consume it enough to describe it.
  std::string invalid_type_here(std::string_view expected) {
    // If the value ahead is itself malformed, that syntax error is returned in place of the type
    // error.
    auto c = peek_ws();
    if (!c) return peek_error("EOF while parsing a value");
    std::string found;
    switch (*c) {
      case 'n':
        eat();
        if (auto s = parse_ident("ull"); !s) return s.error();
        found = "null";
        break;
      case 't':
        eat();
        if (auto s = parse_ident("rue"); !s) return s.error();
        found = "boolean `true`";
        break;
      case 'f':
        eat();
        if (auto s = parse_ident("alse"); !s) return s.error();
        found = "boolean `false`";
        break;
      case '"': {
        eat();
        auto str = parse_str();
        if (!str) return str.error();
        found = describe_json_string(*str);
        break;
      }
      // Containers are named without being consumed, so the reported position lies before the
      // bracket, whereas for scalars it lies after the value.
      case '[': found = "sequence"; break;
      case '{': found = "map"; break;
      default:
        if (*c == '-' || is_digit(*c)) {
          auto n = parse_number();
          if (!n) return n.error();
          found = n->describe();
          break;
        }
        return peek_error("expected value");
    }
    return error(invalid_type(found, expected));
  }

  // Skips one value of any shape, without recursion and no deeper than
  // kJsonMaxDepth.
  Status ignore_value() {
    // Stack of the opening brackets not yet closed. It replaces recursion, and its top decides
    // which closing bracket, separator message and key handling apply.
    std::vector<char> enclosing;
    while (true) {
      auto c = peek_ws();
      if (!c) return fail(peek_error("EOF while parsing a value"));
      switch (*c) {
        case 'n':
          eat();
          if (auto s = parse_ident("ull"); !s) return s;
          break;
        case 't':
          eat();
          if (auto s = parse_ident("rue"); !s) return s;
          break;
        case 'f':
          eat();
          if (auto s = parse_ident("alse"); !s) return s;
          break;
        case '"': {
          eat();
          if (auto s = parse_str(); !s) return fail(s.error());
          break;
        }
        case '[':
        case '{':
          eat();
          // The record itself is one level.
          if (enclosing.size() + 1 >= kJsonMaxDepth) return fail(error("recursion limit exceeded"));
          enclosing.push_back(*c);
          break;
        default:
          if (*c == '-' || is_digit(*c)) {
            if (auto n = parse_number(); !n) return fail(n.error());
            break;
          }
          return fail(peek_error("expected value"));
      }
      // An opened container: an empty one closes at once, else its first
      // member follows.
      if (*c == '[' || *c == '{') {
        auto next = peek_ws();
        char close = *c == '[' ? ']' : '}';
        // An empty container counts as a finished value and drops to the loop below. Otherwise
        // control returns to the outer loop for the first element, after reading a key and colon
        // if this is an object.
        if (next && *next == close) {
          eat();
          enclosing.pop_back();
        } else if (*c == '{') {
          if (auto s = object_key_and_colon(next); !s) return s;
          continue;
        } else {
          if (!next) return fail(peek_error("EOF while parsing a list"));
          continue;
        }
      }
      // After a value: close containers or move to the next member.
      while (true) {
        // Tested before peeking, so the comma or brace after the skipped value is left for the
        // caller.
        if (enclosing.empty()) return {};
        auto next = peek_ws();
        char open = enclosing.back();
        if (!next) return fail(peek_error(open == '[' ? "EOF while parsing a list" : "EOF while parsing an object"));
        if ((open == '[' && *next == ']') || (open == '{' && *next == '}')) {
          eat();
          enclosing.pop_back();
          // The container just closed is itself a value of the one around it, so the same checks
          // run again. In `[{"a":1},2]` the brace pops the object, then the comma is handled as
          // part of the outer array.
          continue;
        }
        if (*next != ',') return fail(peek_error(open == '[' ? "expected `,` or `]`" : "expected `,` or `}`"));
        eat();
        auto after = peek_ws();
        if (after && ((open == '[' && *after == ']') || (open == '{' && *after == '}'))) {
          return fail(peek_error("trailing comma"));
        }
        if (open == '{') {
          if (auto s = object_key_and_colon(after); !s) return s;
        } else if (!after) {
          return fail(peek_error("EOF while parsing a value"));
        }
        // Leaves the inner loop only; the outer one then reads the next value.
        break;
      }
    }
  }

  // Reads `"key":` inside an object being skipped.
  Status object_key_and_colon(std::optional<char> next) {
    if (!next) return fail(peek_error("EOF while parsing an object"));
    if (*next != '"') return fail(peek_error("key must be a string"));
    eat();
    if (auto k = parse_str(); !k) return fail(k.error());
    return colon();
  }

  Status colon() {
    auto c = peek_ws();
    if (!c) return fail(peek_error("EOF while parsing an object"));
    if (*c != ':') return fail(peek_error("expected `:`"));
    eat();
    return {};
  }

  // Reads one value for the field and stops right after it. Range and number type are checked
  // after the whole number has been consumed, so those errors point at its end.
  Result<FieldValue> read_field(const FieldSpec& field) {
    auto c = peek_ws();
    if (!c) return fail(peek_error("EOF while parsing a value"));
    // An n commits to reading null. When the field is not nullable, the branch for its kind
    // reports the null as a wrong type.
    if (field.nullable && *c == 'n') {
      eat();
      if (auto s = parse_ident("ull"); !s) return fail(s.error());
      return FieldValue{};
    }
    switch (field.kind) {
      case FieldKind::String: {
        // Nothing has been eaten yet, so invalid_type_here peeks this same byte and can describe
        // the value from its start.
        if (*c != '"') return fail(invalid_type_here(json_type_name::string));
        eat();
        auto str = parse_str();
        if (!str) return fail(str.error());
        return FieldValue{std::move(*str)};
      }
      case FieldKind::Bool: {
        if (*c == 't' || *c == 'f') {
          eat();
          if (auto s = parse_ident(*c == 't' ? "rue" : "alse"); !s) return fail(s.error());
          return FieldValue{*c == 't'};
        }
        return fail(invalid_type_here(json_type_name::boolean));
      }
      case FieldKind::StringList: {
        if (*c != '[') return fail(invalid_type_here(json_type_name::sequence));
        eat();
        std::vector<std::string> items;
        bool first = true;
        while (true) {
          auto next = peek_ws();
          if (!next) return fail(peek_error("EOF while parsing a list"));
          if (*next == ']') {
            // first is cleared after a comma, so `[]` is an empty list while `["a",]` is refused.
            if (!first) return fail(peek_error("trailing comma"));
            eat();
            return FieldValue{std::move(items)};
          }
          if (*next != '"') return fail(invalid_type_here(json_type_name::string));
          eat();
          auto str = parse_str();
          if (!str) return fail(str.error());
          items.push_back(std::move(*str));
          auto after = peek_ws();
          if (!after) return fail(peek_error("EOF while parsing a list"));
          if (*after == ']') {
            eat();
            return FieldValue{std::move(items)};
          }
          if (*after != ',') return fail(peek_error("expected `,` or `]`"));
          eat();
          first = false;
        }
      }
      default: break;
    }
    // Numbers.
    if (*c != '-' && !is_digit(*c)) return fail(invalid_type_here(kind_name(field.kind)));
    auto n = parse_number();
    if (!n) return fail(n.error());
    if (field.kind == FieldKind::F64) {
      switch (n->kind) {
        case TextNumber::Unsigned: return FieldValue{static_cast<double>(n->u)};
        case TextNumber::Signed: return FieldValue{static_cast<double>(n->i)};
        case TextNumber::Float: return FieldValue{n->f};
      }
    }
    // Integer kinds refuse anything parse_number classed as Float, which includes 3.0, 1e3, -0 and
    // integers too large for 64 bits.
    if (n->kind == TextNumber::Float) return fail(error(invalid_type(n->describe(), kind_name(field.kind))));
    // Signed means negative here, so it is refused without comparing. For U16, 70000 is above
    // 65535 and fails the second test.
    if (n->kind == TextNumber::Signed || n->u > kind_max(field.kind)) {
      return fail(error(invalid_value(n->describe(), kind_name(field.kind))));
    }
    return FieldValue{n->u};
  }

 private:
  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  // Reads exactly four hex digits of either case, most significant first: 00e9 gives 14 * 16 + 9 =
  // 233. The byte is consumed before it is checked, so an error position includes it.
  Result<std::uint32_t> parse_hex4() {
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      if (i_ >= s_.size()) return fail(error("EOF while parsing a string"));
      char c = s_[i_++];
      int d;
      if (c >= '0' && c <= '9')
        d = c - '0';
      else if (c >= 'a' && c <= 'f')
        d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        d = c - 'A' + 10;
      else
        return fail(error("invalid escape"));
      v = v * 16 + static_cast<std::uint32_t>(d);
    }
    return v;
  }

  // Rescans from the start of the text, a cost paid only when an error is built. Lines count from
  // 1 and columns count bytes, not characters, since the last newline.
  std::string at(std::size_t index, std::string_view msg) const {
    std::size_t line = 1, column = 0;
    for (std::size_t k = 0; k < index && k < s_.size(); ++k) {
      if (s_[k] == '\n') {
        ++line;
        column = 0;
      } else {
        ++column;
      }
    }
    return fmt::format("{} at line {} column {}", msg, line, column);
  }

  // A view, so the text must outlive the reader. Strings handed out are copies and do not depend
  // on it.
  std::string_view s_;
  std::size_t i_ = 0;
};

// Reads the members of an object after its opening brace. Record-level errors
// (duplicate, missing) come back unpositioned in `record_error`.
Status read_object_members(TextReader& in, const RecordSpec& def, FieldValues& values, std::string& record_error) {
  const std::size_t n = def.fields.size();
  std::vector<bool> seen(n, false);
  auto c = in.peek_ws();
  if (!c) return fail(in.peek_error("EOF while parsing an object"));
  while (*c != '}') {
    if (*c != '"') return fail(in.peek_error("key must be a string"));
    in.eat();
    auto key = in.parse_str();
    if (!key) return fail(key.error());
    // n stands for a key that matches no field. Such members are skipped but still have to be
    // well-formed JSON.
    std::size_t index = n;
    for (std::size_t i = 0; i < n; ++i) {
      if (def.fields[i].name == *key) {
        index = i;
        break;
      }
    }
    // Only known fields are tracked, so a repeated unknown key passes. The second value is not
    // read, and the first is discarded with the refused record.
    if (index < n && seen[index]) {
      record_error = fmt::format("duplicate field `{}`", *key);
      // Success here means only that no syntax error occurred; the caller has to test record_error
      // as well.
      return {};
    }
    if (auto s = in.colon(); !s) return s;
    if (index == n) {
      if (auto s = in.ignore_value(); !s) return s;
    } else {
      auto v = in.read_field(def.fields[index]);
      if (!v) return fail(v.error());
      values[index] = std::move(*v);
      seen[index] = true;
    }
    // After a member: a comma and the next, or the end.
    auto next = in.peek_ws();
    if (!next) return fail(in.peek_error("EOF while parsing an object"));
    // The closing brace is left unconsumed for read_record_text.
    if (*next == '}') break;
    if (*next != ',') return fail(in.peek_error("expected `,` or `}`"));
    in.eat();
    auto after = in.peek_ws();
    if (!after) return fail(in.peek_error("EOF while parsing a value"));
    if (*after == '}') return fail(in.peek_error("trailing comma"));
    // Keeps the loop's rule that c is the first byte of the next key. The byte is known not to be
    // a closing brace, so an object with members ends at the break above.
    c = after;
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (seen[i]) continue;
    if (auto s = settle_absent(def.fields[i], values[i]); !s) {
      record_error = s.error();
      return {};
    }
  }
  return {};
}

// Reads at most one element per field and leaves the closing bracket, or any surplus elements, to
// read_record_text. As with objects, a record-level refusal returns success with record_error set.
Status read_array_elements(TextReader& in, const RecordSpec& def, FieldValues& values, std::string& record_error) {
  const std::size_t n = def.fields.size();
  bool exhausted = false;
  for (std::size_t i = 0; i < n; ++i) {
    if (!exhausted) {
      auto c = in.peek_ws();
      if (!c) return fail(in.peek_error("EOF while parsing a list"));
      // The bracket stays uneaten and exhausted stops further reading, so the remaining fields
      // take their array defaults or cause the length error.
      if (*c == ']') {
        exhausted = true;
      } else {
        if (i > 0) {
          if (*c != ',') return fail(in.peek_error("expected `,` or `]`"));
          in.eat();
          c = in.peek_ws();
          if (!c) return fail(in.peek_error("EOF while parsing a value"));
          if (*c == ']') return fail(in.peek_error("trailing comma"));
        }
        auto v = in.read_field(def.fields[i]);
        if (!v) return fail(v.error());
        values[i] = std::move(*v);
        continue;
      }
    }
    if (!def.fields[i].array_default) {
      record_error = fmt::format("invalid length {}, expected struct {} with {} elements", i, def.name, n);
      return {};
    }
    values[i] = std::monostate{};
    if (def.fields[i].kind == FieldKind::Bool && !def.fields[i].nullable) values[i] = false;
  }
  return {};
}

}  // namespace

// Syntax errors return at once with their own position. A record-level refusal is held in
// record_error until the closing bracket has been tried, and gets its position only then.
Result<FieldValues> read_record_text(std::string_view text, const RecordSpec& def) {
  TextReader in(text);
  auto c = in.peek_ws();
  if (!c) return fail(in.peek_error("EOF while parsing a value"));
  FieldValues values(def.fields.size());
  std::string record_error;
  if (*c == '{') {
    in.eat();
    if (auto s = read_object_members(in, def, values, record_error); !s) return fail(s.error());
    // The closing brace is read even when the record was refused, so the
    // error points past it.
    auto end = in.peek_ws();
    if (record_error.empty()) {
      if (!end) return fail(in.peek_error("EOF while parsing an object"));
      if (*end != '}') return fail(in.peek_error("trailing characters"));
    }
    // After a missing field the reader stands at the brace, which is eaten here. After a duplicate
    // it stands behind the key, normally at a colon, so nothing is eaten and the error points
    // there.
    if (end && *end == '}') in.eat();
  } else if (*c == '[') {
    in.eat();
    if (auto s = read_array_elements(in, def, values, record_error); !s) return fail(s.error());
    auto end = in.peek_ws();
    if (end && *end == ']') {
      in.eat();
    } else if (record_error.empty()) {
      if (!end) return fail(in.peek_error("EOF while parsing a list"));
      // There are more elements than fields. For `[1,2,3]` and two fields the comma is eaten and
      // the error points at the 3, while `[1,2,]` is reported as a trailing comma.
      if (*end == ',') {
        in.eat();
        auto after = in.peek_ws();
        if (after && *after == ']') return fail(in.peek_error("trailing comma"));
      }
      return fail(in.peek_error("trailing characters"));
    }
  } else {
    return fail(in.invalid_type_here(fmt::format("struct {}", def.name)));
  }
  // Comes before the check for leftover text, so a refused record is reported even if something
  // follows it.
  if (!record_error.empty()) return fail(in.error(record_error));
  if (in.peek_ws()) return fail(in.peek_error("trailing characters"));
  return values;
}

}  // namespace brolt
