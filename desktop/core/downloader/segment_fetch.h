// One ranged GET of a claimed piece, written into the file as it arrives.
// A fetcher belongs to one worker: its own curl handle (connections are
// reused between its requests) and its own handle on the partial file.
#pragma once

#include <curl/curl.h>

#include <optional>
#include <string>

#include "desktop/core/downloader/fetch_judge.h"
#include "desktop/core/downloader/segment_table.h"
#include "desktop/core/downloader/segment_worker.h"
#include "desktop/core/downloader/url_guard.h"

namespace brolt {

class SegmentFetcher {
 public:
  SegmentFetcher(TransferShared& t, uint64_t worker);
  ~SegmentFetcher();
  SegmentFetcher(const SegmentFetcher&) = delete;
  SegmentFetcher& operator=(const SegmentFetcher&) = delete;

  // Why the fetcher cannot work ("Client builder error: ...", "Open error
  // segment N: ..."); nothing when it can.
  const std::optional<std::string>& start_error() const { return start_error_; }

  // Fetches the claimed piece from its offset to its end, following
  // redirects that pass the URL check. The piece stays claimed.
  FetchResult fetch(const Claim& claim);

  // Bytes per second of this worker's last fetch that moved real data; 0
  // before the first.
  double rate() const { return rate_; }

 private:
  struct Transfer;
  void set_up_handle(Transfer& x, const std::string& url, const std::string& range);
  static size_t on_header(char* data, size_t size, size_t n, void* ctx);
  static size_t on_body(char* data, size_t size, size_t n, void* ctx);
  static int on_progress(void* ctx, curl_off_t, curl_off_t, curl_off_t, curl_off_t);
  bool accept_head(Transfer& x);
  bool write_chunk(Transfer& x, const char* data, size_t len);
  bool continue_stream(Transfer& x);

  TransferShared& t_;
  const uint64_t worker_;
  GuardedCurl curl_;
  int fd_ = -1;
  curl_slist* headers_ = nullptr;
  char errbuf_[CURL_ERROR_SIZE] = {};
  std::optional<std::string> start_error_;
  double rate_ = 0;
};

}  // namespace brolt
