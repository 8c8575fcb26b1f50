#include "desktop/core/downloader/download_names.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>

namespace brolt {

std::vector<char32_t> utf8_code_points(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(c);
      i++;
      continue;
    }
    size_t n = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if (c >= 0xC2 && c <= 0xDF) {
      n = 1;
      cp = c & 0x1F;
      min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
      min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3;
      cp = c & 0x07;
      min = 0x10000;
    } else {
      out.push_back(0xFFFD);
      i++;
      continue;
    }
    // Take the longest valid prefix; a broken sequence yields one U+FFFD.
    size_t k = 1;
    bool ok = true;
    for (; k <= n; k++) {
      if (i + k >= s.size()) {
        ok = false;
        break;
      }
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) {
        ok = false;
        break;
      }
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (ok && cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF)) {
      out.push_back(cp);
      i += n + 1;
    } else {
      out.push_back(0xFFFD);
      i += std::max<size_t>(k, 1);
    }
  }
  return out;
}

static std::string encode(const std::vector<char32_t>& cps, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to; i++) append_utf8(out, cps[i]);
  return out;
}

std::string utf8_lossy(std::string_view bytes) {
  auto cps = utf8_code_points(bytes);
  return encode(cps, 0, cps.size());
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string trim_unicode(std::string_view text) {
  auto cps = utf8_code_points(text);
  size_t a = 0, b = cps.size();
  while (a < b && is_unicode_space(cps[a])) a++;
  while (b > a && is_unicode_space(cps[b - 1])) b--;
  return encode(cps, a, b);
}

std::string sanitize_file_name(std::string_view name) {
  auto cps = utf8_code_points(trim_unicode(name));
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
  return utf8_lossy(bytes);
}

static std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

static std::string_view trim_ascii(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

static std::string_view strip_quotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return s;
}

static std::optional<std::string> usable(std::string name) {
  if (name.empty() || name == "download.bin") return std::nullopt;
  return name;
}

std::optional<std::string> filename_from_content_disposition(std::string_view value) {
  std::string lower = ascii_lower(value);
  if (auto pos = lower.find("filename*="); pos != std::string::npos) {
    std::string_view rest = trim_ascii(value.substr(pos + 10));
    rest = rest.substr(0, rest.find(';'));
    rest = strip_quotes(trim_ascii(rest));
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
  std::string name = sanitize_file_name(percent_decode(last));
  if (!name.empty() && name.find('.') != std::string::npos) return name;
  return "download.bin";
}

}  // namespace brolt
