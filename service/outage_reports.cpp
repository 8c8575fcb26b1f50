/*
 * Sends outage reports and their retractions to one backend path and keeps the local history that
 * the cooldown is computed from. A submission passes the cooldown and a VPN check, is posted, has
 * its answer sorted by classify_report_response, and is then stored with that status. An accepted
 * retraction changes stored rows to RETRACTED, which takes them out of the cooldown again.
 */
#include "service/outage_reports.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "common/debug_format.h"
#include "common/json_util.h"
#include "common/json_writer.h"
#include "common/service_log.h"
#include "service/submission.h"

namespace brolt {

using nlohmann::json;

namespace {

constexpr auto kReportTimeout = std::chrono::seconds(5);
constexpr const char* kPath = "/functions/v1/submit-outage";

// Besides missing and empty values, these exact placeholder texts count as unknown; the comparison
// is case-sensitive.
bool is_unknown_place(const std::optional<std::string>& v) {
  return !v || v->empty() || *v == "Unknown" || *v == "Detected City" || *v == "Auto-detected ISP";
}

}  // namespace

// Can be called repeatedly: the detector does so each cycle, and submit_outage_report does so
// again before its own queries.
Status ensure_outage_history_table(Db& db) {
  auto st = db.exec(R"sql(
CREATE TABLE IF NOT EXISTS outage_reports_history (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    device_id TEXT NOT NULL,
    isp TEXT,
    city TEXT,
    district TEXT,
    country TEXT,
    issue_type TEXT NOT NULL,
    reported_at INTEGER NOT NULL,
    response_status TEXT NOT NULL,
    dismissed INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_outage_reports_reported_at ON outage_reports_history(reported_at);
CREATE INDEX IF NOT EXISTS idx_outage_reports_device_id ON outage_reports_history(device_id);
)sql");
  if (!st) return st;
  // CREATE TABLE IF NOT EXISTS leaves an existing table as it is, so one without `country` gets
  // the column here. The INSERT in submit_outage_report names it and could not be prepared
  // otherwise.
  if (!db.has_column("outage_reports_history", "country"))
    (void)db.exec("ALTER TABLE outage_reports_history ADD COLUMN country TEXT;");
  return {};
}

// Placeholders are filtered from city and isp; country and district are passed on as they are.
std::string build_outage_report_request(std::string_view device_id, std::string_view issue_type, const ReportPlace& p) {
  const auto known = [](const std::optional<std::string>& v) { return is_unknown_place(v) ? std::nullopt : v; };
  JsonWriter w;
  w.begin_object()
      .field("city", known(p.city))
      .field("country", p.country)
      .field("device_id", device_id)
      .field("district", p.district)
      .field("isp", known(p.isp))
      .field("issue_type", issue_type);
  // Without a token the field is left out altogether.
  if (p.trust_token) w.field("trust_token", *p.trust_token);
  return w.end_object().text();
}

// Goes to the same path as a report; "action" marks it as a retraction.
std::string build_outage_retract_request(std::string_view device_id, const std::optional<std::string>& report_id,
                                         std::string_view reason) {
  JsonWriter w;
  w.begin_object()
      .field("action", "retract")
      .field("device_id", device_id)
      .field("issue_type", "retract")
      .field("reason", reason)
      .field("report_id", report_id)
      .end_object();
  return w.text();
}

// Touches neither the database nor the log; the caller stores the status and writes the line.
ReportOutcome classify_report_response(const Result<HttpResponse>& r) {
  if (!r)
    return {"ERR: " + r.error(), std::nullopt,
            fmt::format("[OUTAGE DETECTOR] Network error during Edge Function POST: {}. Saving local offline record.",
                        r.error())};
  if (r->ok()) {
    // A success whose body is not a JSON object, or has no string "id", is still SUCCESS, just
    // without an id.
    std::optional<std::string> id;
    if (auto doc = parse_json(r->body); doc && doc->is_object())
      if (auto it = doc->find("id"); it != doc->end() && it->is_string()) id = it->get<std::string>();
    return {"SUCCESS", id, "[OUTAGE DETECTOR] Anonymous outage report successfully submitted via Edge Function."};
  }
  if (r->status == 429)
    return {
        "SERVER_RATE_LIMITED", std::nullopt,
        "[OUTAGE DETECTOR] Server-side cooldown active: Edge Function rejected report (HTTP 429 Too Many Requests)."};
  std::string code = http_status_text(r->status);
  return {"HTTP_" + code, std::nullopt, "[OUTAGE DETECTOR] Edge Function returned status code: " + code};
}

Result<std::optional<std::string>> submit_outage_report(Db& db, const OutageReportEnv& env,
                                                        const std::string& device_id, const std::string& issue_type,
                                                        const ReportPlace& place, const OutageSettings& settings) {
  (void)ensure_outage_history_table(db);
  // Read once, before the request, so the cooldown and the stored row use the same time however
  // long the post takes.
  const int64_t now = env.clock.unix_secs();

  // The cooldown spans all issue types of a device and counts failed attempts too, since their
  // rows are stored with their own status. MAX over no rows yields a single NULL row, hence the
  // col_null test that lets a first report through.
  if (auto st = db.prepare("SELECT MAX(reported_at) FROM outage_reports_history WHERE device_id = ?1 AND "
                           "response_status != 'RETRACTED'")) {
    st->bind_all(device_id);
    if (auto row = st->step(); row && *row && !st->col_null(0)) {
      int64_t since = now - st->col_int64(0);
      // If the wall clock was set back, the last report counts as just made. Cast to unsigned, a
      // negative age would look enormous and pass the cooldown. With the default 1200 seconds, an
      // age of 1199 is held back and 1200 goes through.
      if (since < 0) since = 0;
      if (static_cast<uint64_t>(since) < settings.report_cooldown_secs) {
        append_service_log(
            fmt::format("[OUTAGE DETECTOR] Rate limit active: device {} reported recently. Cooldown {}s.", device_id,
                        settings.report_cooldown_secs));
        // Suppression is a success without an id. It stores no row, so it does not prolong the
        // cooldown.
        return std::optional<std::string>{};
      }
    }
  }
  // Asked again although the cycle began with the same check, because a VPN may have come up while
  // the probes ran.
  if (env.vpn_adapter_active()) {
    append_service_log("[OUTAGE DETECTOR] Local VPN adapter active — suppressing outage report submission.");
    return std::optional<std::string>{};
  }
  append_service_log(fmt::format(
      "[OUTAGE DETECTOR] Submitting anonymous report: issue='{}', isp='{}', country='{}', city='{}', district='{}'",
      issue_type, fmt_opt(place.isp), fmt_opt(place.country), fmt_opt(place.city), fmt_opt(place.district)));

  ReportOutcome outcome = classify_report_response(
      env.post(kPath, build_outage_report_request(device_id, issue_type, place), kReportTimeout));
  append_service_log(outcome.log_line);

  auto insert = db.prepare(
      "INSERT INTO outage_reports_history (device_id, isp, city, district, country, issue_type, reported_at, "
      "response_status, dismissed) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 0)");
  // Carries a failed prepare or a failed run to the single warning below.
  Status stored = insert ? Status{} : Status{fail(insert.error())};
  if (insert) {
    insert->bind_all(device_id, place.isp, place.city, place.district, place.country, issue_type, now, outcome.status);
    stored = insert->run();
  }
  if (!stored)
    append_service_log("[OUTAGE DETECTOR] Warning: Failed to insert outage record into SQLite: " + stored.error());
  // Returned even if the insert failed: the request has already gone out, and the id is needed to
  // retract it.
  return outcome.report_id;
}

// Makes one attempt; a network error or a refusal is logged and leaves the history unchanged.
void retract_outage_report(Db& db, const OutageReportEnv& env, const std::string& device_id,
                           const std::optional<std::string>& report_id, const std::string& reason) {
  append_service_log(fmt::format("[OUTAGE DETECTOR] Retracting outage report (device: {}, report_id: {}): {}",
                                 device_id, fmt_opt(report_id), reason));
  auto r = env.post(kPath, build_outage_retract_request(device_id, report_id, reason), kReportTimeout);
  if (!r) {
    append_service_log("[OUTAGE DETECTOR] Retract network error: " + r.error());
  } else if (!r->ok()) {
    append_service_log("[OUTAGE DETECTOR] Retract request returned status: " + http_status_text(r->status));
  } else {
    append_service_log("[OUTAGE DETECTOR] Outage report successfully retracted from public server.");
    // Only a withdrawal the backend accepted changes the local history.
    if (auto st = db.prepare("UPDATE outage_reports_history SET response_status = 'RETRACTED' WHERE device_id = ?1 AND "
                             "response_status = 'SUCCESS';")) {
      // Rows marked here no longer match the cooldown query, so they stop holding back the next
      // report.
      st->bind_all(device_id);
      (void)st->run();
    }
  }
}

}  // namespace brolt
