// The speed report: its tables and figures, and whole reports written from a
// real usage.db into a temporary home and opened through a recording xdg-open.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <regex>

#include <nlohmann/json.hpp>

#include "common/paths.h"
#include "desktop/core/network/speed_report.h"
#include "service/usage_db.h"
#include "tests/desktop/network/measurement_calls.h"
#include "tests/support/child_process.h"
#include "tests/support/damaged_db.h"
#include "tests/support/test_env.h"

namespace brolt {
namespace {

using nlohmann::json;

// Checks the speed report from its small tables up to the finished page. The first tests call the
// text, statistics and time functions directly with values on both sides of their limits. The
// SpeedReportCommand tests run generate_my_speed_report as a command: rows go into a usage
// database in a temporary home, the command filters and averages them, writes an HTML file to the
// downloads folder and opens it with a recording xdg-open. They then compare the JSON answer, the
// recorded path and the page text, which must agree on the same figures.
TEST(SpeedReportTables, ProviderNames) {
  struct Case {
    std::optional<std::string> isp;
    const char* english;
    const char* arabic;
  };
  // Matching ignores case, and the more specific name has to be tested first: "Vodafone Net Turk"
  // holds both words and becomes the Turkish provider, while "VODAFONE DATA" falls to the Egyptian
  // one. An unknown name comes back unchanged in both languages.
  const Case cases[] = {
      {"Telecom Egypt", "WE (Telecom Egypt)", "وي (المصرية للاتصالات)"},
      {"TE Data", "WE (Telecom Egypt)", "وي (المصرية للاتصالات)"},
      {"WE Home Internet", "WE (Telecom Egypt)", "وي (المصرية للاتصالات)"},
      {"Swedish Broadband", "WE (Telecom Egypt)", "وي (المصرية للاتصالات)"},  // any "we" counts
      {"Webhost Ltd", "Webhost Ltd", "Webhost Ltd"},                          // "web" does not
      {"Vodafone Turkey", "Vodafone Turkey", "فودافون تركيا"},
      {"Vodafone Net Turk", "Vodafone Turkey", "فودافون تركيا"},
      {"VODAFONE DATA", "Vodafone Egypt", "فودافون مصر"},
      {"Orange", "Orange Egypt", "أورنچ مصر"},
      {"LINKdotNET", "Orange Egypt", "أورنچ مصر"},
      {"Etisalat Misr", "etisalat by e&", "اتصالات من إي آند"},
      {"e& egypt", "etisalat by e&", "اتصالات من إي آند"},
      {"Turkcell Superonline", "Turkcell Superonline", "توركسل سوبرأونلاين"},
      {"TTNET A.S.", "Türk Telekom", "تورك تليكوم"},
      {"TurkNet Iletisim", "TurkNet", "تورك نت"},
      {"Noor", "Noor", "Noor"},
      {std::nullopt, "Detected Provider", "Detected Provider"},
  };
  for (const auto& c : cases) {
    BilingualText names = provider_names(c.isp);
    EXPECT_EQ(names.english, c.english) << c.isp.value_or("(none)");
    EXPECT_EQ(names.arabic, c.arabic) << c.isp.value_or("(none)");
  }
}

TEST(SpeedReportTables, PlanLabelsLocationAndColour) {
  // A known tier uses its own label and ignores the plan name.
  EXPECT_EQ(plan_labels(30, "ignored").english, "30 Mbps (Standard VDSL / Super)");
  EXPECT_EQ(plan_labels(1000, std::nullopt).arabic, "١٠٠٠ ميجابت/ث (١ جيجابت)");
  // 150 is not a known tier, so the plan name serves as the English label; the Arabic one is built
  // from the number.
  EXPECT_EQ(plan_labels(150, "Fiber 150").english, "Fiber 150");
  EXPECT_EQ(plan_labels(150, "Fiber 150").arabic, "150 ميجابت/ث");
  EXPECT_EQ(plan_labels(150, std::nullopt).english, "150 Mbps Tier");

  struct Loc {
    std::optional<std::string> district, city;
    const char* text;
  };
  // An empty string counts as missing, so no stray comma appears beside a lone district or city.
  const Loc places[] = {
      {"Dokki", "Giza", "Dokki, Giza"},
      {"Dokki", "", "Dokki"},
      {"Dokki", std::nullopt, "Dokki"},
      {"", "Giza", "Giza"},
      {std::nullopt, "Giza", "Giza"},
      {"", "", "Local Connection"},
      {std::nullopt, std::nullopt, "Local Connection"},
  };
  for (const auto& p : places) EXPECT_EQ(location_text(p.district, p.city), p.text);

  // Both sides of each limit: red up to 49, amber from 50 to 79, green from 80, also above 100.
  const std::pair<uint32_t, const char*> colours[] = {{0, "#ef4444"},  {49, "#ef4444"}, {50, "#f59e0b"},
                                                      {79, "#f59e0b"}, {80, "#10b981"}, {150, "#10b981"}};
  for (const auto& [pct, colour] : colours) EXPECT_EQ(realization_colour(pct), colour) << pct;

  // The ampersands of the new entities must not be escaped a second time, which would happen if &
  // were replaced after the other characters.
  EXPECT_EQ(html_escape(R"(<b a="1">Tom & Jerry's</b>)"), "&lt;b a=&quot;1&quot;&gt;Tom &amp; Jerry&#39;s&lt;/b&gt;");
}

// Defaults describe an ordinary automatic test, so that a case names only the values it is about.
ReportRow row(double down, double up = 5, uint64_t ping = 20, uint64_t jitter = 2, int64_t at = 1'750'000'000) {
  return ReportRow{1, down, up, ping, jitter, at, "auto-app"};
}

TEST(SpeedReportTables, StatisticsAndTimes) {
  // Averages of 87.456 on a 100 tier: 87.46 shown, 87 %.
  std::vector<ReportRow> rows = {row(87.45), row(87.46), row(87.46), row(87.45), row(87.46)};
  ReportStatistics s = report_statistics(rows, 100);
  EXPECT_DOUBLE_EQ(s.avg_download_mbps, 87.46);
  // The average is (2 × 87.45 + 3 × 87.46) / 5 = 87.456, which is 87.456 % of 100 and rounds to
  // 87.
  EXPECT_EQ(s.realization_pct, 87u);
  EXPECT_DOUBLE_EQ(s.min_download_mbps, 87.45);
  EXPECT_DOUBLE_EQ(s.max_download_mbps, 87.46);

  std::vector<ReportRow> fast = {row(45, 1, 10, 1, 100), row(45, 2, 11, 2, 200), row(45, 3, 12, 2, 300)};
  s = report_statistics(fast, 30);
  // 45 of 30 Mbps: the share may pass 100 and is not capped in the statistics.
  EXPECT_EQ(s.realization_pct, 150u);
  EXPECT_DOUBLE_EQ(s.avg_upload_mbps, 2.0);
  EXPECT_EQ(s.avg_ping_ms, 11u);
  // (1 + 2 + 2) / 3 is rounded to the nearest whole number; cutting it would give 1.
  EXPECT_EQ(s.avg_jitter_ms, 2u);  // 1.67
  EXPECT_EQ(s.first_test_at, 100);
  EXPECT_EQ(s.last_test_at, 300);
  std::string page = render_speed_report({30, std::nullopt, "WE", std::nullopt, std::nullopt}, fast, "now");
  // The bar stops at 100% so that it stays inside its frame, while the text below still says 150%.
  EXPECT_NE(page.find("--realization-colour: #10b981; --realization-width: 100%;"), std::string::npos);
  EXPECT_NE(page.find("150% Delivered (45.0 / 30 Mbps)"), std::string::npos);

  EXPECT_EQ(report_utc_time(0, "N/A"), "1970-01-01 00:00");
  EXPECT_EQ(report_utc_time(1'750'000'000, "N/A"), "2025-06-15 15:06");
  // One second before the epoch belongs to the previous day, so the division has to round down and
  // not towards zero.
  EXPECT_EQ(report_utc_time(-1, "N/A"), "1969-12-31 23:59");
  // Years 0 to 9999 only, the year unpadded.
  EXPECT_EQ(report_utc_time(-62'167'219'200, "N/A"), "0-01-01 00:00");
  // One second before the year 0 starts; the second argument is returned for times out of range.
  EXPECT_EQ(report_utc_time(-62'167'219'201, "N/A"), "N/A");
  EXPECT_EQ(report_utc_time(-59'011'459'200, "N/A"), "100-01-01 00:00");
  // The last second of the year 9999, with the first refused one after it.
  EXPECT_EQ(report_utc_time(253'402'300'799, "N/A"), "9999-12-31 23:59");
  EXPECT_EQ(report_utc_time(253'402'300'800, "N/A"), "N/A");
  // The extreme values must reach the fallback too, without overflowing in the date arithmetic.
  EXPECT_EQ(report_utc_time(INT64_MAX, "N/A"), "N/A");
  EXPECT_EQ(report_utc_time(INT64_MAX, "—"), "—");
  EXPECT_EQ(report_utc_time(INT64_MIN, "N/A"), "N/A");
}

// Opening and closing tags of the page's elements pair up.
void expect_balanced(const std::string& page) {
  // Compares counts only, not nesting. The opening pattern wants a space or > after the name, so
  // that "th" does not also count thead, nor "p" a longer tag name.
  for (const char* tag : {"div", "span", "section", "table", "tr", "td", "th", "p", "header", "footer", "main"}) {
    std::regex open(std::string("<") + tag + "[ >]"), close(std::string("</") + tag + ">");
    auto count = [&page](const std::regex& re) {
      return std::distance(std::sregex_iterator(page.begin(), page.end(), re), std::sregex_iterator());
    };
    EXPECT_EQ(count(open), count(close)) << tag;
  }
}

// Gives each test its own home, database and PATH, so that the command neither reads the user's
// history nor opens a real browser. SetUp leaves the database out, because one test needs it
// missing; the others call make_database before add.
class SpeedReportCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = data_.dir() / "home";
    downloads_ = home_ / "Téléchargements";
    fs::create_directories(downloads_);
    fs::create_directories(home_ / ".config");
    // The downloads folder has a localized, non-ASCII name, so the report lands there only if this
    // file is read and $HOME is expanded.
    test::write_text(home_ / ".config/user-dirs.dirs",
                     "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
                     "XDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"\n");
    data_.env().set("HOME", home_.string());
    // These variables are cleared so that values from the host cannot lead the lookup of the home,
    // the configuration or the database elsewhere.
    data_.env().unset("XDG_CONFIG_HOME");
    data_.env().unset("USERPROFILE");
    data_.env().unset("BROLT_DB_PATH");
    // A recording xdg-open first on the path.
    fs::path bin = data_.dir() / "bin";
    fs::create_directories(bin);
    opened_ = data_.dir() / "opened";
    // The arguments are written without a newline, so the file holds exactly the path that was
    // passed.
    test::write_text(bin / "xdg-open", "#!/bin/sh\nprintf '%s' \"$*\" > '" + opened_.string() + "'\n");
    ::chmod((bin / "xdg-open").c_str(), 0755);
    // The old PATH stays behind the new folder, so other programs are still found.
    data_.env().set("PATH", bin.string() + ":" + env_text("PATH").value_or("/usr/bin:/bin"));
  }

  // A failed ASSERT leaves only this helper, not the calling test. The connection stays in db_ for
  // add to use.
  void make_database() {
    auto db = open_usage_db(usage_db_fixed_path());
    ASSERT_TRUE(db) << db.error();
    // The column is added here because add fills it; SQLite would refuse the statement if the
    // column already existed.
    ASSERT_TRUE(db->exec("ALTER TABLE speed_test_results ADD COLUMN source TEXT DEFAULT 'auto-app';"));
    db_ = std::move(*db);
  }
  // An absent upload or source is stored as NULL: since the column is named in the INSERT, its
  // default does not step in.
  void add(double down, std::optional<double> up, int64_t at, std::optional<std::string> source = "auto-app",
           const char* ping = "20") {
    // The ping is put into the SQL as text, not bound, so that a caller can pass a quoted word and
    // store a value of the wrong type.
    auto st = db_.prepare(std::string("INSERT INTO speed_test_results (download_mbps, upload_mbps, ping_ms, jitter_ms, "
                                      "throttle_status, recorded_at, source) VALUES (?1, ?2, ") +
                          ping + ", 3, 'none', ?3, ?4)");
    ASSERT_TRUE(st) << st.error();
    st->bind_all(down, up, at, source);
    ASSERT_TRUE(st->run());
  }

  test::DataDirFixture data_;
  // opened_ is the file written by the fake xdg-open; it exists only once something has been
  // opened.
  fs::path home_, downloads_, opened_;
  Db db_;
  test::MeasurementCalls calls_;
};

TEST_F(SpeedReportCommand, ErrorsBeforeAnyFileIsWritten) {
  // There is no database yet, so this answer shows that the tier is checked before the history is
  // opened.
  EXPECT_EQ(calls_.call("generate_my_speed_report", {{"selectedTierMbps", 0}}),
            (CommandAnswer{false, "Please select your subscribed plan tier before downloading your speed report."}));
  EXPECT_EQ(
      calls_.call("generate_my_speed_report", {{"selectedTierMbps", 100}}),
      (CommandAnswer{false, "Failed to open database: Database file not found at " + usage_db_fixed_path().string()}));
  make_database();
  // Four automatic rows with a download; manual rows and zero downloads do not count.
  for (int i = 0; i < 4; ++i) add(40.0 + i, 8.0, 1'750'000'000 + i);
  // Neither this row nor the next may raise the count, which has to stay at 4 in the message
  // below.
  add(90.0, 9.0, 1'750'000'100, "manual-app");
  add(0.0, 9.0, 1'750'000'200);
  EXPECT_EQ(calls_.call("generate_my_speed_report", {{"selectedTierMbps", 100}}),
            (CommandAnswer{false,
                           "Not enough automatic test history yet, check back in a few days (found 4 of 5 "
                           "required automatic tests)."}));
  // A fifth, without a source, counts as automatic; a row with a text ping is left out.
  add(60.0, std::nullopt, 1'750'000'300, std::nullopt);
  add(70.0, 1.0, 1'750'000'400, "auto-app", "'fast'");
  // With five usable rows the history is sufficient, so the missing folder is the only thing left
  // to fail.
  fs::remove_all(downloads_);
  CommandAnswer no_folder = calls_.call("generate_my_speed_report", {{"selectedTierMbps", 100}});
  ASSERT_FALSE(no_folder.ok);
  // Only the beginning is compared, since the rest gives the reason for the failure.
  EXPECT_EQ(no_folder.value.rfind("Failed to write report file: ", 0), 0u) << no_folder.value;
  EXPECT_FALSE(fs::exists(downloads_));  // the folder is not created
  EXPECT_FALSE(fs::exists(opened_));
}

// A damaged page of the history fails the report with the reason: a report
// over the tests read before the page would stand for them all.
TEST_F(SpeedReportCommand, ADamagedPageOfTheHistoryFailsTheReport) {
  make_database();
  // Enough rows to spread the table over many pages, so that a damaged one can have readable rows
  // before it.
  for (int i = 0; i < 600; ++i) add(40.0 + i % 7, 8.0, 1'750'000'000 + 600 * i);
  // Closes the connection first, so that the rows are in the file itself when it is damaged.
  db_ = Db();
  ASSERT_GT(test::damage_table_page(usage_db_fixed_path(), "speed_test_results", 0.5, test::PageDamage::Zeroed).size(),
            10u);
  EXPECT_EQ(calls_.call("generate_my_speed_report", {{"selectedTierMbps", 100}}),
            (CommandAnswer{false, "Query failed: database disk image is malformed"}));
  // The existence check must come first, since is_empty throws for a missing folder.
  EXPECT_FALSE(fs::exists(downloads_) && !fs::is_empty(downloads_));
}

TEST_F(SpeedReportCommand, WritesTheBilingualPageAndOpensIt) {
  make_database();
  // Out of order on purpose: the report lists the oldest first.
  add(50.0, 10.0, 1'750'000'000 + 600);
  // The third decimal is there to be rounded: the answer and the page show 45.12.
  add(45.123, 9.0, 1'750'000'000);
  add(55.0, std::nullopt, 1'750'000'000 + 300);
  add(48.0, 8.5, 1'750'000'000 + 900);
  // A row without a source counts as automatic and is the fifth one of the report.
  add(51.0, 9.5, 1'750'000'000 + 1200, std::nullopt);
  add(99.0, 9.5, 1'750'000'000 + 1500, "manual-app");
  add(98.0, 9.5, 1'750'000'000 + 1800, "auto-app", "'fast'");  // unreadable: left out

  CommandAnswer a = calls_.call("generate_my_speed_report",
                                {{"selectedTierMbps", 70},
                                 {"planName", "ignored for a known tier"},
                                 {"isp", "<script>alert('x')</script> & Co"},
                                 {"district", "Dokki"},
                                 {"city", "الجيزة"}},
                                "any-window");
  ASSERT_TRUE(a.ok) << a.value;
  auto j = json::parse(a.value);
  const std::string path = j["file_path"];
  // The digits in the name change from run to run, so only their shape is checked.
  EXPECT_TRUE(std::regex_match(path, std::regex(downloads_.string() + R"(/Brolt_Speed_Report_\d{8}_\d{6}\.html)")))
      << path;
  // Seven rows were added; the manual one and the one with a text ping are left out.
  EXPECT_EQ(j["sample_count"], 5);
  EXPECT_EQ(j["avg_download_mbps"], 49.82);  // (45.12 + 55 + 50 + 48 + 51) / 5
  EXPECT_EQ(j["min_download_mbps"], 45.12);
  EXPECT_EQ(j["max_download_mbps"], 55.0);
  // 49.82 / 70 is 71.2 %, rounded to 71.
  EXPECT_EQ(j["realization_pct"], 71);
  EXPECT_EQ(j["advertised_speed_mbps"], 70);
  // Looks at the raw text, because the parsed object does not keep the order of the keys.
  EXPECT_EQ(a.value.substr(0, 13), R"({"file_path":)");
  // The opener is a separate process, so the test waits for it. The shell creates the file before
  // it writes, hence the check that it is not empty.
  ASSERT_TRUE(test::eventually([&] { return fs::exists(opened_) && !test::read_text(opened_).empty(); }));
  EXPECT_EQ(test::read_text(opened_), path);

  const std::string page = test::read_text(path);
  EXPECT_EQ(page.rfind("<!DOCTYPE html>\n<html lang=\"en\">", 0), 0u);
  EXPECT_NE(page.find("<title>My Speed Report / تقرير سرعة الإنترنت — Brolt Desktop</title>"), std::string::npos);
  // The provider text is shown literally, never as markup.
  EXPECT_EQ(page.find("<script>"), std::string::npos);
  // All five special characters of the provider name appear as entities.
  EXPECT_NE(page.find("&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt; &amp; Co"), std::string::npos);
  EXPECT_NE(page.find("Dokki, الجيزة"), std::string::npos);
  EXPECT_NE(page.find("70 Mbps (70 Mbps (Mega))"), std::string::npos);
  EXPECT_NE(page.find("٧٠ ميجابت/ث (ميجا)"), std::string::npos);
  EXPECT_EQ(page.find("ignored for a known tier"), std::string::npos);
  // From the oldest to the newest counted row, 1200 seconds or 20 minutes; the later rows that
  // were left out must not stretch the range.
  EXPECT_NE(page.find("2025-06-15 15:06 &ndash; 2025-06-15 15:26"), std::string::npos);
  EXPECT_NE(page.find("5 automatic tests / "), std::string::npos);
  EXPECT_NE(page.find("49.82 <span class=\"unit\">Mbps / ميجابت</span>"), std::string::npos);
  EXPECT_NE(page.find("71% of advertised 70 Mbps • <span dir=\"rtl\">71٪ من سقف الباقة</span>"), std::string::npos);
  // The range is shown with one decimal, unlike the average and the table with two.
  EXPECT_NE(page.find("45.1 &ndash; 55.0"), std::string::npos);
  // 71 lies between 50 and 79, so the bar is amber, and its width is the share itself.
  EXPECT_NE(page.find("--realization-colour: #f59e0b; --realization-width: 71%;"), std::string::npos);
  EXPECT_NE(page.find("متوسط سرعة التحميل المقاسة: 49.82 ميجابت/ثانية (71٪ من سقف الباقة المعلنة 70 ميجابت/ثانية)."),
            std::string::npos);
  // Five rows, oldest first, the NULL upload shown as 0.
  EXPECT_NE(page.find("<td class=\"num\">1</td><td class=\"num\">2025-06-15 15:06</td><td class=\"num\">45.12 Mbps"),
            std::string::npos);
  // Added third but recorded 300 seconds after the oldest, so it comes second.
  EXPECT_NE(page.find("<td class=\"num\">2</td><td class=\"num\">2025-06-15 15:11</td><td class=\"num\">55.00 Mbps</td>"
                      "<td class=\"num\">0.00 Mbps</td>"),
            std::string::npos);
  // A sixth row would mean that one of the excluded tests got in; the two speeds below are theirs.
  EXPECT_EQ(page.find("<td class=\"num\">6</td>"), std::string::npos);
  EXPECT_EQ(page.find("99.00 Mbps"), std::string::npos);
  EXPECT_EQ(page.find("98.00 Mbps"), std::string::npos);
  EXPECT_NE(page.find("Compiled locally by Brolt Desktop on "), std::string::npos);
  EXPECT_NE(page.find("@media print"), std::string::npos);
  expect_balanced(page);
}

}  // namespace
}  // namespace brolt
