/*
 * Tries candidate profiles on the running add-on and keeps the one whose probes score best. The
 * search reads the status once before it touches anything, because that snapshot is what a failed
 * search restores. Each trial is a start, a pause and a probe, and the loop ends early on a score
 * that is good enough. The add-on is then set to its final profile, and a second status read
 * supplies the state that is returned.
 */
#include "desktop/core/network/shield_autotune.h"

#include <algorithm>
#include <array>
#include <numeric>

#include "common/json_util.h"

namespace brolt {
namespace {

using namespace std::chrono_literals;

// Stands in as the average when no reachable probe carried a latency; it ranks behind real
// averages below 999 and fails the 250 ms test in good_enough.
constexpr std::uint64_t kNoLatency = 999;

constexpr std::array<ShieldProfile, 3> kEgyptian{{
    {"eg-we", "Telecom Egypt / WE (Egypt)"},
    {"universal", "Universal DPI Shield (Global)"},
    {"tr-general", "General DPI Bypass"},
}};

constexpr std::array<ShieldProfile, 4> kOther{{
    {"tr-superonline", "Turkcell Superonline (Alt 4: Mode -5 + DNS 5353)"},
    {"tr-superonline-2", "Turkcell Superonline (Alt 2: Pure Mode -5)"},
    {"tr-superonline-5", "Turkcell Superonline (Alt 5: Mode -9 + DNS 1253)"},
    {"universal", "Universal DPI Shield (Global)"},
}};

// A failed call, a body that is not a JSON object, or a missing or mistyped field gives nullopt,
// which autotune_candidates answers with kOther.
std::optional<std::string> recommended_profile(ShieldEnv& env) {
  auto answer = shield_api_call(env, "GET", "/status", "", env.timeouts.autotune);
  if (!answer) return std::nullopt;
  auto doc = parse_json(answer->body);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto net = doc->find("network");
  if (net == doc->end() || !net->is_object()) return std::nullopt;
  auto id = net->find("recommended_profile_id");
  if (id == net->end() || !id->is_string()) return std::nullopt;
  return id->get<std::string>();
}

void start_profile(ShieldEnv& env, std::string_view id) {
  (void)shield_api_call(env, "POST", "/start", shield_profile_body(std::string(id)), env.timeouts.autotune);
}

}  // namespace

std::span<const ShieldProfile> autotune_candidates(std::optional<std::string_view> recommended) {
  if (recommended == "eg-we") return kEgyptian;
  return kOther;
}

// A reachable probe without a latency counts as reached but stays out of the average: of four
// probes, three reachable with 100 ms, 201 ms and no time give 301 / 2 = 150 and "PARTIAL". With
// no probes the status is "BLOCKED".
ProfileScore score_trial(const ShieldProfile& profile, std::vector<ProbeResult> probes) {
  ProfileScore s;
  s.profile_id = profile.id;
  s.profile_name = profile.name;
  s.total_count = probes.size();
  std::uint64_t sum = 0, timed = 0;
  for (const auto& p : probes) {
    if (!p.reachable) continue;
    s.reachable_count++;
    if (p.latency_ms) {
      sum += *p.latency_ms;
      timed++;
    }
  }
  s.avg_latency_ms = timed ? sum / timed : kNoLatency;
  if (s.total_count > 0 && s.reachable_count == s.total_count)
    s.status = "WORKING";
  else if (s.reachable_count > 0)
    s.status = "PARTIAL";
  else
    s.status = "BLOCKED";
  s.probes = std::move(probes);
  return s;
}

bool good_enough(const ProfileScore& score) {
  return score.total_count > 0 && score.reachable_count == score.total_count && score.avg_latency_ms < 250;
}

// Sorts indices, so the scores stay in trial order. Reached counts and averages of 3/120, 4/300
// and 4/180 give index 2. An empty list gives 0, which is no valid index; the caller has at least
// one score, as both candidate lists are non-empty.
std::size_t best_score(const std::vector<ProfileScore>& scores) {
  std::vector<std::size_t> order(scores.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (scores[a].reachable_count != scores[b].reachable_count)
      return scores[a].reachable_count > scores[b].reachable_count;
    return scores[a].avg_latency_ms < scores[b].avg_latency_ms;
  });
  return order.empty() ? 0 : order.front();
}

Result<AutotuneResult> run_shield_autotune(ShieldEnv& env) {
  auto status = fetch_shield_status(env);
  if (!status) return fail(status.error());
  if (!status->installed) return fail(kAutotuneNotInstalled);
  if (!status->running) {
    (void)launch_shield_addon(env, std::nullopt);
    env.clock.sleep(600ms);
  }

  auto recommended = recommended_profile(env);
  auto candidates = autotune_candidates(recommended ? std::optional<std::string_view>(*recommended) : std::nullopt);
  std::vector<ProfileScore> scores;
  for (const auto& profile : candidates) {
    start_profile(env, profile.id);
    env.clock.sleep(350ms);
    // Without a probe function the score has no probes, so no candidate gets through and the
    // search ends in the restore branch.
    scores.push_back(score_trial(profile, env.probe ? env.probe() : std::vector<ProbeResult>{}));
    if (good_enough(scores.back())) break;
  }

  const ProfileScore& best = scores[best_score(scores)];
  const bool got_through = best.reachable_count > 0;
  AutotuneResult result;
  result.best_profile_id = best.profile_id;
  result.best_profile_name = best.profile_name;
  // When nothing was reached the first trial still fills the best_profile fields, but its status
  // stays "BLOCKED".
  for (auto& s : scores)
    if (s.profile_id == result.best_profile_id && got_through) s.status = "BEST_MATCH";
  result.candidate_scores = std::move(scores);

  if (got_through) {
    // The last trial need not be the winner, so the chosen profile is started again.
    start_profile(env, result.best_profile_id);
  } else {
    // A profile that reaches nothing is no better than the user's own: put
    // back the profile and the running state from before the trials.
    if (status->active_profile) start_profile(env, *status->active_profile);
    // Comes after the profile is put back, since that goes through the add-on's API.
    if (!status->running) (void)shutdown_shield_addon(env);
  }
  env.clock.sleep(300ms);
  auto after = fetch_shield_status(env);
  if (!after) return fail(after.error());
  result.active_status = std::move(*after);
  return result;
}

}  // namespace brolt
