/*
 * Checks the service loop's step order, periods and stop handling, then the answers to service
 * controls and the removal of old turbo policies. The loop tests pair a fake clock with a step set
 * that logs the name of each step called, so a whole day of passes runs without real waiting. Most
 * of them call start(), move time with tick() and read the log; the stop tests call run(), which
 * does the start itself, and end it through a ShutdownChannel. The clean-up tests use an in-memory
 * registry.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/testing/memory_registry.h"
#include "service/legacy_cleanup.h"
#include "service/service_host.h"
#include "service/service_loop.h"
#include "tests/support/test_env.h"

namespace brolt {
namespace {

using namespace std::chrono_literals;

// Records each step it runs; a step can be given a duration or an action.
class RecordingSteps : public LoopSteps {
 public:
  explicit RecordingSteps(FakeClock& clock) : clock_(clock) {}
  bool start_ok = true;
  bool pending = false;
  std::vector<std::string> log;
  // Not emptied by take(), so its indexes count flushes from the start of the test, not from the
  // last take().
  std::vector<double> flush_elapsed;
  // Keys here and in actions are the names passed to record(), such as "counters" for
  // interface_counters(); a key that matches no name is silently ignored.
  std::map<std::string, std::chrono::seconds> durations;
  std::map<std::string, std::function<void()>> actions;

  bool start_before_timers() override {
    record("start");
    return start_ok;
  }
  void start_after_timers() override { record("start_after"); }
  void pending_update() override { record("pending_update"); }
  void interface_counters() override { record("counters"); }
  void outage_cycle() override { record("outage"); }
  void idle_status_line() override { record("idle_status"); }
  bool has_pending_deltas() override { return pending; }
  void usage_flush(double elapsed) override {
    flush_elapsed.push_back(elapsed);
    record("flush");
  }
  void latency_burst() override { record("latency"); }
  void idle_gate() override { record("idle_gate"); }
  void settings_check() override { record("settings"); }
  void decision_engine() override { record("decision"); }
  void retention() override { record("retention"); }
  bool shutdown() override {
    record("shutdown");
    return clean_stop;
  }
  // Background steps left; each records "bg".
  int background = 0;
  bool clean_stop = true;
  // Returns whether more work is left: with background = 3 the calls give true, true, false. The
  // zero check keeps a further call from logging or counting below zero.
  bool background_step() override {
    if (background == 0) return false;
    record("bg");
    return --background > 0;
  }

  // Hands over the log and leaves it empty, so a later count() covers only what ran since.
  std::vector<std::string> take() { return std::exchange(log, {}); }
  int count(const std::string& name) const { return static_cast<int>(std::count(log.begin(), log.end(), name)); }

 private:
  // The name is logged first, then the action runs, then the time is spent. An action therefore
  // sees its own step in the log and the clock as it was when the step began, while the loop sees
  // the clock only after the duration.
  void record(const std::string& name) {
    log.push_back(name);
    if (auto it = actions.find(name); it != actions.end()) it->second();
    if (auto it = durations.find(name); it != durations.end()) clock_.advance(it->second);
  }
  FakeClock& clock_;
};

class ServiceLoopTest : public ::testing::Test {
 protected:
  // Declared before steps and loop because both are built from it, and members are initialised in
  // order of declaration.
  FakeClock clock;
  RecordingSteps steps{clock};
  ServiceLoop loop{clock, steps};

  // One production pass: a 1 s wait, then the steps.
  void tick(int seconds = 1) {
    for (int i = 0; i < seconds; i++) {
      clock.advance(1s);
      loop.pass();
    }
  }
};

// The outage, idle status, flush, latency and decision steps are missing because they first wait
// out a period.
TEST_F(ServiceLoopTest, FirstPassRunsOnlyTheStepsDueAtOnce) {
  ASSERT_TRUE(loop.start());
  EXPECT_EQ(steps.take(), (std::vector<std::string>{"start", "start_after"}));
  tick();
  EXPECT_EQ(steps.take(),
            (std::vector<std::string>{"pending_update", "counters", "idle_gate", "settings", "retention"}));
}

TEST_F(ServiceLoopTest, FailedStartRunsNothingElse) {
  steps.start_ok = false;
  EXPECT_FALSE(loop.start());
  EXPECT_EQ(steps.take(), (std::vector<std::string>{"start"}));
}

TEST_F(ServiceLoopTest, PassOrderWhenEverythingIsDue) {
  ASSERT_TRUE(loop.start());
  // One jump spans many periods of the short timers, 180 of the 20 s outage cycle alone, yet each
  // step runs once: missed periods are not made up.
  clock.advance(3600s);
  steps.take();
  loop.pass();
  EXPECT_EQ(steps.take(), (std::vector<std::string>{"pending_update", "counters", "outage", "idle_status", "flush",
                                                    "latency", "idle_gate", "settings", "decision", "retention"}));
}

TEST_F(ServiceLoopTest, PeriodsOverADay) {
  ASSERT_TRUE(loop.start());
  steps.take();
  tick(86400);
  EXPECT_EQ(steps.count("pending_update"), 86400);
  // Due at once and then every 2 s, so it runs at seconds 1, 3, 5 up to 86399.
  EXPECT_EQ(steps.count("counters"), 43200);
  EXPECT_EQ(steps.count("outage"), 86400 / 20);
  EXPECT_EQ(steps.count("idle_status"), 86400 / 30);
  EXPECT_EQ(steps.count("latency"), 86400 / 300);
  // The first run is at second 1, which leaves 86399 s for the 1800 s period: 1 + 47 = 48 runs.
  EXPECT_EQ(steps.count("idle_gate"), 1 + 86399 / 1800);
  EXPECT_EQ(steps.count("settings"), 86400);
  EXPECT_EQ(steps.count("decision"), 24);
  EXPECT_EQ(steps.count("retention"), 1 + 86399 / 3600);
  EXPECT_EQ(steps.count("flush"), 86400 / 60);
}

TEST_F(ServiceLoopTest, TimerRestartsWhenTheStepFinishesEvenAfterFailure) {
  ASSERT_TRUE(loop.start());
  // Counted from the start, the gate begins at 1 s and ends at 41 s, so it is due again at 1841 s.
  // The 1799 ticks below reach 1840 s and one more reaches it.
  steps.durations["idle_gate"] = 40s;  // a speed test inside the gate
  bool failed = false;
  steps.actions["retention"] = [&] { failed = true; };  // reports its failure and returns
  tick();
  ASSERT_TRUE(failed);
  steps.take();
  // The gate finished 40 s after the pass began: next due 1800 s after that.
  tick(1799);
  EXPECT_EQ(steps.count("idle_gate"), 0);
  tick(1);
  EXPECT_EQ(steps.count("idle_gate"), 1);
  EXPECT_EQ(steps.count("retention"), 0);  // next due 3600 s after its first run
}

TEST_F(ServiceLoopTest, FlushCadenceFollowsPendingDeltas) {
  ASSERT_TRUE(loop.start());
  steps.take();
  tick(59);
  EXPECT_EQ(steps.count("flush"), 0);
  tick(1);
  EXPECT_EQ(steps.count("flush"), 1);
  ASSERT_EQ(steps.flush_elapsed.size(), 1u);
  EXPECT_DOUBLE_EQ(steps.flush_elapsed[0], 60.0);

  // Pending deltas shorten the flush period from 60 s to 15 s, counted from the last flush: that
  // one was at 60 s, so the next comes at 75 s.
  steps.pending = true;
  steps.take();
  tick(14);
  EXPECT_EQ(steps.count("flush"), 0);
  tick(1);
  EXPECT_EQ(steps.count("flush"), 1);
  EXPECT_DOUBLE_EQ(steps.flush_elapsed[1], 15.0);
}

TEST_F(ServiceLoopTest, StopIsHandledAfterTheCurrentPass) {
  ShutdownChannel channel;
  // The stop arrives in the middle of a pass, with settings and retention still to run.
  steps.actions["idle_gate"] = [&] { EXPECT_EQ(service_control_answer(kControlStop, channel), kNoError); };
  loop.run(channel, 1ms);
  const auto& log = steps.log;
  // Guards the index log.size() - 2 below, which would wrap around on a shorter log.
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(log.back(), "shutdown");
  // The pass that received the stop ran to its end before the shutdown.
  EXPECT_EQ(log[log.size() - 2], "retention");
  EXPECT_EQ(steps.count("idle_gate"), 1);
}

TEST_F(ServiceLoopTest, ClosedChannelEndsTheLoop) {
  ShutdownChannel channel;
  channel.close_sender();
  loop.run(channel, 1ms);
  // With the sender already closed no pass runs, but the shutdown step still does.
  EXPECT_EQ(steps.take(), (std::vector<std::string>{"start", "start_after", "shutdown"}));
  EXPECT_FALSE(channel.send());
}

// Work between passes runs in steps while a stop is checked after each: a
// stop in the middle of it is taken after the step under way.
TEST_F(ServiceLoopTest, BackgroundStepsRunBetweenPassesAndYieldToAStop) {
  ShutdownChannel channel;
  steps.background = 1000;
  int seen = 0;
  steps.actions["bg"] = [&] {
    // Sent from inside the fifth step, before background_step() lowers its counter; that step
    // still finishes, which leaves 1000 - 5 = 995.
    if (++seen == 5) channel.send();
  };
  EXPECT_TRUE(loop.run(channel, 10s));
  // No pass ran: the stop came during the first gap, five steps into it.
  EXPECT_EQ(steps.take(), (std::vector<std::string>{"start", "start_after", "bg", "bg", "bg", "bg", "bg", "shutdown"}));
  EXPECT_EQ(steps.background, 995);

  // Short gaps: the work goes on across them, with passes between, until done.
  ServiceLoop again{clock, steps};
  ShutdownChannel second;
  steps.background = 3;
  steps.actions["bg"] = [] {};
  steps.actions["pending_update"] = [&] {
    // The stop waits until no background work is left, so the loop cannot end before all three
    // steps have run.
    if (steps.background == 0) second.send();
  };
  EXPECT_TRUE(again.run(second, 1ms));
  auto log = steps.take();
  EXPECT_EQ(std::count(log.begin(), log.end(), "bg"), 3);
  // Only a lower bound, as how many steps fit into a 1 ms gap depends on real time.
  EXPECT_GE(std::count(log.begin(), log.end(), "pending_update"), 1);
  EXPECT_EQ(log.back(), "shutdown");
}

TEST_F(ServiceLoopTest, AFailedShutdownEndsTheRunAsAFailure) {
  ShutdownChannel channel;
  steps.clean_stop = false;
  channel.close_sender();
  // The result of run() is that of shutdown().
  EXPECT_FALSE(loop.run(channel, 1ms));
  EXPECT_EQ(steps.log.back(), "shutdown");
}

TEST(ServiceControl, Answers) {
  ShutdownChannel channel;
  struct Case {
    uint32_t control;
    uint32_t answer;
    bool sends;
  } cases[] = {
      {kControlStop, kNoError, true},
      {kControlShutdown, kNoError, true},
      {kControlInterrogate, kNoError, false},
      {0x2 /* pause */, kErrorCallNotImplemented, false},
      {0xFFFF, kErrorCallNotImplemented, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(service_control_answer(c.control, channel), c.answer) << c.control;
    // The wait also takes the message out; otherwise the one sent for a shutdown would still be
    // there when the interrogate case expects none.
    EXPECT_EQ(channel.wait_for(0ms) == ShutdownChannel::Wait::Message, c.sends) << c.control;
  }
}

