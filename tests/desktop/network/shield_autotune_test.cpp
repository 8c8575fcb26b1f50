// The profile autotune against the stand-in add-on, with a probe whose
// results depend on the profile the add-on runs at that moment.
#include <gtest/gtest.h>

#include <map>

#include <nlohmann/json.hpp>

#include "desktop/core/network/shield_autotune.h"
#include "tests/desktop/network/shield_rig.h"

namespace brolt {
namespace {

using namespace std::chrono_literals;
using test::ShieldRig;

ProbeResult reached(std::uint64_t ms) { return {"https://x", "X", true, ms, std::nullopt, 200}; }
ProbeResult blocked() { return {"https://x", "X", false, std::nullopt, "Middlebox injected TCP RST", std::nullopt}; }

// Per profile: how many of four probes reach, at what latency.
struct Outcome {
  int reachable;
  // Used for the probes that reach; the blocked ones carry no latency.
  std::uint64_t ms;
};

// The closure keeps the rig by reference and the outcomes by copy, so the rig must outlive the
// probe while the map may be a temporary.
void probe_by_profile(ShieldRig& rig, std::map<std::string, Outcome> outcomes) {
  rig.probe = [&rig, outcomes] {
    std::vector<ProbeResult> out;
    auto state = rig.addon.state();
    // A profile outside the map reaches nothing. An absent profile looks up the empty key, which
    // no map here holds, so it ends as 0 of 4 too.
    Outcome o = outcomes.contains(state.profile.value_or("")) ? outcomes.at(*state.profile) : Outcome{0, 0};
    for (int i = 0; i < 4; ++i) out.push_back(i < o.reachable ? reached(o.ms) : blocked());
    return out;
  };
}

// The values stay JSON text: a named profile keeps its quotes and a null one reads as null, so the
// two cannot be confused.
std::vector<std::string> started_profiles(ShieldRig& rig) {
  std::vector<std::string> out;
  for (const auto& r : rig.addon.requests_for("/start")) out.push_back(nlohmann::json::parse(r.body)["profile"].dump());
  return out;
}

std::vector<std::string> statuses(const AutotuneResult& r) {
  std::vector<std::string> out;
  for (const auto& s : r.candidate_scores) out.push_back(s.profile_id + " " + s.status);
  return out;
}

TEST(ShieldAutotune, ScoresTrials) {
  auto s = score_trial({"eg-we", "Telecom Egypt / WE (Egypt)"},
                       {reached(100), reached(51), blocked(), {"u", "n", true, std::nullopt, std::nullopt, 200}});
  // The fourth probe reaches without a latency: it counts here but not in the mean, which is (100
  // + 51) / 2 = 75.5, cut to 75.
  EXPECT_EQ(s.reachable_count, 3u);
  EXPECT_EQ(s.total_count, 4u);
  EXPECT_EQ(s.avg_latency_ms, 75u);  // whole-number mean of those that report one
  EXPECT_EQ(s.status, "PARTIAL");
  EXPECT_FALSE(good_enough(s));

  auto none = score_trial({"universal", "U"}, {});
  // With no latency to average, 999 is reported, which ranks behind quicker results.
  EXPECT_EQ(none.avg_latency_ms, 999u);
  EXPECT_EQ(none.status, "BLOCKED");
  EXPECT_FALSE(good_enough(none));  // no probe never ends the search

  EXPECT_EQ(score_trial({"u", "U"}, {reached(249), reached(250)}).status, "WORKING");
  // The mean of 249 and 250 is cut to 249 and passes; two times 250 gives 250 and does not. The
  // limit is therefore below 250, and WORKING alone is not enough.
  EXPECT_TRUE(good_enough(score_trial({"u", "U"}, {reached(249), reached(250)})));
  EXPECT_FALSE(good_enough(score_trial({"u", "U"}, {reached(250), reached(250)})));
}

TEST(ShieldAutotune, RecommendationChoosesTheCandidates) {
  struct Case {
    std::optional<std::string> recommended;
    const char* status_body;  // null: the state's own
    std::vector<std::string> tried;
  };
  const std::vector<std::string> egyptian{"\"eg-we\"", "\"universal\"", "\"tr-general\""};
  // Tried whenever the recommendation is not exactly "eg-we", including when there is none.
  const std::vector<std::string> other{"\"tr-superonline\"", "\"tr-superonline-2\"", "\"tr-superonline-5\"",
                                       "\"universal\""};
  // The match is case-sensitive, and a recommendation of the wrong JSON type or in an unreadable
  // status counts as none.
  const Case cases[] = {
      {"eg-we", nullptr, egyptian},
      {"tr-superonline", nullptr, other},
      {std::nullopt, nullptr, other},
      {"EG-WE", nullptr, other},
      {"eg-we", R"({"running":true,"network":{"recommended_profile_id":["eg-we"]}})", other},
      {"eg-we", "not json", other},
  };
  for (const auto& c : cases) {
    ShieldRig rig;
    rig.install();
    test::ShieldAddonState state;
    // Already running, so the first /start belongs to a trial unless the status cannot be read.
    state.running = true;
    state.recommended_profile = c.recommended;
    rig.addon.set_state(state);
    if (c.status_body) rig.addon.set_status_body(c.status_body);
    // Every profile reaches one service: none ends the search early.
    std::map<std::string, Outcome> partly;
    // The expected ids carry JSON quotes; parsing strips them to get the key the probe looks up.
    for (const auto& id : c.tried) partly[nlohmann::json::parse(id).get<std::string>()] = {1, 100};
    probe_by_profile(rig, partly);
    auto env = rig.env();
    auto result = run_shield_autotune(env);
    ASSERT_TRUE(result) << result.error();
    auto tried = started_profiles(rig);
    tried.pop_back();  // the best, started once more at the end
    // An unreadable status reads as stopped: the add-on is started first.
    if (c.status_body && std::string_view(c.status_body) == "not json") {
      EXPECT_EQ(tried.front(), "null");
      tried.erase(tried.begin());
    }
    EXPECT_EQ(tried, c.tried) << c.recommended.value_or("none");
    EXPECT_EQ(result->candidate_scores.size(), c.tried.size());
  }
}

TEST(ShieldAutotune, OnePerfectTrialEndsTheSearch) {
  ShieldRig rig;
  rig.install();
  rig.addon.set_state({.running = true, .recommended_profile = "eg-we"});
  // universal would be faster, but 4 of 4 at 120 ms is good enough, so it is never tried.
  probe_by_profile(rig, {{"eg-we", {4, 120}}, {"universal", {4, 10}}});
  auto env = rig.env();
  auto result = run_shield_autotune(env);
  ASSERT_TRUE(result);
  EXPECT_EQ(statuses(*result), std::vector<std::string>{"eg-we BEST_MATCH"});
  EXPECT_EQ(result->best_profile_id, "eg-we");
  EXPECT_EQ(result->best_profile_name, "Telecom Egypt / WE (Egypt)");
  // The first start is the trial, the second puts the winner in place.
  EXPECT_EQ(started_profiles(rig), (std::vector<std::string>{"\"eg-we\"", "\"eg-we\""}));
  EXPECT_EQ(result->active_status.active_profile, "eg-we");
  EXPECT_EQ(rig.waited(), 350ms + 300ms);
}

TEST(ShieldAutotune, MostReachedThenFastestThenFirstTried) {
  struct Case {
    std::map<std::string, Outcome> outcomes;
    std::string best;
    std::vector<std::string> statuses;
  };
  // First case: equal reach, and 60 ms beats 80. Second: a full tie, so the earlier trial wins.
  // Third: reaching 4 beats the quicker profile that reaches 2, and 300 ms beats 400. No trial is
  // good enough to stop early, so three candidates are scored. BEST_MATCH replaces the winner's
  // own status, while a loser that reaches everything keeps WORKING.
  const Case cases[] = {
      {{{"eg-we", {3, 80}}, {"universal", {3, 60}}, {"tr-general", {2, 10}}},
       "universal",
       {"eg-we PARTIAL", "universal BEST_MATCH", "tr-general PARTIAL"}},
      {{{"eg-we", {3, 60}}, {"universal", {3, 60}}, {"tr-general", {1, 5}}},
       "eg-we",
       {"eg-we BEST_MATCH", "universal PARTIAL", "tr-general PARTIAL"}},
      {{{"eg-we", {2, 10}}, {"universal", {4, 400}}, {"tr-general", {4, 300}}},
       "tr-general",
       {"eg-we PARTIAL", "universal WORKING", "tr-general BEST_MATCH"}},
  };
  for (const auto& c : cases) {
    ShieldRig rig;
    rig.install();
    rig.addon.set_state({.running = true, .recommended_profile = "eg-we"});
    probe_by_profile(rig, c.outcomes);
    auto env = rig.env();
    auto result = run_shield_autotune(env);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->best_profile_id, c.best);
    EXPECT_EQ(statuses(*result), c.statuses);
    // The last one tried is not left running: the add-on ends on the winner.
    EXPECT_EQ(rig.addon.state().profile, c.best);
  }
}

// A search where no profile reaches anything has no best profile: the add-on
// goes back to the profile and the running state it had before.
TEST(ShieldAutotune, NothingReachedPutsTheAddOnBackAsItWas) {
  struct Case {
    bool running;
    std::optional<std::string> profile;
    std::optional<std::string> recommended;
    std::vector<std::string> statuses;
  };
  const std::vector<std::string> egyptian{"eg-we BLOCKED", "universal BLOCKED", "tr-general BLOCKED"};
  const Case cases[] = {
      {true, "tr-superonline", "eg-we", egyptian},
      {true,
       "universal",
       "tr-superonline",
       {"tr-superonline BLOCKED", "tr-superonline-2 BLOCKED", "tr-superonline-5 BLOCKED", "universal BLOCKED"}},
      {false, "tr-superonline-2", "eg-we", egyptian},
      {false, std::nullopt, "eg-we", egyptian},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.profile.value_or("no profile") + (c.running ? " running" : " stopped"));
    ShieldRig rig;
    rig.install();
    rig.addon.set_state({.running = c.running, .profile = c.profile, .recommended_profile = c.recommended});
    probe_by_profile(rig, {});
    auto env = rig.env();
    auto result = run_shield_autotune(env);
    ASSERT_TRUE(result);
    EXPECT_EQ(statuses(*result), c.statuses);  // no BEST_MATCH
    for (const auto& s : result->candidate_scores) EXPECT_EQ(s.avg_latency_ms, 999u);
    // The top of the ranking is still named; nothing runs on it.
    EXPECT_EQ(result->best_profile_id, c.statuses.front().substr(0, c.statuses.front().find(' ')));
    auto after = rig.addon.state();
    EXPECT_EQ(after.running, c.running);
    EXPECT_EQ(result->active_status.running, c.running);
    // With no earlier profile there is no name to go back to, so only the running state is
    // compared.
    if (c.profile) {
      EXPECT_EQ(after.profile, c.profile);
      EXPECT_EQ(result->active_status.active_profile, c.profile);
    }
    // Trials need a running add-on, so one that was stopped is stopped again exactly once; one
    // that was running gets no /stop.
    EXPECT_EQ(rig.addon.requests_for("/stop").size(), c.running ? 0u : 1u);
  }
}

TEST(ShieldAutotune, StartsAStoppedAddOnAndRefusesAMissingOne) {
  ShieldRig rig;
  rig.install();
  rig.addon.set_state({.running = false, .recommended_profile = "eg-we"});
  probe_by_profile(rig, {{"eg-we", {4, 20}}});
  auto env = rig.env();
  ASSERT_TRUE(run_shield_autotune(env));
  // The start before the trials names no profile; the trials choose theirs later.
  EXPECT_EQ(rig.addon.requests_for("/start").at(0).body, R"({"profile":null})");
  // The start's settle, the wait after it, one trial, the final settle.
  EXPECT_EQ(rig.waited(), 400ms + 600ms + 350ms + 300ms);

  // Nothing is installed here, and the error has to come before a start is sent.
  ShieldRig bare;
  auto bare_env = bare.env();
  EXPECT_EQ(run_shield_autotune(bare_env).error(), "Brolt DPI Shield addon is not installed");
  EXPECT_TRUE(bare.addon.requests_for("/start").empty());
}

}  // namespace
}  // namespace brolt
