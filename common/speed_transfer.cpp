/*
 * Moves the bytes of a speed test through libcurl. Download and upload workers loop over requests
 * until a shared stop flag rises, adding what they moved to counters that several workers can
 * update at once; each worker keeps its own handle and request state. Downloads count bytes as
 * they arrive, uploads only once a whole chunk has been accepted, which is why upload chunks are
 * divided over the measuring window afterwards. A separate probe client performs single GET
 * requests on a handle it owns.
 */
#include "common/speed_transfer.h"
#include "common/settings_table.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <mutex>

#include <fmt/format.h>

#include "common/curl_handle.h"
#include "common/http_client.h"
#include "common/paths.h"
#include "common/url.h"

namespace brolt {

namespace {

bool is_2xx(long status) { return status >= 200 && status < 300; }

int64_t whole_ms_since(Clock& clock, MonoTime start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.mono() - start).count();
}

// The buffer holds the more specific message but may stay empty, so callers clear its first byte
// before a transfer and the generic text for the code fills in.
std::string curl_error_text(CURLcode rc, const char* errbuf) {
  if (errbuf && errbuf[0]) return errbuf;
  return curl_easy_strerror(rc);
}

// State of one download request, seen by the header and body callbacks.
struct DownloadRequest {
  CURL* h = nullptr;
  DownloadCounters* c = nullptr;
  long status = 0;       // set once the status line of the final answer is in
  bool stopped = false;  // the body was cut short because `stop` rose
};

size_t download_header(char* data, size_t size, size_t n, void* user) {
  auto* r = static_cast<DownloadRequest*>(user);
  size_t len = size * n;
  // The blank line closes a header block; informational blocks are skipped.
  if (len <= 2 && (data[0] == '\r' || data[0] == '\n')) {
    long code = 0;
    curl_easy_getinfo(r->h, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200) {
      // Taken from the headers because the body callback needs it before the transfer ends, and
      // because it survives a transfer that later breaks. A success is therefore counted when its
      // headers are complete, not when its body is.
      r->status = code;
      if (is_2xx(code)) r->c->ok_responses.fetch_add(1);
    }
  }
  return len;
}

size_t download_body(char* data, size_t size, size_t n, void* user) {
  (void)data;
  auto* r = static_cast<DownloadRequest*>(user);
  size_t len = size * n;
  if (!is_2xx(r->status)) return len;  // an error answer's body is not counted
  if (r->c->stop.load()) {
    r->stopped = true;
    // Makes curl_easy_perform return an error, so `stopped` is what tells this deliberate end from
    // a broken transfer. The piece in hand is not counted.
    return CURL_WRITEFUNC_ERROR;
  }
  r->c->total_bytes.fetch_add(len);
  return len;
}

size_t discard_body(char*, size_t size, size_t n, void*) { return size * n; }

void write_diagnostic(const UploadWorkerParams& p, const std::string& line) {
  if (p.diagnostics) {
    p.diagnostics(line);
  } else {
    std::fprintf(stderr, "%s\n", line.c_str());
  }
}

std::string status_with_reason(long status) {
  std::string reason = http_reason_phrase(status);
  return fmt::format("{} {}", status, reason.empty() ? "<unknown status code>" : reason);
}

}  // namespace

std::string speed_test_base_url() {
  // download_worker appends "/__down" to its base, so a slash left at the end would be doubled.
  std::string url = setting_text(Setting::SpeedTestUrl);
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

std::string speed_test_fallback_sink_url() { return setting_text(Setting::SpeedTestFallbackUrl); }

std::shared_ptr<const std::vector<uint8_t>> make_upload_payload() {
  auto buf = std::make_shared<std::vector<uint8_t>>(kUploadPayloadBytes);
  // Byte i is (31 * i + 17) mod 256: 17, 48, 79 and so on, with 9 at index 8. The sequence repeats
  // every 256 bytes and is the same on each run.
  for (size_t i = 0; i < buf->size(); ++i) (*buf)[i] = static_cast<uint8_t>((31 * i + 17) % 256);
  return buf;
}

// Moves at most one rung per chunk and stays put at either end, so a valid index stays valid.
// Times equal to a limit, or between the two, keep the step.
size_t next_ladder_step(size_t step, int64_t elapsed_ms, int64_t up_below_ms, int64_t down_above_ms) {
  if (elapsed_ms < up_below_ms) return step + 1 < kUploadChunkLadder.size() ? step + 1 : step;
  if (elapsed_ms > down_above_ms) return step > 0 ? step - 1 : step;
  return step;
}

int64_t unix_millis(Clock& clock) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.wall().time_since_epoch()).count();
  return ms < 0 ? 0 : ms;
}

