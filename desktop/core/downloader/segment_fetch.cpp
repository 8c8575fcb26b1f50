#include "desktop/core/downloader/segment_fetch.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "common/http_client.h"
#include "desktop/core/downloader/url_probe.h"

namespace brolt {

namespace {

// Why a transfer stopped early on our side.
enum class Stop { None, NotSuccess, Mismatch, Fallback, Cancelled, WriteError, Taken };

std::optional<uint64_t> parse_u64(std::string_view s) {
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

constexpr int kMaxRedirects = 10;
// How often a transfer that receives nothing looks whether its tail was taken.
constexpr auto kTakenCheck = std::chrono::milliseconds(100);

}  // namespace

struct SegmentFetcher::Transfer {
  SegmentFetcher* self = nullptr;
  size_t piece = 0;
  uint64_t plan_index = 0;
  uint64_t first = 0;       // offset asked for
  uint64_t pos = 0;         // next offset to write
  uint64_t stream_pos = 0;  // offset of the next byte the server sends
  bool started = false;
  long status = 0;
  Stop stop = Stop::None;
  std::string detail;
  HeaderMap headers;
  SteadyClock::time_point began;
  SteadyClock::time_point last_check;
  bool wrote = false;
  uint64_t written = 0;
};

SegmentFetcher::SegmentFetcher(TransferShared& t, uint64_t worker) : t_(t), worker_(worker), curl_(t.policy) {
  if (!curl_.ok()) {
    start_error_ = "Client builder error: curl_easy_init failed";
    return;
  }
  fd_ = ::fcntl(t.fd, F_DUPFD_CLOEXEC, 0);
  if (fd_ < 0) {
    start_error_ = fmt::format("Open error segment {}: {}", worker, std::strerror(errno));
    return;
  }
  if (auto referer = referer_for(t.url, t.referrer)) {
    headers_ = curl_slist_append(headers_, ("Referer: " + *referer).c_str());
  }
}

SegmentFetcher::~SegmentFetcher() {
  curl_slist_free_all(headers_);
  if (fd_ >= 0) ::close(fd_);
}

// Every option of a worker's request, set afresh for each one.
void SegmentFetcher::set_up_handle(Transfer& x, const std::string& url, const std::string& range) {
  CURL* h = curl_.handle();
  curl_.clear_refused();
  errbuf_[0] = 0;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_RANGE, range.c_str());
  curl_easy_setopt(h, CURLOPT_USERAGENT, kDownloaderUserAgent);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers_);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(t_.tuning.connect_timeout.count()));
  // No fixed time limit for a body that keeps moving; one that stops for the
  // stall time is dropped.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME,
                   std::max<long>(1, static_cast<long>(t_.tuning.stall_timeout.count() / 1000)));
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 65536L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf_);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &x);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &x);
  x.started = false;
  x.stop = Stop::None;
  x.headers.clear();
}

