/*
 * Checks the downloader's records and its state object without any network traffic. The record
 * tests fix the exact JSON text, including key order and how odd floats and bytes are written. The
 * state tests put tasks in with begin(), change them by id with update(), and watch the progress
 * events a sink receives. One download holds the slot until its status is final and its transfer
 * threads have ended.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "common/uuid.h"
#include "desktop/core/downloader/downloader_state.h"

namespace brolt {
namespace {

// Compared as text, not as parsed JSON, so key order, "0.0" for a whole float and null for unset
// fields are all part of the contract.
TEST(DownloaderRecords, DefaultTaskJson) {
  EXPECT_EQ(
      to_json(DownloadTask{}).text,
      R"({"id":"","url":"","filename":"","dest_path":"","total_bytes":0,"downloaded_bytes":0,"percent":0.0,)"
      R"("speed_bytes_per_sec":0,"elapsed_secs":0.0,"eta_secs":null,"connections":4,"status":"idle","error":null,)"
      R"("segments":[],"single_conn_speed_bps":null,"est_time_saved_secs":null,"worker_logs":[]})");
}

TEST(DownloaderRecords, FloatsAndKeyOrders) {
  DownloadSegment s;
  s.percent = 100;
  EXPECT_NE(to_json(s).text.find(R"("percent":100.0)"), std::string::npos);
  // JSON has no form for NaN or infinity, so both become null.
  s.percent = std::nan("");
  EXPECT_NE(to_json(s).text.find(R"("percent":null)"), std::string::npos);
  s.percent = INFINITY;
  EXPECT_NE(to_json(s).text.find(R"("percent":null)"), std::string::npos);
  s.percent = 12.5;
  EXPECT_NE(to_json(s).text.find(R"("percent":12.5)"), std::string::npos);

  DownloaderStats st;
  EXPECT_EQ(
      to_json(st).text,
      R"({"total_bytes_downloaded":0,"total_est_seconds_saved":0.0,"completed_count":0,"listener_port":52140,"listener_active":false,"last_extension_ping":0})");
  EXPECT_EQ(
      to_json(st, KeyOrder::Sorted).text,
      R"({"completed_count":0,"last_extension_ping":0,"listener_active":false,"listener_port":52140,"total_bytes_downloaded":0,"total_est_seconds_saved":0.0})");

  // The hand-off server's form sorts the keys of the segments too.
  DownloadTask one;
  // Bytes 0 to 9 with both ends included make the total of 10, and 5 of them loaded give 50
  // percent.
  one.segments.push_back(DownloadSegment{1, 0, 9, 5, 10, 50.0, 7, false});
  one.eta_secs = 12.5;
  one.error = "e";
  // A lone FF byte is not UTF-8 and comes out as U+FFFD. The expected text leaves the raw literal
  // at that point because escapes are not read inside one.
  one.worker_logs = {"w\xff"};
  EXPECT_EQ(
      to_json(one, KeyOrder::Sorted).text,
      R"({"connections":4,"dest_path":"","downloaded_bytes":0,"elapsed_secs":0.0,"error":"e","est_time_saved_secs":null,)"
      R"("eta_secs":12.5,"filename":"","id":"","percent":0.0,"segments":[{"completed":false,"downloaded_bytes":5,)"
      R"("end_byte":9,"index":1,"percent":50.0,"speed_bps":7,"start_byte":0,"total_bytes":10}],)"
      R"("single_conn_speed_bps":null,"speed_bytes_per_sec":0,"status":"idle","total_bytes":0,"url":"",)"
      R"("worker_logs":["w)"
      "\xEF\xBF\xBD"
      R"("]})");

  // Unset fields of a probe result are left out, unlike those of a task, which are written as
  // null. A value of 0 is set, so the connections of the second result do appear.
  UrlProbeResult decline{"decline", "nope", std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(to_json(decline).text, R"({"status":"decline","reason":"nope"})");
  UrlProbeResult ready{"ready", std::nullopt, 5000, "a.zip", 0};
  EXPECT_EQ(to_json(ready).text, R"({"status":"ready","content_length":5000,"filename":"a.zip","connections":0})");

  // Paths that are not UTF-8 are written, not refused.
  DownloadTask t;
  t.dest_path = "/tmp/\xff.bin";
  EXPECT_NE(to_json(t).text.find("\xef\xbf\xbd"), std::string::npos);
}

TEST(DownloaderRecords, UuidForm) {
  std::string a = new_uuid_v4(), b = new_uuid_v4();
  ASSERT_EQ(a.size(), 36u);
  EXPECT_NE(a, b);
  // In the 8-4-4-4-12 layout, index 14 holds the version digit and index 19 the variant, whose top
  // two bits leave only 8, 9, a or b.
  EXPECT_EQ(a[14], '4');
  EXPECT_NE(std::string("89ab").find(a[19]), std::string::npos);
  for (char c : a) EXPECT_TRUE(c == '-' || std::isdigit(c) || (c >= 'a' && c <= 'f'));
}

// Collects progress events under a lock, as a sink may be called from another thread. The sink
// captures this object, so the state must emit nothing once the recorder is gone.
struct Recorder {
  std::mutex mu;
  std::vector<std::string> payloads;
  void attach(DownloaderState& s) {
    s.set_event_sink([this](const std::string& event, const std::string& json) {
      EXPECT_EQ(event, "downloader-progress");
      std::lock_guard lock(mu);
      payloads.push_back(json);
    });
  }
  size_t count() {
    std::lock_guard lock(mu);
    return payloads.size();
  }
};

// Each task gets a fresh id, because update() changes only the task whose id it is given.
DownloadTask task_with(DownloadStatus status) {
  DownloadTask t;
  t.id = new_uuid_v4();
  t.url = "http://x/";
  t.status = status;
  return t;
}

TEST(DownloaderState, CancelWhileProbingEmitsOnce) {
  DownloaderState s;
  ASSERT_TRUE(s.begin(task_with(DownloadStatus::Probing)));
  Recorder r;
  // Attached after begin(), so that the count covers cancelling alone.
  r.attach(s);
  ASSERT_TRUE(cancel_download(s));
  EXPECT_EQ(r.count(), 1u);
  EXPECT_EQ(s.snapshot().status, DownloadStatus::Cancelled);
  EXPECT_EQ(s.snapshot().error, "Cancelled by user");
  EXPECT_TRUE(s.cancel_flag()->load());
  // Cancelling again succeeds but changes nothing and so sends no second event.
  ASSERT_TRUE(cancel_download(s));
  EXPECT_EQ(r.count(), 1u);
}

TEST(DownloaderState, OneActiveDownloadAndChangesOnlyToItsOwnTask) {
  DownloaderState s;
  auto first = task_with(DownloadStatus::Probing);
  ASSERT_TRUE(s.begin(first));
  auto refused = s.begin(task_with(DownloadStatus::Probing));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "A download is already in progress");
  // A late report from some other download must not mark the current one Failed: the id does not
  // match, so the change is refused.
  EXPECT_FALSE(s.update("another id", [](DownloadTask& t) {
    t.status = DownloadStatus::Failed;
    return true;
  }));
  EXPECT_EQ(s.snapshot().id, first.id);
  EXPECT_FALSE(s.replace_unless_active(task_with(DownloadStatus::Declined)));
  // An ended download's threads still running keep the slot taken.
  s.transfer_started();
  s.update(first.id, [](DownloadTask& t) {
    t.status = DownloadStatus::Completed;
    return true;
  });
  EXPECT_FALSE(s.begin(task_with(DownloadStatus::Probing)));
  EXPECT_FALSE(s.wait_quiet(std::chrono::milliseconds(50)));
  std::thread ender([&] { s.transfer_ended(); });
  // Returns as soon as the other thread ends the transfer; 30 seconds is only the upper bound for
  // a slow machine.
  EXPECT_TRUE(s.wait_quiet(std::chrono::seconds(30)));
  ender.join();
  EXPECT_TRUE(s.begin(task_with(DownloadStatus::Probing)));
}

TEST(DownloaderState, ClearRefusedWhileActive) {
  DownloaderState s;
  auto t = task_with(DownloadStatus::Downloading);
  ASSERT_TRUE(s.begin(t));
  Recorder r;
  r.attach(s);
  auto refused = clear_download_state(s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Cannot clear while download is in progress");
  EXPECT_EQ(r.count(), 0u);
  // Returning false keeps the change but sends no event. The clear that follows is accepted, and
  // its event is the only one counted.
  s.update(t.id, [](DownloadTask& task) {
    task.status = DownloadStatus::Failed;
    return false;
  });
  ASSERT_TRUE(clear_download_state(s));
  ASSERT_EQ(r.count(), 1u);
  // Clearing sends the default task, so listeners get the idle state rather than just losing the
  // old one.
  EXPECT_EQ(r.payloads[0], to_json(DownloadTask{}).text);
}

TEST(DownloaderState, SharedStateIsCreatedOnce) {
  std::shared_ptr<DownloaderState> a, b;
  std::thread t1([&] { a = get_downloader_shared(); });
  std::thread t2([&] { b = get_downloader_shared(); });
  // Both threads may be the first to ask. Joining them before the comparison also makes it legal
  // to read a and b here.
  t1.join();
  t2.join();
  EXPECT_EQ(a.get(), b.get());
  // Holds only while no other test in this process has changed the listener fields of the shared
  // state; tests that set them use a state of their own.
  EXPECT_EQ(a->listener_port(), 52140);
  EXPECT_FALSE(a->listener_active());
}

}  // namespace
}  // namespace brolt
