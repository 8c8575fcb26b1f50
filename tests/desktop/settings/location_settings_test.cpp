/*
 * Covers both directions of the location settings. Saving applies a LocationChange to the config
 * JSON in place, where a field can set, drop or leave its member. Reading builds a submission
 * context from the sign-in JSON first and the parsed config second, with the protector opening the
 * sealed token.
 */
#include <gtest/gtest.h>

#include "desktop/core/settings/location_settings.h"
#include "tests/support/test_env.h"

namespace brolt {
namespace {

using nlohmann::json;

TEST(LocationSettings, SaveRulesTable) {
  const json prior = {{"district", "EG-0501"}, {"isp", "Old ISP"}, {"city", "Cairo"}, {"country", "Egypt"}};
  struct Case {
    LocationChange change;
    json expected;
  };
  // Fields run district, ISP, city, country, and {} leaves a member alone. An empty district
  // erases it, but an empty country keeps the old one. Placeholders match by exact case: "Unknown"
  // erases the ISP while "unknown" is stored.
  const std::vector<Case> cases = {
      {{"EG-0102", {}, {}, {}}, {{"district", "EG-0102"}, {"isp", "Old ISP"}, {"city", "Cairo"}, {"country", "Egypt"}}},
      {{"", {}, {}, {}}, {{"isp", "Old ISP"}, {"city", "Cairo"}, {"country", "Egypt"}}},
      {{"EG-0101", {}, {}, {}}, prior},
      {{"EG011101", {}, {}, {}}, prior},
      {{{}, "Unknown", "\xE2\x80\x94", ""}, {{"district", "EG-0501"}, {"country", "Egypt"}}},
      {{{}, "unknown", "Detected city", {}},
       {{"district", "EG-0501"}, {"isp", "unknown"}, {"city", "Detected city"}, {"country", "Egypt"}}},
      {{{}, "Auto-detected ISP", "Detected City", "Turkey"}, {{"district", "EG-0501"}, {"country", "Turkey"}}},
  };
  for (size_t i = 0; i < cases.size(); i++) {
    json doc = prior;
    apply_location_change(doc, cases[i].change);
    EXPECT_EQ(doc, cases[i].expected) << "case " << i;
  }
  // With no district to start from, EG-0101 still adds nothing, so the code itself is ignored,
  // whatever was stored before.
  json empty = json::object();
  apply_location_change(empty, {"EG-0101", {}, {}, {}});
  EXPECT_EQ(empty, json::object());
}

TEST(LocationSettings, SubmissionContextPrefersTheSignInFile) {
  test::TempDir dir;
  auto protector = make_key_file_protector(dir / "key");
  json auth = {{"user_id", ""}, {"trust_token", *protector->protect("  sealed-token ")}};
  json config = {{"user_id", "cfg-user"}, {"trust_token", "cfg-token"}, {"isp", "Unknown"}, {"city", "\xE2\x80\x94"},
                 {"district", ""},        {"telemetry_opt_in", false}};
  auto read = [](const json& doc) { return config_settings_from_text(doc.dump()); };
  DesktopSubmissionContext ctx = submission_context_from(auth, read(config), *protector);
  // An empty user_id in the sign-in data still wins over cfg-user; a missing one falls back to it.
  EXPECT_EQ(ctx.user_id, "");
  EXPECT_EQ(ctx.trust_token, "sealed-token");
  EXPECT_EQ(ctx.isp, std::nullopt);
  EXPECT_EQ(ctx.city, "\xE2\x80\x94");  // the dash is a placeholder only when saving
  EXPECT_EQ(ctx.district, std::nullopt);
  EXPECT_FALSE(ctx.telemetry_opt_in);

  ctx = submission_context_from(json::object(), ConfigSettings{}, *protector);  // no file
  EXPECT_TRUE(ctx.telemetry_opt_in);
  EXPECT_EQ(ctx.user_id, std::nullopt);
  ctx = submission_context_from(auth, config_settings_from_text("{\"isp\":"), *protector);  // cannot be used
  // Text that does not parse counts as no consent, whereas a missing file leaves telemetry on.
  EXPECT_FALSE(ctx.telemetry_opt_in);
  EXPECT_EQ(ctx.isp, std::nullopt);
  EXPECT_EQ(ctx.trust_token, "sealed-token");
  ctx = submission_context_from(json::object(), read(config), *protector);
  EXPECT_EQ(ctx.user_id, "cfg-user");
  EXPECT_EQ(ctx.trust_token, "cfg-token");
}

}  // namespace
}  // namespace brolt