// The two prefixes end in an underscore and must stand at the very start: "BroltTurbo_" alone
// matches, "Brolt_Turbo" and "xBrolt_Turbo_" do not.
TEST(LegacyCleanup, PrefixesAreExactAndCaseSensitive) {
  struct Case {
    const char* name;
    bool removed;
  } cases[] = {
      {"Brolt_Turbo_chrome.exe", true},  {"BroltTurbo_", true},   {"BroltTurbo_x\\y", true},
      {"brolt_turbo_chrome.exe", false}, {"BROLTTURBO_x", false}, {"Brolt_Turbo", false},
      {"xBrolt_Turbo_", false},          {"Other", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_turbo_policy_key(c.name), c.removed) << c.name;
}

TEST(LegacyCleanup, RemovesMatchingKeysWithTheirTreesAndTheFile) {
  test::DataDirFixture env;
  MemoryRegistry reg;
  const std::string qos = kQosPoliciesKey;
  // The value sits one level below the matching key, so the removal has to take a key that still
  // has a subkey.
  ASSERT_TRUE(reg.set_value(Hive::LocalMachine, qos + "\\Brolt_Turbo_game\\Sub", "Throttle Rate", std::string("-1")));
  ASSERT_TRUE(reg.create_key(Hive::LocalMachine, qos + "\\brolt_turbo_keep"));
  ASSERT_TRUE(reg.create_key(Hive::LocalMachine, qos + "\\BroltTurbo_x"));
  test::write_text(turbo_apps_path(), "[]");
  remove_turbo_policies(reg);
  EXPECT_EQ(*reg.subkeys(Hive::LocalMachine, qos), std::vector<std::string>{"brolt_turbo_keep"});
  EXPECT_FALSE(fs::exists(turbo_apps_path()));
  remove_turbo_policies(reg);  // nothing left: no error
}

}  // namespace
}  // namespace brolt