FetchResult SegmentFetcher::fetch(const Claim& claim) {
  Transfer x;
  x.self = this;
  x.piece = claim.piece;
  x.plan_index = claim.plan_index;
  x.first = claim.offset;
  x.pos = claim.offset;
  x.began = SteadyClock::now();
  x.last_check = x.began;

  FetchResult r;
  CURL* h = curl_.handle();
  std::string url = t_.url;
  const std::string range = fmt::format("{}-{}", claim.offset, claim.end);
  CURLcode rc = CURLE_OK;
  std::optional<std::string> request_error;
  for (int hop = 0;; hop++) {
    set_up_handle(x, url, range);
    rc = curl_easy_perform(h);
    if (auto refused = curl_.refused()) {
      request_error = *refused;
      break;
    }
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    char* location = nullptr;
    curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
    // Redirects are followed by hand: each target passes the URL check first.
    if (code >= 300 && code < 400 && location && (rc == CURLE_OK || x.stop == Stop::NotSuccess)) {
      if (hop >= kMaxRedirects) {
        request_error = fmt::format("Maximum ({}) redirects followed", kMaxRedirects);
        break;
      }
      std::string next = location;
      if (auto ok = validate_download_url(next, t_.policy); !ok) {
        request_error = ok.error();
        break;
      }
      url = next;
      continue;
    }
    if (!x.started && rc == CURLE_OK) {
      // An answer without a body: its head is judged all the same.
      x.started = true;
      accept_head(x);
    }
    x.status = code;
    if (rc != CURLE_OK && x.stop == Stop::None && !x.started) {
      request_error = errbuf_[0] ? std::string(errbuf_) : std::string(curl_easy_strerror(rc));
    }
    break;
  }

  r.status = x.status;
  r.piece = x.piece;
  r.plan_index = x.plan_index;
  r.pos = x.pos;
  r.wrote = x.wrote;
  if (request_error) {
    r.end = FetchEnd::RequestError;
    r.detail = *request_error;
  } else if (x.stop == Stop::Cancelled) {
    r.end = FetchEnd::Cancelled;
  } else if (x.stop == Stop::NotSuccess || (x.status && (x.status < 200 || x.status > 299))) {
    r.end = FetchEnd::HttpStatus;
  } else if (x.stop == Stop::Fallback) {
    r.end = FetchEnd::RangeIgnored;
  } else if (x.stop == Stop::Mismatch) {
    r.end = FetchEnd::WrongRange;
    r.detail = x.detail;
  } else if (x.stop == Stop::WriteError) {
    r.end = FetchEnd::WriteError;
    r.detail = x.detail;
  } else if (rc != CURLE_OK && x.stop != Stop::Taken) {
    r.end = FetchEnd::ReadError;
    r.detail = errbuf_[0] ? std::string(errbuf_) : std::string(curl_easy_strerror(rc));
  } else {
    r.end = FetchEnd::Finished;
  }
  // The speed this worker offers when it takes over another's tail.
  double secs = std::chrono::duration<double>(SteadyClock::now() - x.began).count();
  if (x.written >= 65536 && secs > 0) rate_ = static_cast<double>(x.written) / secs;
  return r;
}

size_t SegmentFetcher::on_header(char* data, size_t size, size_t n, void* ctx) {
  return collect_header(data, size, n, &static_cast<Transfer*>(ctx)->headers);
}

// Checks the head of a 2xx answer before the first byte is written.
bool SegmentFetcher::accept_head(Transfer& x) {
  curl_easy_getinfo(curl_.handle(), CURLINFO_RESPONSE_CODE, &x.status);
  if (x.status < 200 || x.status > 299) {
    x.stop = Stop::NotSuccess;
    return false;
  }
  if (x.status == 206) {
    // "bytes a-b/total": the answer must start where we asked and describe this file.
    auto cr = readable_header(x.headers, "content-range").value_or("");
    std::string_view v(cr);
    if (v.starts_with("bytes ")) v.remove_prefix(6);
    auto dash = v.find('-');
    auto slash = v.find('/');
    std::optional<uint64_t> a, total;
    if (dash != std::string_view::npos && slash != std::string_view::npos && dash < slash) {
      a = parse_u64(v.substr(0, dash));
      auto tot = v.substr(slash + 1);
      total = tot == "*" ? std::optional<uint64_t>(t_.total_size) : parse_u64(tot);
    }
    if (!a || *a != x.first || !total || *total != t_.total_size) {
      x.stop = Stop::Mismatch;
      x.detail = cr.empty() ? "no Content-Range" : "Content-Range " + cr;
      return false;
    }
    x.stream_pos = x.first;
    return true;
  }
  // The server ignored Range and sends the whole file from byte 0: one
  // connection carries on alone, the others leave.
  if (auto cl = readable_header(x.headers, "content-length")) {
    if (auto len = parse_u64(*cl); len && *len != t_.total_size) {
      x.stop = Stop::Mismatch;
      x.detail = "Content-Length " + *cl;
      return false;
    }
  }
  t_.ranges_ignored = true;
  if (worker_ != 0) {
    x.stop = Stop::Fallback;
    return false;
  }
  x.stream_pos = 0;
  return true;
}