void download_worker(int worker, DownloadCounters& c, const DownloadWorkerParams& p, Clock& clock) {
  CurlEasy easy = new_curl_easy();  // one handle for the worker's life
  if (!easy) return;
  CURL* h = easy.get();
  char errbuf[CURL_ERROR_SIZE];
  // libcurl keeps this address for both callbacks, so the object lives outside the loop and is
  // reset before each request.
  DownloadRequest req{h, &c};
  set_curl_handle_options(
      h, {.timeout = p.timeout, .user_agent = p.user_agent ? p.user_agent->c_str() : nullptr, .error_buffer = errbuf});
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, static_cast<long>(kDownloadReadPiece));
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, download_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &req);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, download_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &req);

  uint64_t size = p.request_bytes;
  while (!c.stop.load()) {
    std::string url = fmt::format("{}/__down?bytes={}&t={}_{}", p.base_url, size, unix_millis(clock), worker);
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    req.status = 0;
    req.stopped = false;
    errbuf[0] = 0;
    MonoTime started = clock.mono();
    CURLcode rc = curl_easy_perform(h);

    // The answer's status is looked at before the curl result: a request whose headers came but
    // whose body broke was answered, and the bytes it delivered are already counted.
    if (req.status == 0) {  // no answer
      c.errors.fetch_add(1);
      clock.sleep(p.pause_after_failure);
      continue;
    }
    if (req.status == 429) {
      c.rate_limited_responses.fetch_add(1);
      clock.sleep(p.pause_after_429);
      continue;
    }
    if (!is_2xx(req.status)) {
      c.errors.fetch_add(1);
      clock.sleep(p.pause_after_failure);
      continue;
    }
    // A body cut short by the stop flag is no error; any other break is.
    if (rc != CURLE_OK && !req.stopped) c.errors.fetch_add(1);
    // Growth happens at most once and lasts for the worker's life: a request finishing in under
    // `grow_below` shows the size is too small to keep the line busy, and larger ones spend less
    // time between requests.
    if (p.grow_below && size < p.grown_request_bytes && whole_ms_since(clock, started) < p.grow_below->count())
      size = p.grown_request_bytes;
  }
}

// Credits a transfer to the window by overlap in time, assuming an even rate: 1000 bytes sent from
// 2 s to 4 s, with a window opening at 3 s, give 500.
uint64_t share_within(uint64_t bytes, MonoTime started, MonoTime ended, MonoTime from, MonoTime to) {
  // A transfer with no measurable length would divide by zero below, so it counts whole or not at
  // all. The window's end is exclusive, so adjoining windows cannot both claim it.
  if (ended <= started) return ended >= from && ended < to ? bytes : 0;
  MonoTime a = std::max(started, from);
  MonoTime b = std::min(ended, to);
  if (b <= a) return 0;
  // Returning the count itself avoids a trip through double, which could round a large value.
  if (a == started && b == ended) return bytes;
  double share = std::chrono::duration<double>(b - a) / std::chrono::duration<double>(ended - started);
  return static_cast<uint64_t>(static_cast<double>(bytes) * share);
}

