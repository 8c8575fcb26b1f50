/*
 * Checks how the device identifier is read or created on disk, how text is lower-cased beyond
 * ASCII, and how a report's location is drawn from the settings JSON. The identifier tests work in
 * a temporary data folder and look at both the returned value and the file left behind. The
 * location tests run a table through the parsing function, then go once through the settings file
 * itself.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <set>

#include "common/device_id.h"
#include "common/text.h"
#include "service/report_location.h"
#include "tests/support/test_env.h"

namespace brolt {
namespace {

// 32 hex digits follow the prefix (12 + 1 + 3 + 1 + 15). The fixed 4 and the 8, 9, a or b are the
// version and variant digits of a random UUID written without hyphens.
const std::regex kIdForm("brolt_anon_[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}");

// The stored id does not fit kIdForm (its 13th digit is c, not 4), so an id already on disk is
// kept as it is and not held to the form of new ones. The unchanged time shows that the file was
// not even rewritten with the same bytes.
TEST(DeviceId, ExistingIdIsTrimmedAndNotRewritten) {
  test::DataDirFixture data;
  fs::create_directories(data.dir() / "data");
  test::write_text(device_id_path(), "brolt_anon_0123456789abcdef0123456789abcdef\n  ");
  auto before = fs::last_write_time(device_id_path());
  EXPECT_EQ(read_device_id(), "brolt_anon_0123456789abcdef0123456789abcdef");
  EXPECT_EQ(test::read_text(device_id_path()), "brolt_anon_0123456789abcdef0123456789abcdef\n  ");
  EXPECT_EQ(fs::last_write_time(device_id_path()), before);
}

TEST(DeviceId, BlankOrMissingFilesGetANewIdInTheRightForm) {
  // nullptr stands for no file at all, apart from a file that exists but is empty or blank.
  for (const char* content : std::initializer_list<const char*>{"", " \n\t ", nullptr}) {
    SCOPED_TRACE(content ? content : "(no file)");
    test::DataDirFixture data;
    // The override may point into folders that do not exist yet.
    fs::path path = data.dir() / "nested/deeper/device_id";
    data.env().set("BROLT_DEVICE_ID_PATH", path.string());
    if (content) {
      fs::create_directories(path.parent_path());
      test::write_text(path, content);
    }
    std::string id = read_device_id();
    EXPECT_TRUE(std::regex_match(id, kIdForm)) << id;
    EXPECT_EQ(test::read_text(path), id);  // no line end
    // The second call must find the stored id; one made up afresh would differ.
    EXPECT_EQ(read_device_id(), id);
  }
  EXPECT_NE(new_device_id(), new_device_id());
}

// Several processes asking at once (the service and the desktop starting
// together) end up with one identifier.
TEST(DeviceId, ConcurrentCreatorsAgreeOnOneId) {
  test::DataDirFixture data;
  fs::path path = data.dir() / "ids/device_id";
  int pipes[8][2];
  pid_t pids[8];
  for (int i = 0; i < 8; i++) {
    ASSERT_EQ(::pipe(pipes[i]), 0);
    pids[i] = ::fork();
    ASSERT_GE(pids[i], 0);
    // The child leaves through _exit, so it never runs the fixture's destructors or the test
    // program's exit handlers, which belong to the parent.
    if (pids[i] == 0) {
      std::string id = read_device_id(path);
      (void)!::write(pipes[i][1], id.data(), id.size());
      ::_exit(0);
    }
    ::close(pipes[i][1]);
  }
  std::set<std::string> seen;
  for (int i = 0; i < 8; i++) {
    char buf[128];
    // Blocks until this child writes or exits. An id is 43 bytes, so it fits the buffer and
    // arrives in one piece; a child that wrote nothing gives 0, which the check below turns into a
    // failure.
    ssize_t n = ::read(pipes[i][0], buf, sizeof buf);
    ::close(pipes[i][0]);
    int status = 0;
    ::waitpid(pids[i], &status, 0);
    ASSERT_GT(n, 0);
    seen.insert(std::string(buf, static_cast<size_t>(n)));
  }
  ASSERT_EQ(seen.size(), 1u);
  // The file must hold the id that all eight got, so none was handed an id that another then
  // replaced.
  EXPECT_EQ(test::read_text(path), *seen.begin());
}

TEST(DeviceId, LinkInPlaceOfTheFileIsNotRead) {
  test::DataDirFixture data;
  fs::create_directories(data.dir() / "data");
  test::write_text(data.dir() / "secret", "root-only secret");
  // The link leads to a readable file, so following it would return its text as the id. A new id
  // must come back instead, and the link's target must not be written through either.
  fs::create_symlink(data.dir() / "secret", device_id_path());
  std::string id = read_device_id();
  EXPECT_TRUE(std::regex_match(id, kIdForm)) << id;
  EXPECT_EQ(test::read_text(data.dir() / "secret"), "root-only secret");
}

TEST(UnicodeCase, LowerCasesBeyondAscii) {
  EXPECT_EQ(lower_unicode("TÜRK TELEKOM"), "türk telekom");
  EXPECT_EQ(lower_unicode("ΑΘΗΝΑ WireGuard"), "αθηνα wireguard");
  EXPECT_EQ(lower_unicode("İstanbul"), "i\xCC\x87stanbul");  // no plain "istanbul" inside
  // A byte that is not valid UTF-8 passes through unchanged, and the letters after it are still
  // lower-cased.
  EXPECT_EQ(lower_unicode("a\xffZ"), "a\xffz");
}

TEST(ReportLocation, FromSettingsTable) {
  using L = ReportLocation;
  // The wanted values stand in the order isp, city, district, country, trust token, as the full
  // record shows; {} is a field with no value.
  struct Case {
    const char* name;
    const char* json;
    L want;
  };
  // A missing country lets country_code decide, so DE beats Cairo. A country that is present but
  // empty or of another type makes the code ignore country_code and derive one from isp and city:
  // TE Data gives EG despite DE, and with neither isp nor city nothing is left. Turkish matches
  // win over Egyptian ones.
  std::vector<Case> cases = {
      {"placeholder isp, Cairo", R"({"isp":"Auto-detected ISP","city":"Cairo"})", {{}, "Cairo", {}, "EG", {}}},
      {"Turkish ISP", R"({"isp":"Türk Telekom"})", {"Türk Telekom", {}, {}, "TR", {}}},
      {"upper-case Turkish ISP", R"({"isp":"TÜRK TELEKOM"})", {"TÜRK TELEKOM", {}, {}, "TR", {}}},
      {"TR wins over EG", R"({"isp":"Telecom Egypt","city":"Istanbul"})", {"Telecom Egypt", "Istanbul", {}, "TR", {}}},
      {"dotted capital I does not match", R"({"city":"İstanbul"})", {{}, "İstanbul", {}, {}, {}}},
      {"empty country is derived, not taken from country_code",
       R"({"isp":"TE Data","country":"","country_code":"DE"})",
       {"TE Data", {}, {}, "EG", {}}},
      {"country_code when country is absent", R"({"country_code":"DE","city":"Cairo"})", {{}, "Cairo", {}, "DE", {}}},
      {"country of another type is derived", R"({"country":5,"country_code":"DE"})", {}},
      {"placeholders", R"({"isp":"Unknown","city":"Detected City","district":""})", {}},
      {"full record",
       R"({"isp":"Orange","city":"Giza","district":"Dokki","country":"EG","trust_token":"  tok  "})",
       {"Orange", "Giza", "Dokki", "EG", "tok"}},
      {"token of spaces", R"({"trust_token":"   "})", {}},
      {"wrong types", R"({"isp":1,"city":true,"district":[],"trust_token":{}})", {}},
      {"not JSON", R"({"isp":"Telecom Egypt")", {}},
      {"not an object", R"(["cairo"])", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(report_location_from(c.json), c.want);
  }
}

TEST(ReportLocation, ReadsTheSharedSettingsFile) {
  test::DataDirFixture data;
  // With no settings file yet, the result is an empty location, not an error.
  EXPECT_EQ(read_report_location(), ReportLocation{});
  fs::create_directories(data.dir() / "data");
  test::write_text(config_path(), R"({"isp":"Etisalat","district":"Maadi"})");
  EXPECT_EQ(read_report_location(), (ReportLocation{"Etisalat", {}, "Maadi", "EG", {}}));
}

}  // namespace
}  // namespace brolt
