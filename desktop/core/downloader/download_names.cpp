/*
 * Works out a file name for a download from the Content-Disposition header or, failing that, from
 * the last part of the URL's path. Both sources go through percent_decode where escapes apply and
 * then sanitize_file_name, in that order, so that a separator hidden in an escape is still
 * replaced. When neither gives a usable name the result is "download.bin".
 */
#include "desktop/core/downloader/download_names.h"
#include "common/text.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>

namespace brolt {

std::string sanitize_file_name(std::string_view name) {
  auto cps = utf8_code_points(trim_white_space(name));
  auto strip = [](char32_t c) { return c == ' ' || c == '"' || c == '\'' || c == ';'; };
  size_t a = 0, b = cps.size();
  while (a < b && strip(cps[a])) a++;
  while (b > a && strip(cps[b - 1])) b--;
  std::vector<char32_t> v(cps.begin() + static_cast<long>(a), cps.begin() + static_cast<long>(b));
  for (auto& c : v) {
    bool bad = c < 0x20 || (c >= 0x7F && c <= 0x9F);
    switch (c) {
      case '\\':
      case '/':
      case ':':
      case '*':
      case '?':
      case '"':
      case '<':
      case '>':
      case '|': bad = true; break;
      default: break;
    }
    if (bad) c = '_';
  }
  while (!v.empty() && (v.back() == '.' || v.back() == ' ')) v.pop_back();
  std::string out;
  for (char32_t c : v) {
    std::string piece;
    append_utf8(piece, c);
    // The limit is 200 bytes, not characters, and the cut falls between code points: of 67
    // three-byte characters, 66 are kept (198 bytes).
    if (out.size() + piece.size() > 200) break;
    out += piece;
  }
  return out;
}

static int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view s) {
  std::string bytes;
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] == '%') {
      // An escape needs two characters after the percent sign. In "a%4" there is only one, so "%4"
      // is copied unchanged and decoding ends.
      if (i + 2 < s.size()) {
        int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
        if (hi >= 0 && lo >= 0) {
          bytes.push_back(static_cast<char>(hi * 16 + lo));
        } else {
          bytes.append(s.substr(i, 3));
        }
        i += 3;
        continue;
      }
      bytes.append(s.substr(i));
      break;
    }
    bytes.push_back(s[i]);
    i++;
  }
  // Escapes give raw bytes that need not be valid UTF-8, so the text is converted only once all
  // bytes are together; a character may span several escapes.
  return utf8_lossy(bytes);
}

static std::string_view strip_quotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return s;
}

static std::optional<std::string> usable(std::string name) {
  // The fallback name counts as no name, so a header carrying it does not stop the URL from being
  // tried.
  if (name.empty() || name == "download.bin") return std::nullopt;
  return name;
}

std::optional<std::string> filename_from_content_disposition(std::string_view value) {
  std::string lower = ascii_lower(value);
  // The extended form is tried first, and the plain one below is used when it is absent or gives
  // no usable name.
  if (auto pos = lower.find("filename*="); pos != std::string::npos) {
    std::string_view rest = trim_ascii(value.substr(pos + 10));
    rest = rest.substr(0, rest.find(';'));
    rest = strip_quotes(trim_ascii(rest));
    // Drops the charset and language: "UTF-8''a%20b.zip" leaves "a%20b.zip", and "UTF-8'en'a.zip"
    // leaves "a.zip".
    if (auto q = rest.find("''"); q != std::string_view::npos) {
      rest = rest.substr(q + 2);
    } else if (auto first = rest.find('\''); first != std::string_view::npos) {
      if (auto second = rest.find('\'', first + 1); second != std::string_view::npos) {
        rest = rest.substr(second + 1);
      }
    }
    if (auto name = usable(sanitize_file_name(percent_decode(rest)))) return name;
  }
  auto pos = lower.find("filename=");
  if (pos == std::string::npos) return std::nullopt;
  std::string_view rest = trim_ascii(value.substr(pos + 9));
  std::string_view name;
  if (!rest.empty() && rest.front() == '"') {
    auto close = rest.find('"', 1);
    // Inside quotes a semicolon belongs to the name, so "a;b.zip" in quotes stays whole, while an
    // unquoted value ends at the first semicolon.
    name = close == std::string_view::npos ? strip_quotes(rest) : rest.substr(1, close - 1);
  } else {
    name = rest.substr(0, rest.find(';'));
  }
  return usable(sanitize_file_name(name));
}

// The URL's path as the URL carries it (percent escapes kept), or "" when
// the text does not parse.
static std::string url_path(std::string_view url) {
  CURLU* h = curl_url();
  std::string out;
  // The flag lets URLs parse even when their scheme is one libcurl cannot transfer.
  if (curl_url_set(h, CURLUPART_URL, std::string(url).c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    char* p = nullptr;
    if (curl_url_get(h, CURLUPART_PATH, &p, 0) == CURLUE_OK && p) out = p;
    curl_free(p);
  }
  curl_url_cleanup(h);
  return out;
}

std::string derive_download_file_name(const std::optional<std::string>& content_disposition, std::string_view url) {
  if (content_disposition) {
    if (auto name = filename_from_content_disposition(*content_disposition)) return *name;
  }
  std::string path = url_path(url);
  auto slash = path.rfind('/');
  std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
  // The path is split before decoding, so an escaped slash does not cut the name: "/d/a%2Fb.zip"
  // gives "a_b.zip".
  std::string name = sanitize_file_name(percent_decode(last));
  // A last part without a dot, as in "/files/latest", is not taken as a file name.
  if (!name.empty() && name.find('.') != std::string::npos) return name;
  return "download.bin";
}

}  // namespace brolt
