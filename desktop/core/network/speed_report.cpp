/*
 * Turns stored automatic speed tests into a bilingual HTML page and a short summary for the
 * caller. generate_my_speed_report reads the rows through read_row, refuses when too few remain,
 * renders the page, writes it to disk and then hands its path to an opener. render_speed_report
 * computes the statistics once and appends the sections in page order to one string, so tags
 * opened by the head are closed by the footer. Rows must arrive oldest first, because the date
 * range comes from the first and last of them. Request and database texts are escaped where they
 * are inserted.
 */
#include "desktop/core/network/speed_report.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include <date/date.h>
#include <fmt/format.h>

#include "common/files.h"
#include "common/local_zone.h"
#include "common/text.h"
#include "desktop/core/usage/beta_signals.h"
#include "desktop/core/usage/usage_db_access.h"
#include "desktop/core/usage/usage_histories.h"
#include "platform/folder_dialogs.h"

namespace brolt {

namespace {

// read_row picks these columns by position, so a change in their order has to be made there too. A
// row without a source counts as automatic, both in the filter and in the value returned. The
// download condition also drops NULL, since a comparison with NULL is not true in SQL. The
// ascending order is what makes the first and last rows the ends of the date range.
constexpr const char* kReportQuery =
    "SELECT id, download_mbps, upload_mbps, ping_ms, jitter_ms, recorded_at, COALESCE(source, 'auto-app')\n"
    "             FROM speed_test_results\n"
    "             WHERE COALESCE(source, 'auto-app') = 'auto-app' AND download_mbps > 0.0\n"
    "             ORDER BY recorded_at ASC;";

// Compared with the rows that read_row accepted, not with those the query returned. The refusal
// text in generate_my_speed_report spells the number out, so the two change together.
constexpr uint64_t kRequiredSamples = 5;

// Rounds to two decimals, halves away from zero: 93.456 becomes 9345.6, then 9346, then 93.46.
double round2(double v) { return std::round(v * 100.0) / 100.0; }

// A plain, case-sensitive substring test that also matches inside longer words; callers pass text
// already lower-cased.
bool has(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

// SQLite types each value rather than the whole column, so a speed may come back as an integer or
// a float.
bool is_number(int type) { return type == SQLITE_INTEGER || type == SQLITE_FLOAT; }

// One result row as the report reads it; a column of another type leaves the row out.
std::optional<ReportRow> read_row(const Stmt& st) {
  // The raw handle is needed to ask for the stored types. They are checked before any value is
  // read, because SQLite's accessors convert silently and would turn unsuitable text into 0.
  sqlite3_stmt* s = st.raw();
  // The id, ping, jitter and time must be real integers; a NULL in one of them drops the row
  // instead of counting as 0.
  for (int integer_column : {0, 3, 4, 5})
    if (sqlite3_column_type(s, integer_column) != SQLITE_INTEGER) return std::nullopt;
  if (!is_number(sqlite3_column_type(s, 1))) return std::nullopt;
  int up_type = sqlite3_column_type(s, 2);
  // The upload is the one column that may be NULL, so a test that measured just the download still
  // counts.
  if (up_type != SQLITE_NULL && !is_number(up_type)) return std::nullopt;
  if (sqlite3_column_type(s, 6) != SQLITE_TEXT) return std::nullopt;
  ReportRow r;
  r.id = st.col_int64(0);
  // Rounding happens here, before the averages are taken, so the figures on the page derive from
  // the same values the table shows.
  r.download_mbps = round2(st.col_double(1));
  r.upload_mbps = up_type == SQLITE_NULL ? 0.0 : round2(st.col_double(2));
  // Negative values are raised to 0 before the cast; -1 would otherwise wrap to a number near
  // 1.8e19 and swamp the average.
  r.ping_ms = static_cast<uint64_t>(std::max<int64_t>(st.col_int64(3), 0));
  r.jitter_ms = static_cast<uint64_t>(std::max<int64_t>(st.col_int64(4), 0));
  r.recorded_at = st.col_int64(5);
  r.source = st.col_text(6);
  return r;
}

// The fixed parts of the page. Numbers are set in a monospace face, Arabic
// runs right to left, and printing drops the action bar and the dark cards.
constexpr const char* kStyle = R"(
:root { --bg: #0d0e15; --card: #141622; --border: #2a2d3d; --text: #f3f4f6; --muted: #9ca3af; --accent: #8b5cf6; --green: #10b981; --blue: #3b82f6; }
* { box-sizing: border-box; }
body { margin: 0; background: var(--bg); color: var(--text); font-family: "Segoe UI", "Noto Sans", "Noto Sans Arabic", Tahoma, sans-serif; line-height: 1.5; }
.num, td.num { font-family: "Cascadia Mono", "DejaVu Sans Mono", Consolas, monospace; }
[dir="rtl"], .ar { direction: rtl; unicode-bidi: isolate; }
.action-bar { display: flex; justify-content: space-between; align-items: center; padding: 12px 24px; background: var(--card); border-bottom: 1px solid var(--border); }
.action-bar button { background: var(--accent); color: #fff; border: 0; border-radius: 8px; padding: 8px 14px; font-size: 14px; cursor: pointer; }
main { max-width: 1040px; margin: 0 auto; padding: 24px; }
header.report-header { background: var(--card); border: 1px solid var(--border); border-radius: 14px; padding: 24px; margin-bottom: 20px; }
header.report-header h1 { margin: 0; font-size: 28px; }
header.report-header h1 .ar { display: block; font-size: 20px; color: var(--accent); }
.subtitle { color: var(--muted); margin: 6px 0 18px; }
.header-items { display: grid; grid-template-columns: repeat(auto-fit, minmax(180px, 1fr)); gap: 14px; }
.header-item .label { color: var(--muted); font-size: 12px; text-transform: uppercase; letter-spacing: .04em; }
.header-item .value { font-size: 16px; font-weight: 600; }
.header-item .value-ar { color: var(--muted); font-size: 14px; }
.cards { display: grid; grid-template-columns: repeat(auto-fit, minmax(220px, 1fr)); gap: 14px; margin-bottom: 20px; }
.card { background: var(--card); border: 1px solid var(--border); border-radius: 14px; padding: 18px; }
.card .label { color: var(--muted); font-size: 13px; }
.card .figure { font-size: 30px; font-weight: 700; color: var(--text); }
.card .unit { font-size: 14px; color: var(--muted); font-weight: 400; }
.card .note { color: var(--muted); font-size: 12px; margin-top: 6px; }
.card.download .figure { color: var(--green); }
.card.upload .figure { color: var(--blue); }
.realization { background: var(--card); border: 1px solid var(--border); border-radius: 14px; padding: 20px; margin-bottom: 20px; }
.realization .headline { font-size: 20px; font-weight: 700; color: var(--realization-colour); margin: 8px 0 12px; }
.bar { height: 14px; background: var(--border); border-radius: 7px; overflow: hidden; }
.bar-fill { height: 100%; width: var(--realization-width); background: var(--realization-colour); }
.realization p { color: var(--muted); margin: 10px 0 0; }
.logs { background: var(--card); border: 1px solid var(--border); border-radius: 14px; padding: 20px; }
.logs h2 { margin: 0 0 12px; font-size: 18px; }
table { width: 100%; border-collapse: collapse; font-size: 13px; }
th, td { padding: 8px 10px; border-bottom: 1px solid var(--border); text-align: start; }
th { color: var(--muted); font-weight: 600; }
.badge { display: inline-block; padding: 2px 8px; border-radius: 999px; background: rgba(139, 92, 246, .18); color: var(--accent); font-size: 12px; }
footer { color: var(--muted); font-size: 12px; padding: 20px 0 40px; }
@media print {
  .action-bar { display: none; }
  body { background: #fff; color: #000; }
  header.report-header, .card, .realization, .logs { background: #fff; color: #000; border-color: #000; }
  .card .figure, .card .unit, .card .note, .label, .subtitle, .realization p, th, td, footer, .header-item .value-ar { color: #000; }
}
)";

}  // namespace

// Tests run from top to bottom and the first match wins, so a narrower test has to stand before a
// broader one that would also match.
BilingualText provider_names(const std::optional<std::string>& isp) {
  // A missing provider takes this wording, which matches none of the tests below and so comes back
  // in both languages.
  const std::string text = isp.value_or("Detected Provider");
  // The words below are in lower case, so the comparison uses a lowered copy while the original
  // spelling is kept for the fallback.
  const std::string t = lower_unicode(text);
  // The two-letter word would also be found in names containing "web", so those are kept out of
  // that alternative; the two longer phrases match regardless.
  if (has(t, "telecom egypt") || has(t, "te data") || (has(t, "we") && !has(t, "web")))
    return {"WE (Telecom Egypt)", "وي (المصرية للاتصالات)"};
  // Must precede the next test, which looks for the first word alone and would give the Turkish
  // line the Egyptian name.
  if (has(t, "vodafone") && (has(t, "turkey") || has(t, "turk"))) return {"Vodafone Turkey", "فودافون تركيا"};
  if (has(t, "vodafone")) return {"Vodafone Egypt", "فودافون مصر"};
  if (has(t, "orange") || has(t, "link")) return {"Orange Egypt", "أورنچ مصر"};
  if (has(t, "etisalat") || has(t, "e&")) return {"etisalat by e&", "اتصالات من إي آند"};
  if (has(t, "superonline")) return {"Turkcell Superonline", "توركسل سوبرأونلاين"};
  if (has(t, "turk telekom") || has(t, "turktelekom") || has(t, "ttnet")) return {"Türk Telekom", "تورك تليكوم"};
  if (has(t, "turknet")) return {"TurkNet", "تورك نت"};
  // The text is returned as received, not escaped; append_report_header escapes both fields.
  return {text, text};
}

// The plan name from the request matters just for a tier outside the table; for a listed tier it
// is ignored.
BilingualText plan_labels(uint32_t tier, const std::optional<std::string>& plan_name) {
  switch (tier) {
    case 30: return {"30 Mbps (Standard VDSL / Super)", "٣٠ ميجابت/ث (سوبر / VDSL)"};
    case 70: return {"70 Mbps (Mega)", "٧٠ ميجابت/ث (ميجا)"};
    case 100: return {"100 Mbps (Ultra / Fiber)", "١٠٠ ميجابت/ث (الترا / فايبر)"};
    case 200: return {"200 Mbps (Max)", "٢٠٠ ميجابت/ث (ماكس)"};
    case 500: return {"500 Mbps (Ultra Fast)", "٥٠٠ ميجابت/ث (فائقة السرعة)"};
    case 1000: return {"1000 Mbps (1 Gbps Gigabit)", "١٠٠٠ ميجابت/ث (١ جيجابت)"};
    default: break;
  }
  // Tier 150 without a plan name gives "150 Mbps Tier". The Arabic text is built from the number
  // even when a name is present, since the name comes in one language.
  return {plan_name ? *plan_name : fmt::format("{} Mbps Tier", tier), fmt::format("{} ميجابت/ث", tier)};
}

std::string location_text(const std::optional<std::string>& district, const std::optional<std::string>& city) {
  // An empty string counts as absent, so no stray comma appears when one of the two is blank.
  bool d = district && !district->empty();
  bool c = city && !city->empty();
  if (d && c) return *district + ", " + *city;
  if (d) return *district;
  if (c) return *city;
  return "Local Connection";
}

// The percentage arrives already rounded, so an average at 79.5 % of the tier has become 80 and is
// green. The returned view points to a string literal and stays valid for the whole run.
std::string_view realization_colour(uint32_t percent) {
  if (percent < 50) return "#ef4444";
  if (percent < 80) return "#f59e0b";
  return "#10b981";
}

// Works in a single pass over the input, so an ampersand it writes itself is not escaped again.
// Going byte by byte keeps UTF-8 intact, because the bytes of a multi-byte character never equal
// one of these ASCII signs.
std::string html_escape(std::string_view text) {
  std::string out;
  // A lower bound: escaped characters take more room and the string grows when needed.
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// Expects the rows in time order and keeps no state, so the page and the summary can each call it
// and get equal figures.
ReportStatistics report_statistics(const std::vector<ReportRow>& rows, uint32_t tier) {
  ReportStatistics s;
  // Returns all zeros for no rows; the code below reads the first row and divides by the count.
  if (rows.empty()) return s;
  s.sample_count = rows.size();
  double down = 0, up = 0, ping = 0, jitter = 0;
  // Both limits start from a real sample. Starting the minimum at 0 would leave it there, as no
  // download in the report is negative.
  s.min_download_mbps = s.max_download_mbps = rows.front().download_mbps;
  for (const auto& r : rows) {
    down += r.download_mbps;
    up += r.upload_mbps;
    // Summed as a double so that the mean keeps its fraction until it is rounded.
    ping += static_cast<double>(r.ping_ms);
    jitter += static_cast<double>(r.jitter_ms);
    s.min_download_mbps = std::min(s.min_download_mbps, r.download_mbps);
    s.max_download_mbps = std::max(s.max_download_mbps, r.download_mbps);
  }
  const double n = static_cast<double>(rows.size());
  s.avg_download_mbps = round2(down / n);
  s.avg_upload_mbps = round2(up / n);
  // Rounded to whole milliseconds: pings of 20 and 21 average 20.5 and show as 21.
  s.avg_ping_ms = static_cast<uint64_t>(std::round(ping / n));
  s.avg_jitter_ms = static_cast<uint64_t>(std::round(jitter / n));
  // Uses the rounded average, so a reader can recompute the percentage from the page. An average
  // of 42.17 on tier 70 gives 60.24, shown as 60; 71.4 on tier 30 gives 238, so values above 100
  // are possible. A tier of 0 gives 0 instead of a division by zero.
  double pct = tier > 0 ? std::round(s.avg_download_mbps / tier * 100.0) : 0.0;
  // Converting a double outside the target's range is undefined behaviour, so the value is limited
  // before the cast.
  s.realization_pct = static_cast<uint32_t>(std::clamp(pct, 0.0, double{std::numeric_limits<uint32_t>::max()}));
  // Valid as the ends of the period because the query sorts by time; unsorted rows would give
  // arbitrary dates.
  s.first_test_at = rows.front().recorded_at;
  s.last_test_at = rows.back().recorded_at;
  return s;
}

std::string report_utc_time(int64_t unix_secs, std::string_view unrepresentable) {
  // Years 0 to 9999, the year unpadded. By the date library: libc's gmtime_r
  // reads the machine's zone file first.
  constexpr int64_t kYear0 = -62'167'219'200;        // 0000-01-01 00:00:00 UTC
  // Both limits are inclusive, so this is the last second still shown.
  constexpr int64_t kYear9999End = 253'402'300'799;  // 9999-12-31 23:59:59 UTC
  // Checked before any calendar arithmetic, so the date types below never see a year they cannot
  // hold.
  if (unix_secs < kYear0 || unix_secs > kYear9999End) return std::string(unrepresentable);
  const date::sys_seconds t{std::chrono::seconds{unix_secs}};
  // floor rounds towards the past, which matters before 1970: -1 second belongs to 1969-12-31,
  // whereas cutting towards zero would give 1970-01-01.
  const date::year_month_day day{date::floor<date::days>(t)};
  // The year is printed as a plain integer to stay unpadded; the library formats the remainder. An
  // input of 0 gives "1970-01-01 00:00".
  return fmt::format("{}-{}", static_cast<int>(day.year()), date::format("%m-%d %H:%M", t));
}

namespace {

// The document's head with its style, and the print bar.
void append_report_head(std::string& h, std::string_view colour, uint32_t bar) {
  // The html, body and main elements opened in this function stay open for the following sections
  // until append_report_footer closes them.
  h += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"UTF-8\">\n";
  h += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">\n";
  h += "<title>My Speed Report / تقرير سرعة الإنترنت — Brolt Desktop</title>\n<style>";
  // Appended as it stands, not through fmt, which would read the braces of the CSS rules as
  // replacement fields.
  h += kStyle;
  // Supplies the two custom properties that the fixed style refers to, so the figures of one
  // report stay out of the constant. Doubled braces are fmt's way to write a single one.
  h += fmt::format(":root {{ --realization-colour: {}; --realization-width: {}%; }}\n", colour, bar);
  h += "</style>\n</head>\n<body>\n";

  h += "<div class=\"action-bar\">\n";
  h += "  <span>⚡ Brolt Desktop • Connection Record / <span class=\"ar\" dir=\"rtl\">سجل الاتصال</span></span>\n";
  h += "  <button type=\"button\" onclick=\"window.print()\">🖨️ Print / Save as PDF • "
       "<span class=\"ar\" dir=\"rtl\">طباعة / حفظ كملف PDF</span></button>\n";
  h += "</div>\n<main>\n";
}

// The title and the facts of the plan, place and period.
void append_report_header(std::string& h, const SpeedReportRequest& req, const ReportStatistics& s) {
  const uint32_t tier = req.selected_tier_mbps;
  // These three texts may carry the request's own words and are still unescaped here.
  const BilingualText provider = provider_names(req.isp);
  const BilingualText plan = plan_labels(tier, req.plan_name);
  const std::string location = location_text(req.district, req.city);
  h += "<header class=\"report-header\">\n";
  h += "  <h1>My Speed Report <span class=\"ar\" dir=\"rtl\">تقرير سرعة الإنترنت الخاص بي</span></h1>\n";
  h += "  <p class=\"subtitle\">Private local diagnostic summary compiled on this device • "
       "<span class=\"ar\" dir=\"rtl\">ملخص تشخيصي محلي خاص تم تجميعه على هذا الجهاز</span></p>\n";
  h += "  <div class=\"header-items\">\n";
  // Inserts both values as raw HTML, so that a caller may pass markup such as the date range;
  // plain text has to be escaped before the call.
  auto item = [&h](std::string_view en, std::string_view ar, const std::string& value_html,
                   const std::string& value_ar_html) {
    h += fmt::format(
        "    <div class=\"header-item\"><div class=\"label\">{} / <span class=\"ar\" dir=\"rtl\">{}</span></div>"
        "<div class=\"value\">{}</div>",
        en, ar, value_html);
    // Without an Arabic value the second line is left out altogether, instead of leaving an empty
    // block.
    if (!value_ar_html.empty()) h += fmt::format("<div class=\"value-ar\" dir=\"rtl\">{}</div>", value_ar_html);
    h += "</div>\n";
  };
  item("Internet Provider", "مزود الخدمة", html_escape(provider.english), html_escape(provider.arabic));
  item("Location", "الموقع", html_escape(location), "");
  // Just the label goes through html_escape; the tier is an integer and cannot contain markup.
  item("Subscribed Plan Tier", "سقف الباقة", fmt::format("{} Mbps ({})", tier, html_escape(plan.english)),
       html_escape(plan.arabic));
  // The fallback appears for a time outside the years report_utc_time can show. Neither its digits
  // nor the fallback needs escaping, so the markup can be built around them directly.
  item("Date Range", "الفترة الزمنية",
       fmt::format("<span class=\"num\">{} &ndash; {}</span>", report_utc_time(s.first_test_at, "N/A"),
                   report_utc_time(s.last_test_at, "N/A")),
       "");
  item("Verified Samples", "الفحوصات",
       fmt::format("{} automatic tests / <span dir=\"rtl\">فحص تلقائي</span>", s.sample_count), "");
  h += "  </div>\n</header>\n";
}

// The four figure cards.
void append_report_cards(std::string& h, const ReportStatistics& s, uint32_t tier) {
  // Not capped, unlike the bar width: a line faster than its plan shows its true percentage in the
  // text.
  const uint32_t pct = s.realization_pct;
  h += "<section class=\"cards\">\n";
  // The percentage is passed twice, once for each language; the arguments follow the order of the
  // placeholders.
  h += fmt::format(
      "  <div class=\"card download\"><div class=\"label\">Average Download / <span class=\"ar\" "
      "dir=\"rtl\">متوسط التحميل</span></div>"
      "<div class=\"figure num\">{:.2f} <span class=\"unit\">Mbps / ميجابت</span></div>"
      "<div class=\"note\">{}% of advertised {} Mbps • <span dir=\"rtl\">{}٪ من سقف الباقة</span></div></div>\n",
      s.avg_download_mbps, pct, tier, pct);
  // The range is cut to one decimal, so a maximum stored as 93.46 reads 93.5 here and 93.46 in the
  // table.
  h += fmt::format(
      "  <div class=\"card\"><div class=\"label\">Download Range / <span class=\"ar\" dir=\"rtl\">نطاق "
      "السرعة</span></div>"
      "<div class=\"figure num\">{:.1f} &ndash; {:.1f} <span class=\"unit\">Mbps</span></div>"
      "<div class=\"note\">Across {} background samples • <span dir=\"rtl\">عبر {} عينة فحص</span></div></div>\n",
      s.min_download_mbps, s.max_download_mbps, s.sample_count, s.sample_count);
  // A test without an upload figure enters this average as 0: uploads of 10, NULL and 20 give
  // 10.00.
  h += fmt::format(
      "  <div class=\"card upload\"><div class=\"label\">Average Upload / <span class=\"ar\" dir=\"rtl\">متوسط "
      "الرفع</span></div>"
      "<div class=\"figure num\">{:.2f} <span class=\"unit\">Mbps / ميجابت</span></div>"
      "<div class=\"note\">Measured upload throughput • <span dir=\"rtl\">سرعة الرفع الفعلية</span></div></div>\n",
      s.avg_upload_mbps);
  h += fmt::format(
      "  <div class=\"card\"><div class=\"label\">Latency / Jitter / <span class=\"ar\" dir=\"rtl\">الاستجابة / "
      "التذبذب</span></div>"
      "<div class=\"figure num\">{} <span class=\"unit\">ms</span> / {} <span class=\"unit\">ms</span></div>"
      "<div class=\"note\">Network responsiveness • <span dir=\"rtl\">استقرار زمن الاستجابة</span></div></div>\n",
      s.avg_ping_ms, s.avg_jitter_ms);
  h += "</section>\n";
}

// How much of the advertised speed was delivered.
void append_report_realization(std::string& h, const ReportStatistics& s, uint32_t tier) {
  const uint32_t pct = s.realization_pct;
  h += "<section class=\"realization\">\n";
  h += "  <div class=\"label\">Speed Realization / <span class=\"ar\" dir=\"rtl\">نسبة تحقيق السرعة "
       "التعاقدية</span></div>\n";
  // The headline shows one decimal and the paragraphs below show two: an average of 42.17 on tier
  // 70 reads "60% Delivered (42.2 / 70 Mbps)" here and 42.17 there.
  h += fmt::format(
      "  <div class=\"headline\">{}% Delivered ({:.1f} / {} Mbps) • <span dir=\"rtl\">تم تسليم {}٪</span></div>\n", pct,
      s.avg_download_mbps, tier, pct);
  // Carries no size of its own; width and colour come from the custom properties written by
  // append_report_head.
  h += "  <div class=\"bar\"><div class=\"bar-fill\"></div></div>\n";
  h += fmt::format("  <p>Average measured download: {:.2f} Mbps ({}% of advertised {} Mbps plan ceiling).</p>\n",
                   s.avg_download_mbps, pct, tier);
  h += fmt::format(
      "  <p class=\"ar\" dir=\"rtl\">متوسط سرعة التحميل المقاسة: {:.2f} ميجابت/ثانية ({}٪ من سقف الباقة المعلنة {} "
      "ميجابت/ثانية).</p>\n",
      s.avg_download_mbps, pct, tier);
  h += "</section>\n";
}

// One table row per sample.
void append_report_logs(std::string& h, const std::vector<ReportRow>& rows) {
  h += "<section class=\"logs\">\n";
  h += "  <h2>Automated Diagnostic Logs (source: auto-app) <span class=\"ar\" dir=\"rtl\">سجل الفحوصات التشخيصية "
       "التلقائية</span></h2>\n";
  h += "  <table>\n    <thead><tr><th># / م</th><th>Timestamp / التاريخ والوقت</th><th>Download / التحميل</th>"
       "<th>Upload / الرفع</th><th>Latency / الاستجابة</th><th>Jitter / التذبذب</th><th>Source / المصدر</th></tr>"
       "</thead>\n    <tbody>\n";
  // Numbers the lines of the page from 1, independent of the database id, which may have gaps.
  size_t number = 0;
  for (const auto& r : rows) {
    // An unrepresentable time becomes a dash so the row keeps its place. The source is escaped
    // like other database text, although the query admits a single value.
    h += fmt::format(
        "      <tr><td class=\"num\">{}</td><td class=\"num\">{}</td><td class=\"num\">{:.2f} Mbps</td>"
        "<td class=\"num\">{:.2f} Mbps</td><td class=\"num\">{} ms</td><td class=\"num\">{} ms</td>"
        "<td><span class=\"badge\">{}</span></td></tr>\n",
        ++number, report_utc_time(r.recorded_at, "—"), r.download_mbps, r.upload_mbps, r.ping_ms, r.jitter_ms,
        html_escape(r.source));
  }
  h += "    </tbody>\n  </table>\n</section>\n";
}

// Has to come last, as it closes the elements opened by append_report_head. The time is inserted
// unescaped in both languages, so it must be plain text without markup.
void append_report_footer(std::string& h, const std::string& compiled_at) {
  h += "<footer>\n";
  h += fmt::format(
      "  <p>Compiled locally by Brolt Desktop on {}. All samples recorded automatically by the background engine. "
      "No data was transmitted over the network to generate this document.</p>\n",
      compiled_at);
  h += fmt::format(
      "  <p class=\"ar\" dir=\"rtl\">تم تجميع هذا التقرير محلياً بواسطة تطبيق Brolt Desktop بتاريخ {}. تم تسجيل جميع "
      "الفحوصات تلقائياً بواسطة محرك الفحص في الخلفية. لم يتم إرسال أي بيانات عبر الشبكة لإنشاء هذا المستند.</p>\n",
      compiled_at);
  h += "</footer>\n</main>\n</body>\n</html>\n";
}

}  // namespace

// Does no input or output, so equal arguments give an equal page. It accepts fewer rows than the
// report requires; that limit is the caller's.
std::string render_speed_report(const SpeedReportRequest& req, const std::vector<ReportRow>& rows,
                                const std::string& compiled_at) {
  const uint32_t tier = req.selected_tier_mbps;
  const ReportStatistics s = report_statistics(rows, tier);
  const uint32_t pct = s.realization_pct;
  std::string h;
  // An estimate that spares repeated growth, not a limit: five rows reserve 16384 + 2000 = 18384
  // bytes.
  h.reserve(16384 + rows.size() * 400);
  // The colour uses the full percentage, while the bar stops at 100 so that 238 % does not ask for
  // a fill wider than its track.
  append_report_head(h, realization_colour(pct), std::min<uint32_t>(pct, 100));
  append_report_header(h, req, s);
  append_report_cards(h, s, tier);
  append_report_realization(h, s, tier);
  append_report_logs(h, rows);
  append_report_footer(h, compiled_at);
  return h;
}

// Failures up to and including the write return an error with a text for the user; once the file
// is written, the call succeeds.
Result<SpeedReportSummary> generate_my_speed_report(const SpeedReportRequest& req, const SpeedReportEnv& env) {
  // Refused before the database is opened: without a tier there is nothing to measure the line
  // against.
  if (req.selected_tier_mbps == 0)
    return fail("Please select your subscribed plan tier before downloading your speed report.");

  // Declared outside the block below, which ends the statement, the snapshot and the connection,
  // in that order, before the page is rendered and written.
  std::vector<ReportRow> rows;
  {
    auto db = open_usage_db_readonly();
    if (!db) return fail("Failed to open database: " + db.error());
    // Taken before both the restore check and the query and held until the block ends, after the
    // last row is read.
    ReadSnapshot snapshot(*db);
    // Part of the tests would read as the line's whole record.
    auto restoring = history_being_restored(*db, "speed_test_results");
    // Two separate outcomes: the check itself failed, or it worked and found a restore in
    // progress, which has its own message.
    if (!restoring) return fail("Prepare query failed: " + restoring.error());
    if (*restoring) return fail(kHistoryRestoringMessage);
    auto st = db->prepare(kReportQuery);
    if (!st) return fail("Prepare query failed: " + st.error());
    // A step that fails fails the report: figures of the rows read up to a
    // damaged page would stand for the whole history.
    for (;;) {
      // An error ends the report, false marks the end of the rows and true means a row is ready to
      // read.
      auto more = st->step();
      if (!more) return fail("Query failed: " + more.error());
      if (!*more) break;
      // A row with unexpected column types is left out without a message and does not count as a
      // sample.
      if (auto row = read_row(*st)) rows.push_back(std::move(*row));
    }
  }
  // With six stored tests of which read_row dropped two, four remain and the message says "found
  // 4".
  if (rows.size() < kRequiredSamples)
    return fail(fmt::format(
        "Not enough automatic test history yet, check back in a few days (found {} of 5 required automatic tests).",
        rows.size()));

  // Read once, so the footer and the file name carry the same moment.
  const LocalTime now = local_now(*env.clock);
  const std::string page = render_speed_report(req, rows, format_local(now));
  const fs::path folder = env.folder ? env.folder() : speed_report_folder();
  // The name is precise to the second, so two reports made within one second in the same folder
  // share a path.
  const fs::path path = folder / ("Brolt_Speed_Report_" + format_local(now, "%Y%m%d_%H%M%S") + ".html");
  // Must succeed before the opener runs, since that is given nothing but the path.
  if (auto written = write_file_atomic(path, page); !written)
    return fail("Failed to write report file: " + written.error());

  // Shown with the default handler; a failure to start it is not the report's.
  if (env.open)
    (void)env.open(path);
  else
    (void)file_opener()->open(path.string());

  // Computed again from the same rows and tier, as render_speed_report returns just the text; the
  // summary therefore matches the page.
  const ReportStatistics s = report_statistics(rows, req.selected_tier_mbps);
  SpeedReportSummary summary;
  summary.file_path = path.string();
  summary.sample_count = s.sample_count;
  summary.avg_download_mbps = s.avg_download_mbps;
  summary.min_download_mbps = s.min_download_mbps;
  summary.max_download_mbps = s.max_download_mbps;
  // The uncapped percentage, which may exceed 100.
  summary.realization_pct = s.realization_pct;
  summary.advertised_speed_mbps = req.selected_tier_mbps;
  return summary;
}

}  // namespace brolt
