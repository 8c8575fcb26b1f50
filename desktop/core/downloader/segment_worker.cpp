#include "desktop/core/downloader/segment_worker.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <iostream>
#include <thread>

#include "common/http_client.h"

namespace brolt {

using Clock = std::chrono::steady_clock;

void TransferShared::log(const std::string& line, bool also_error) {
  std::cerr << line << std::endl;
  {
    std::lock_guard lock(log_mu);
    logs.push_back(line);
    while (logs.size() > tuning.log_cap) logs.pop_front();
  }
  if (also_error) {
    std::lock_guard lock(error_mu);
    errors.push_back(line);
    while (errors.size() > tuning.log_cap) errors.pop_front();
  }
}

void TransferShared::wake_supervisor() {
  {
    std::lock_guard lock(wake_mu);
    woken = true;
  }
  wake_cv.notify_all();
}

std::vector<std::string> TransferShared::log_copy() {
  std::lock_guard lock(log_mu);
  return {logs.begin(), logs.end()};
}

std::vector<std::string> TransferShared::error_copy() {
  std::lock_guard lock(error_mu);
  return {errors.begin(), errors.end()};
}

uint64_t clamp_connections(std::optional<uint64_t> wanted) {
  if (!wanted) return 4;
  return std::clamp<uint64_t>(*wanted, 1, 8);
}

std::vector<DownloadSegment> plan_segments(uint64_t size, bool accepts_ranges, uint64_t connections) {
  std::vector<DownloadSegment> plan;
  if (size == 0) return plan;
  uint64_t n = (accepts_ranges && size >= 524288) ? std::max<uint64_t>(connections, 1) : 1;
  uint64_t chunk = (size + n - 1) / n;
  for (uint64_t i = 0; i < n; i++) {
    uint64_t start = i * chunk;
    uint64_t end = std::min((i + 1) * chunk - 1, size - 1);
    if (start >= size || end < start) continue;
    DownloadSegment s;
    s.index = i;
    s.start_byte = start;
    s.end_byte = end;
    s.total_bytes = end - start + 1;
    plan.push_back(s);
  }
  return plan;
}

namespace {

// Why a fetch stopped early on our side.
enum class Stop { None, NotSuccess, Mismatch, Fallback, Cancelled, WriteError, StreamEnd };

struct Fetch {
  TransferShared* t = nullptr;
  CURL* h = nullptr;
  uint64_t worker = 0;
  int fd = -1;
  size_t slot = 0;
  uint64_t first = 0;  // offset asked for
  uint64_t pos = 0;    // next offset to write
  uint64_t end = 0;
  uint64_t stream_pos = 0;  // absolute offset of the next byte the server sends
  bool started = false;
  long status = 0;
  Stop stop = Stop::None;
  std::string stop_detail;
  HeaderMap headers;
  Clock::time_point began;
  Clock::time_point last_write;
  bool wrote = false;
  std::string prefix;
};

std::optional<uint64_t> parse_u64(std::string_view s) {
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Checks the head of a 2xx answer before the first byte is written.
bool accept_head(Fetch& f) {
  TransferShared& t = *f.t;
  curl_easy_getinfo(f.h, CURLINFO_RESPONSE_CODE, &f.status);
  if (f.status < 200 || f.status > 299) {
    f.stop = Stop::NotSuccess;
    return false;
  }
  if (f.status == 206) {
    // "bytes a-b/total": the answer must start where we asked and describe this file.
    auto cr = readable_header(f.headers, "content-range").value_or("");
    std::string_view v(cr);
    if (v.starts_with("bytes ")) v.remove_prefix(6);
    auto dash = v.find('-');
    auto slash = v.find('/');
    std::optional<uint64_t> a, total;
    if (dash != std::string_view::npos && slash != std::string_view::npos && dash < slash) {
      a = parse_u64(v.substr(0, dash));
      auto tot = v.substr(slash + 1);
      total = tot == "*" ? std::optional<uint64_t>(t.total_size) : parse_u64(tot);
    }
    if (!a || *a != f.first || !total || *total != t.total_size) {
      f.stop = Stop::Mismatch;
      f.stop_detail = cr.empty() ? "no Content-Range" : "Content-Range " + cr;
      return false;
    }
    f.stream_pos = f.first;
    return true;
  }
  // The server ignored Range and sends the whole file from byte 0: one
  // connection carries on alone, the others leave.
  if (auto cl = readable_header(f.headers, "content-length")) {
    if (auto n = parse_u64(*cl); n && *n != t.total_size) {
      f.stop = Stop::Mismatch;
      f.stop_detail = "Content-Length " + *cl;
      return false;
    }
  }
  t.ranges_ignored = true;
  if (f.worker != 0) {
    f.stop = Stop::Fallback;
    return false;
  }
  f.stream_pos = 0;
  return true;
}

// After the current range is finished inside a whole-file answer: continue
// with the range that holds the next byte, when nobody else is on it.
bool continue_stream(Fetch& f) {
  TransferShared& t = *f.t;
  std::lock_guard lock(t.table_mu);
  auto& cur = t.slots[f.slot];
  cur.next_offset = f.pos;
  cur.claimed = false;
  cur.done = true;
  for (size_t k = 0; k < t.slots.size(); k++) {
    auto& s = t.slots[k];
    uint64_t start = k == 0 ? 0 : t.slots[k - 1].end + 1;
    if (f.stream_pos < start || f.stream_pos > s.end) continue;
    if (s.claimed || s.done || s.next_offset > s.end) return false;
    s.claimed = true;
    f.slot = k;
    f.pos = s.next_offset;
    f.first = s.next_offset;
    f.end = s.end;
    return true;
  }
  return false;
}

size_t on_body(char* data, size_t size, size_t n, void* ctx) {
  auto& f = *static_cast<Fetch*>(ctx);
  TransferShared& t = *f.t;
  size_t len = size * n;
  if (!f.started) {
    f.started = true;
    if (!accept_head(f)) return 0;
  }
  if (t.cancel->load()) {
    f.stop = Stop::Cancelled;
    return 0;
  }
  const char* p = data;
  size_t left = len;
  while (left > 0) {
    if (f.stream_pos < f.pos) {  // bytes before what we still need
      size_t skip = static_cast<size_t>(std::min<uint64_t>(left, f.pos - f.stream_pos));
      p += skip;
      left -= skip;
      f.stream_pos += skip;
      continue;
    }
    if (f.pos > f.end) {
      if (t.ranges_ignored && f.worker == 0 && f.status != 206 && continue_stream(f)) continue;
      f.stop = Stop::StreamEnd;  // never write past the range
      return 0;
    }
    size_t take = static_cast<size_t>(std::min<uint64_t>(left, f.end - f.pos + 1));
    size_t written = 0;
    while (written < take) {
      ssize_t w = pwrite(f.fd, p + written, take - written, static_cast<off_t>(f.pos + written));
      if (w < 0) {
        if (errno == EINTR) continue;
        f.stop = Stop::WriteError;
        f.stop_detail = std::strerror(errno);
        return 0;
      }
      written += static_cast<size_t>(w);
    }
    uint64_t at = f.pos;
    f.pos += take;
    f.stream_pos += take;
    p += take;
    left -= take;
    t.segment_bytes[f.slot] += take;
    t.bytes_downloaded += take;
    f.wrote = true;
    f.last_write = Clock::now();
    {
      std::lock_guard lock(t.table_mu);
      t.slots[f.slot].next_offset = f.pos;
    }
    (void)at;
    if (f.slot == 0) {
      double secs = std::chrono::duration<double>(Clock::now() - f.began).count();
      if (secs > 0.2) {
        double bps = static_cast<double>(f.pos - f.first) / secs;
        t.single_conn_speed = bps >= 1.8e19 ? UINT64_MAX : static_cast<uint64_t>(bps);
      }
    }
  }
  return len;
}

size_t on_header(char* data, size_t size, size_t n, void* ctx) {
  return collect_header(data, size, n, &static_cast<Fetch*>(ctx)->headers);
}

int on_progress(void* ctx, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& f = *static_cast<Fetch*>(ctx);
  if (f.t->cancel->load()) {
    f.stop = Stop::Cancelled;
    return 1;
  }
  return 0;
}

}  // namespace

Status run_segment_worker(TransferShared& t, uint64_t worker) {
  struct Leave {
    TransferShared& t;
    bool counted = false;
    ~Leave() {
      if (!counted) t.active_workers--;
      t.slots_changed.notify_all();
      t.wake_supervisor();
    }
  } leave{t};
  // Leaves the count of running workers only when another one stays, so
  // workers backing off together never all go.
  auto step_aside = [&] {
    uint64_t cur = t.active_workers.load();
    while (cur >= 2) {
      if (t.active_workers.compare_exchange_weak(cur, cur - 1)) {
        leave.counted = true;
        return true;
      }
    }
    return false;
  };

  auto prefix = [&] {
    double secs = std::chrono::duration<double>(Clock::now() - t.start).count();
    return fmt::format("[T+{:.2f}s] Worker #{}: ", secs, worker);
  };
  auto sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };

  GuardedCurl c(t.policy);
  if (!c.ok()) return fail("Client builder error: curl_easy_init failed");
  int fd = ::open(t.file.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return fail(fmt::format("Open error segment {}: {}", worker, std::strerror(errno)));
  struct CloseFd {
    int fd;
    ~CloseFd() { ::close(fd); }
  } close_fd{fd};

  auto referer = referer_for(t.url, t.referrer);
  curl_slist* hdrs = nullptr;
  if (referer) hdrs = curl_slist_append(hdrs, ("Referer: " + *referer).c_str());
  struct FreeList {
    curl_slist* l;
    ~FreeList() { curl_slist_free_all(l); }
  } free_list{hdrs};

  auto last_progress = Clock::now();
  auto give_up = [&](size_t s) {
    if (Clock::now() - last_progress < t.tuning.give_up_after) return false;
    t.log(prefix() + fmt::format("Segment {} giving up after {}s without progress", s,
                                 std::chrono::duration_cast<std::chrono::seconds>(t.tuning.give_up_after).count()),
          true);
    return true;
  };
  auto release = [&](size_t s, uint64_t offset) {
    {
      std::lock_guard lock(t.table_mu);
      t.slots[s].next_offset = std::max(t.slots[s].next_offset, offset);
      t.slots[s].claimed = false;
    }
    t.slots_changed.notify_all();
  };

  char errbuf[CURL_ERROR_SIZE];
  while (true) {
    if (t.cancel->load()) return {};
    size_t s = SIZE_MAX;
    uint64_t o = 0, end = 0;
    {
      std::lock_guard lock(t.table_mu);
      if (worker < t.slots.size() && !t.slots[worker].done && !t.slots[worker].claimed) {
        s = worker;
      } else {
        for (size_t k = 0; k < t.slots.size(); k++) {
          auto& sl = t.slots[k];
          if (!sl.claimed && !sl.done && sl.next_offset <= sl.end) {
            s = k;
            break;
          }
        }
      }
      if (s != SIZE_MAX) {
        t.slots[s].claimed = true;
        o = t.slots[s].next_offset;
        end = t.slots[s].end;
      }
    }
    if (s == SIZE_MAX) {
      bool all_done = true;
      {
        std::lock_guard lock(t.table_mu);
        for (auto& sl : t.slots) all_done = all_done && sl.done;
      }
      if (all_done) return {};
      bool claimable = false;
      {
        // Waits for a range to come free or the last one to finish, at most
        // one idle period.
        std::unique_lock lock(t.table_mu);
        t.slots_changed.wait_for(lock, t.tuning.idle_poll, [&] {
          bool done = true;
          for (auto& sl : t.slots) {
            claimable = claimable || (!sl.claimed && !sl.done);
            done = done && sl.done;
          }
          return claimable || done || t.cancel->load();
        });
        claimable = false;
        bool done = true;
        for (auto& sl : t.slots) {
          claimable = claimable || (!sl.claimed && !sl.done);
          done = done && sl.done;
        }
        if (done) return {};
      }
      // The last worker leaves only when nothing is left that it could take.
      if (!claimable && t.active_workers.load() < 2) return {};
      last_progress = Clock::now();  // waiting is not failing
      continue;
    }
    if (o > end) {
      std::lock_guard lock(t.table_mu);
      t.slots[s].done = true;
      t.slots[s].claimed = false;
      continue;
    }
    if (s == worker) {
      t.log(prefix() + fmt::format("Started Segment #{} (bytes {}..{})", s, o, end), false);
    } else {
      t.log(prefix() + fmt::format("🔄 REALLOCATING Segment #{} (bytes {}..{}) after original worker yielded/failed", s,
                                   o, end),
            false);
    }

    Fetch f;
    f.t = &t;
    f.worker = worker;
    f.fd = fd;
    f.slot = s;
    f.first = o;
    f.pos = o;
    f.end = end;
    f.began = Clock::now();

    std::string url = t.url;
    std::string range = fmt::format("{}-{}", o, end);
    CURLcode rc = CURLE_OK;
    std::optional<std::string> request_error;
    CURL* h = c.handle();
    f.h = h;
    for (int hop = 0;; hop++) {
      f.started = false;
      f.stop = Stop::None;
      f.headers.clear();
      c.clear_refused();
      errbuf[0] = 0;
      curl_easy_setopt(h, CURLOPT_URL, url.c_str());
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
      curl_easy_setopt(h, CURLOPT_RANGE, range.c_str());
      curl_easy_setopt(h, CURLOPT_USERAGENT, kDownloaderUserAgent);
      curl_easy_setopt(h, CURLOPT_HTTPHEADER, hdrs);
      curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(t.tuning.connect_timeout.count()));
      curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
      curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME,
                       std::max<long>(1, static_cast<long>(t.tuning.stall_timeout.count() / 1000)));
      curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 65536L);
      curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
      curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
      curl_easy_setopt(h, CURLOPT_HEADERDATA, &f);
      curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
      curl_easy_setopt(h, CURLOPT_WRITEDATA, &f);
      curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
      curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
      curl_easy_setopt(h, CURLOPT_XFERINFODATA, &f);
      rc = curl_easy_perform(h);
      if (auto refused = c.refused()) {
        request_error = *refused;
        break;
      }
      long code = 0;
      curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
      char* location = nullptr;
      curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
      if (code >= 300 && code < 400 && location && (rc == CURLE_OK || f.stop == Stop::NotSuccess)) {
        if (hop >= 10) {
          request_error = "Maximum (10) redirects followed";
          break;
        }
        std::string next = location;
        if (auto ok = validate_download_url(next, t.policy); !ok) {
          request_error = ok.error();
          break;
        }
        url = next;
        continue;
      }
      if (!f.started && rc == CURLE_OK) {
        // An answer without a body: judge its head all the same.
        f.started = true;
        accept_head(f);
      }
      f.status = code;
      if (rc != CURLE_OK && f.stop == Stop::None && !f.started) {
        request_error = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
      }
      break;
    }