// Inside a whole-file answer, after the current piece is finished: go on
// with the piece that holds the next byte, when nobody else is on it.
bool SegmentFetcher::continue_stream(Transfer& x) {
  if (!t_.ranges_ignored || worker_ != 0 || x.status == 206) return false;
  auto next = t_.table.continue_stream(worker_, x.stream_pos);
  if (!next) return false;
  if (t_.table.release(x.piece, x.pos)) {
    t_.log(
        fmt::format("[T+{:.2f}s] Worker #{}: ✓ Completed Segment #{} (offset reached {})",
                    std::chrono::duration<double>(SteadyClock::now() - t_.start).count(), worker_, x.plan_index, x.pos),
        false);
  }
  x.piece = next->piece;
  x.plan_index = next->plan_index;
  x.pos = next->offset;
  x.first = next->offset;
  x.began = SteadyClock::now();
  return true;
}

bool SegmentFetcher::write_chunk(Transfer& x, const char* p, size_t left) {
  while (left > 0) {
    if (x.stream_pos < x.pos) {  // bytes before what the piece still needs
      size_t skip = static_cast<size_t>(std::min<uint64_t>(left, x.pos - x.stream_pos));
      p += skip;
      left -= skip;
      x.stream_pos += skip;
      continue;
    }
    uint64_t take = t_.table.reserve(x.piece, x.pos, left);
    if (take == 0) {
      if (continue_stream(x)) continue;
      x.stop = Stop::Taken;  // the piece ends here: never write past it
      return false;
    }
    size_t done = 0;
    while (done < take) {
      ssize_t w = ::pwrite(fd_, p + done, take - done, static_cast<off_t>(x.pos + done));
      if (w < 0) {
        if (errno == EINTR) continue;
        x.stop = Stop::WriteError;
        x.detail = std::strerror(errno);
        t_.table.unreserve(x.piece, x.pos);
        return false;
      }
      done += static_cast<size_t>(w);
    }
    x.pos += take;
    x.stream_pos += take;
    p += take;
    left -= take;
    x.written += take;
    x.wrote = true;
    t_.segment_bytes[x.plan_index] += take;
    t_.bytes_downloaded += take;
    if (x.plan_index == 0) {
      double secs = std::chrono::duration<double>(SteadyClock::now() - x.began).count();
      if (secs > 0.2) {
        double bps = static_cast<double>(x.pos - x.first) / secs;
        t_.single_conn_speed = bps >= 1.8e19 ? UINT64_MAX : static_cast<uint64_t>(bps);
      }
    }
  }
  return true;
}

size_t SegmentFetcher::on_body(char* data, size_t size, size_t n, void* ctx) {
  auto& x = *static_cast<Transfer*>(ctx);
  SegmentFetcher& self = *x.self;
  size_t len = size * n;
  if (!x.started) {
    x.started = true;
    if (!self.accept_head(x)) return 0;
  }
  if (self.t_.cancel->load()) {
    x.stop = Stop::Cancelled;
    return 0;
  }
  return self.write_chunk(x, data, len) ? len : 0;
}

int SegmentFetcher::on_progress(void* ctx, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& x = *static_cast<Transfer*>(ctx);
  SegmentFetcher& self = *x.self;
  if (self.t_.cancel->load()) {
    x.stop = Stop::Cancelled;
    return 1;
  }
  // A stalled transfer whose tail another worker took stops waiting.
  auto now = SteadyClock::now();
  if (now - x.last_check >= kTakenCheck) {
    x.last_check = now;
    if (self.t_.table.limit_of(x.piece) <= x.pos) {
      x.stop = Stop::Taken;
      return 1;
    }
  }
  return 0;
}

}  // namespace brolt