void upload_worker(int worker, UploadCounters& c, const UploadWorkerParams& p, Clock& clock) {
  CurlEasy easy = new_curl_easy();  // one handle for the worker's life
  // Leaving here, before the header list is allocated, means there is nothing to free.
  if (!easy || !c.payload) return;
  CURL* h = easy.get();
  char errbuf[CURL_ERROR_SIZE];
  set_curl_handle_options(h, {.timeout = p.timeout, .error_buffer = errbuf});
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard_body);
  // No "Expect: 100-continue" round trip before each chunk.
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/octet-stream");
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);

  const auto& payload = *c.payload;
  size_t step = 0;
  int failures_in_row = 0;
  // Points into `p`, which must outlive the loop; comparing the pointer later tells whether the
  // worker has already switched.
  const std::string* sink = &p.sink_url;
  while (!c.stop.load()) {
    // The stop flag is read only between chunks, so a request under way runs until it finishes or
    // times out. The minimum keeps libcurl from reading past the payload.
    uint64_t chunk = std::min<uint64_t>(kUploadChunkLadder[step], payload.size());
    MonoTime started = clock.mono();
    std::string url = fmt::format("{}?t={}&w={}", *sink, unix_millis(clock), worker);
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    // The payload is shared read-only and outlives the request: no copy.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, reinterpret_cast<const char*>(payload.data()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(chunk));
    errbuf[0] = 0;
    CURLcode rc = curl_easy_perform(h);
    long status = 0;
    if (rc == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);

    if (rc == CURLE_OK && is_2xx(status)) {
      c.successes.fetch_add(1);
      c.total_bytes.fetch_add(chunk);
      MonoTime ended = clock.mono();
      MonoTime line = c.phase_start + std::chrono::duration_cast<MonoClock::duration>(c.warmup);
      // With warm-up ending at 2 s, a 1000-byte chunk sent from 1 s to 3 s adds 1000 to the whole
      // count but 500 to the shared-out one. A chunk that ended earlier adds to neither.
      if (ended >= line) {
        c.post_warmup_whole_bytes.fetch_add(chunk);
        c.post_warmup_bytes.fetch_add(share_within(chunk, started, ended, line, MonoTime::max()));
      }
      // No test against the warm-up line is needed here, since share_within gives 0 for a chunk
      // outside the window.
      if (c.window_end) {
        MonoTime close = c.phase_start + std::chrono::duration_cast<MonoClock::duration>(*c.window_end);
        c.window_bytes.fetch_add(share_within(chunk, started, ended, line, close));
      }
      step = next_ladder_step(step, whole_ms_since(clock, started), p.step_up_below_ms, p.step_down_above_ms);
      // Only an unbroken run of failures leads to the fallback sink.
      failures_in_row = 0;
      continue;
    }

    bool desktop = p.lines == UploadLineStyle::Desktop;
    if (rc != CURLE_OK) {
      std::string err = curl_error_text(rc, errbuf);
      write_diagnostic(
          p, desktop ? fmt::format("[SPEED TEST] Upload worker #{} request error on {}: {}", worker, *sink, err)
                     : fmt::format("[SPEED TEST] Upload worker #{} request error: {}", worker, err));
    } else {
      write_diagnostic(
          p, desktop ? fmt::format("[SPEED TEST] Upload worker #{} returned HTTP {} on {}", worker, status, *sink)
                     : fmt::format("[SPEED TEST] Upload worker #{} HTTP {}", worker, status_with_reason(status)));
    }
    ++failures_in_row;
    // The switch goes one way and happens once: when `sink` no longer points at the main address
    // the test fails, however many failures follow.
    if (p.fallback_sink_url && sink == &p.sink_url && failures_in_row >= p.switch_after_failures) {
      write_diagnostic(p, fmt::format("[SPEED TEST] Switching upload worker #{} to fallback worker sink...", worker));
      sink = &*p.fallback_sink_url;
    }
    c.errors.fetch_add(1);
    clock.sleep(p.pause_after_failure);
  }
  // libcurl does not copy the list, so it is freed only after the last request.
  curl_slist_free_all(headers);
}

Result<ProbeClient> ProbeClient::create(milliseconds timeout) {
  // Ownership leaves the smart pointer here and passes to the ProbeClient, whose destructor cleans
  // the handle up.
  CURL* h = new_curl_easy().release();
  if (!h) return fail("could not create a libcurl handle");
  set_curl_handle_options(h, {.timeout = timeout});
  return ProbeClient(h);
}

// The source is left with null, so its destructor does not clean up a handle that now belongs to
// this object.
ProbeClient::ProbeClient(ProbeClient&& o) noexcept : handle_(std::exchange(o.handle_, nullptr)) {}

ProbeClient::~ProbeClient() {
  if (handle_) curl_easy_cleanup(static_cast<CURL*>(handle_));
}

namespace {
struct ProbeState {
  CURL* h = nullptr;
  long status = 0;
  uint64_t bytes = 0;
};

size_t probe_header(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<ProbeState*>(user);
  size_t len = size * n;
  if (len <= 2 && (data[0] == '\r' || data[0] == '\n')) {
    long code = 0;
    curl_easy_getinfo(s->h, CURLINFO_RESPONSE_CODE, &code);
    // Interim answers below 200 are passed over; a later final header block replaces an earlier
    // one.
    if (code >= 200) s->status = code;
  }
  return len;
}

size_t probe_body(char*, size_t size, size_t n, void* user) {
  static_cast<ProbeState*>(user)->bytes += size * n;
  return size * n;
}
}  // namespace

// The callback state and error buffer are locals, so each call sets them on the reused handle
// again before performing. The status is not judged here: a completed exchange returns it with the
// body's size, and the caller decides what it means.
std::expected<ProbeClient::Answer, ProbeClient::Failure> ProbeClient::get(const std::string& url) {
  CURL* h = static_cast<CURL*>(handle_);
  char errbuf[CURL_ERROR_SIZE];
  errbuf[0] = 0;
  ProbeState st{h};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, probe_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &st);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, probe_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &st);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  CURLcode rc = curl_easy_perform(h);
  // The handle outlives this call but `errbuf` does not, so the pointer is withdrawn before
  // returning.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  // The flag tells a failure after final headers had arrived from one where no answer came at all.
  if (rc != CURLE_OK) return std::unexpected(Failure{st.status != 0, curl_error_text(rc, errbuf)});
  return Answer{st.status, st.bytes};
}

}  // namespace brolt