    if (f.wrote) last_progress = f.last_write;

    if (request_error) {
      t.log(prefix() + fmt::format("Segment {} request error: {}", s, *request_error), true);
      release(s, f.pos);
      if (give_up(s)) return {};
      sleep(t.tuning.retry_pause);
      continue;
    }
    if (f.stop == Stop::Cancelled) {
      release(s, f.pos);
      if (f.pos > end) {
        std::lock_guard lock(t.table_mu);
        t.slots[f.slot].done = true;
      }
      return {};
    }
    if (f.stop == Stop::NotSuccess || (f.status && (f.status < 200 || f.status > 299))) {
      long code = f.status;
      if (code == 429) {
        uint64_t count;
        {
          std::lock_guard lock(t.table_mu);
          t.slots[s].claimed = false;
          count = ++t.slots[s].consecutive_429;
        }
        t.slots_changed.notify_all();
        t.log(prefix() +
                  fmt::format("⚠️ HTTP 429 Rate Limited on Segment #{} (consecutive: {}) — releasing segment "
                              "for reallocation",
                              s, count),
              true);
        sleep(t.tuning.backoff_429_step * static_cast<int>(std::min<uint64_t>(count, 4)));
        if (count >= 2 && step_aside()) {
          t.log(prefix() +
                    fmt::format("🛑 Concurrency cap: Worker #{} exiting to relieve mirror connection cap", worker),
                false);
          return {};
        }
        if (give_up(s)) return {};
        continue;
      }
      if ((code == 401 || code == 403 || code == 404) && worker != 0) {
        t.log(prefix() + fmt::format("HTTP {} — exiting to allow single connection fallback", http_status_text(code)),
              false);
        release(s, f.pos);
        return {};
      }
      t.log(prefix() + fmt::format("Segment {} returned HTTP {}", s, http_status_text(code)), true);
      release(s, f.pos);
      if (give_up(s)) return {};
      sleep(t.tuning.retry_pause);
      continue;
    }
    {
      std::lock_guard lock(t.table_mu);
      t.slots[s].consecutive_429 = 0;
    }
    if (f.stop == Stop::Fallback) {
      t.log(prefix() + fmt::format("HTTP {} to a ranged request — exiting to allow single connection fallback",
                                   http_status_text(f.status)),
            false);
      release(s, f.pos);
      return {};
    }
    if (f.stop == Stop::Mismatch) {
      t.log(prefix() + fmt::format("Segment {} returned HTTP {} with {}", s, http_status_text(f.status), f.stop_detail),
            true);
      release(f.slot, f.pos);
      if (give_up(s)) return {};
      sleep(t.tuning.retry_pause);
      continue;
    }
    if (f.stop == Stop::WriteError) {
      t.log(prefix() + fmt::format("Write error segment {} at offset {}: {}", f.slot, f.pos, f.stop_detail), true);
      release(f.slot, f.pos);
      if (give_up(f.slot)) return {};
      sleep(t.tuning.idle_poll);  // a short pause, so a full disk is not hammered
      continue;
    }
    bool finished = rc == CURLE_OK || f.stop == Stop::StreamEnd;
    if (!finished) {
      t.log(prefix() + fmt::format("Read error segment {}: {}", f.slot,
                                   errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc))),
            true);
      release(f.slot, f.pos);
      if (give_up(f.slot)) return {};
      continue;
    }
    {
      std::lock_guard lock(t.table_mu);
      auto& sl = t.slots[f.slot];
      sl.next_offset = std::max(sl.next_offset, f.pos);
      sl.claimed = false;
      if (f.pos > f.end) {
        sl.done = true;
        t.log(prefix() + fmt::format("✓ Completed Segment #{} (offset reached {})", f.slot, f.pos), false);
      }
    }
    t.slots_changed.notify_all();
    t.wake_supervisor();
    if (!f.wrote && give_up(f.slot)) return {};
  }
}

}  // namespace brolt
