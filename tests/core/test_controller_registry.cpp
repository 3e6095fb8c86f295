/*
 * Checks the controller's profile registry, its shutdown helpers and the merge of a scan answer
 * into the registry, with int as the profile type so each profile is a plain number. The registry
 * keeps the first profile under each key in the order keys were registered. It folds a MAC with
 * lower-case hex digits into one upper-case key, hands out snapshots that later adds leave alone,
 * and refuses new keys once kCapacity are held. AnswerMerge reads the registry's snapshot,
 * collects the profiles made for new MACs and the MACs listed, and finish resolves them against
 * the live registry. The shutdown tests cover where shutdown runs, reporting of failed steps,
 * one-time claiming and the release time budget.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "core/controller/answer_merge.hpp"
#include "core/controller/profile_registry.hpp"
#include "core/controller/shutdown.hpp"

namespace sensor::core::controller {
namespace {

using Registry = ProfileRegistry<int>;

// Returns the keys in the order the snapshot holds them, which the tests compare with the order of
// registration. Each call takes a fresh snapshot, so it shows the registry as of that call.
std::vector<std::string> macs_of(const Registry& registry) {
  std::vector<std::string> macs;
  for (const auto& [mac, profile] : registry.snapshot()->ordered) macs.push_back(mac);
  return macs;
}

// add_missing returns one profile per input record. A is new and gets 2. B is already held, so it
// gives 1. The second A gives the first A's 2, not 4. The empty key is registered like any other
// and gets 5. The key order is B, A, "", and find matches the exact spelling only.
TEST(ProfileRegistry, KeepsTheFirstProfileUnderEachMacInOrderOfRegistration) {
  Registry registry;
  EXPECT_EQ(registry.add_if_missing("B", 1), 1);
  const auto registered = registry.add_missing({{"A", 2}, {"B", 3}, {"A", 4}, {"", 5}});
  ASSERT_EQ(registered.size(), 4u);
  EXPECT_EQ(registered[0], 2);
  EXPECT_EQ(registered[1], 1);
  EXPECT_EQ(registered[2], 2);
  EXPECT_EQ(registered[3], 5);
  EXPECT_EQ(macs_of(registry), (std::vector<std::string>{"B", "A", ""}));
  EXPECT_EQ(registry.find("A"), 2);
  EXPECT_FALSE(registry.find("a").has_value()) << "exact match";
}

// All three spellings of the MAC resolve to the profile 1 registered first, so the 2 and 3 offered
// later are dropped, and the key is stored upper-case. "name" is not a MAC, so it keeps its exact
// spelling and "NAME" finds nothing.
TEST(ProfileRegistry, AMacInEitherCaseIsOneKeyInUpperCaseAndOtherTextsStayExact) {
  Registry registry;
  EXPECT_EQ(registry.add_if_missing("0a:1b:2c:3d:4e:5f", 1), 1);
  EXPECT_EQ(registry.add_if_missing("0A:1B:2C:3D:4E:5F", 2), 1);
  EXPECT_EQ(registry.add_missing({{"0A:1b:2C:3d:4E:5f", 3}}).front(), 1);
  for (const char* mac : {"0A:1B:2C:3D:4E:5F", "0a:1b:2c:3d:4e:5f", "0a:1B:2c:3D:4e:5F"}) {
    EXPECT_EQ(registry.find(mac), 1) << mac;
  }
  registry.add_if_missing("name", 4);
  EXPECT_EQ(registry.find("NAME"), std::nullopt);
  EXPECT_EQ(macs_of(registry), (std::vector<std::string>{"0A:1B:2C:3D:4E:5F", "name"}));
}

// A snapshot taken before the second add still holds one entry, while a new snapshot holds two, so
// a reader keeps a fixed view while entries are added.
TEST(ProfileRegistry, ASnapshotNeverChangesUnderItsReader) {
  Registry registry;
  registry.add_if_missing("A", 1);
  const auto before = registry.snapshot();
  registry.add_if_missing("B", 2);
  EXPECT_EQ(before->ordered.size(), 1u);
  EXPECT_EQ(registry.snapshot()->ordered.size(), 2u);
}

// Fills every slot with the keys "0" up to kCapacity-1. The next new key gets nullopt and nothing
// is evicted, while a key already held still returns its first profile 1 and ignores the 2
// offered.
TEST(ProfileRegistry, RefusesNewMacsPastItsCapacity) {
  Registry registry;
  for (std::size_t i = 0; i < Registry::kCapacity; ++i) registry.add_if_missing(std::to_string(i), 1);
  EXPECT_FALSE(registry.add_if_missing("one more", 2).has_value());
  EXPECT_EQ(registry.add_if_missing("0", 2), 1) << "known ones still found";
}

// The application and an adopted loop thread shut down in place. A proxy thread or the private
// loop thread hands shutdown to a helper, because, as the test's name says, its own steps would
// join the calling thread.
TEST(Shutdown, RunsOnAHelperOnlyWhereItsOwnStepsWouldJoinTheCaller) {
  EXPECT_EQ(where_to_shut_down(Caller::Application), Where::Here);
  EXPECT_EQ(where_to_shut_down(Caller::AdoptedLoopThread), Where::Here);
  EXPECT_EQ(where_to_shut_down(Caller::ProxyThread), Where::OnHelper);
  EXPECT_EQ(where_to_shut_down(Caller::PrivateLoopThread), Where::OnHelper);
}

// run_steps goes on after a step throws. The exception from b is caught and b's name goes to the
// failure callback, and c still runs, so one failing step does not skip the steps after it.
TEST(Shutdown, EveryStepRunsAndEachFailureIsReported) {
  std::vector<std::string> ran, failed;
  run_steps({{"a", [&] { ran.push_back("a"); }},
             {"b",
              [&]() {
                ran.push_back("b");
                throw std::runtime_error("b failed");
              }},
             {"c", [&] { ran.push_back("c"); }}},
            [&](const std::string& name) { failed.push_back(name); });
  EXPECT_EQ(ran, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(failed, (std::vector<std::string>{"b"}));
}

// Before anyone finishes, a 1 ms wait returns false. Only the first claim succeeds, later claims
// return false, and claimed() stays true. A finish from another thread wakes the waiter, and the
// 20 s only bounds the wait.
TEST(Shutdown, ClaimedOnceAndWaitedForUntilItFinishes) {
  ShutdownOnce shutdown;
  EXPECT_FALSE(shutdown.wait_finished_for(std::chrono::milliseconds(1)));
  EXPECT_TRUE(shutdown.claim());
  EXPECT_FALSE(shutdown.claim());
  EXPECT_TRUE(shutdown.claimed());
  std::thread finishing([&] { shutdown.finish(); });
  EXPECT_TRUE(shutdown.wait_finished_for(std::chrono::seconds(20)));
  finishing.join();
}

// The result is the budget minus the time elapsed since start, clamped at zero. A 2 s budget
// checked 1 s in leaves 1 s. Checked 3 s in it would be -1 s and comes back as 0.
TEST(Shutdown, RemainingTimeIsNeverNegative) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(remaining(start, std::chrono::seconds(2), start + std::chrono::seconds(1)), std::chrono::seconds(1));
  EXPECT_EQ(remaining(start, std::chrono::seconds(2), start + std::chrono::seconds(3)), std::chrono::nanoseconds(0));
}

// A streaming sensor gets stop_notification before disconnect, and an idle one gets only
// disconnect. The lambda copies the returned span into a vector so EXPECT_EQ can compare it.
TEST(Shutdown, AStreamingSensorIsStoppedBeforeItsLinkCloses) {
  const auto commands = [](bool streaming) {
    const auto span = release_commands(streaming);
    return std::vector<std::string_view>(span.begin(), span.end());
  };
  EXPECT_EQ(commands(true), (std::vector<std::string_view>{"stop_notification", "disconnect"}));
  EXPECT_EQ(commands(false), (std::vector<std::string_view>{"disconnect"}));
}

// The budget here is 25 s. At the start a command gets its own bound kCommandSeconds, and at 20 s
// in only the 5 s left of the whole. At 25 s nothing is left, so the call returns nullopt and
// counts that sensor. not_released counts a second one. left_seconds clamps at 0 past the end, and
// the report names the 2 sensors and the budget. A budget that counted none reports nothing.
TEST(Shutdown, TheReleaseBudgetBoundsEachSensorAndCountsThoseLeft) {
  using std::chrono::seconds;
  const auto start = ReleaseBudget::Clock::now();
  ReleaseBudget budget(seconds(25), start);
  EXPECT_EQ(budget.command_seconds(start), ReleaseBudget::kCommandSeconds);  // a command's own bound
  EXPECT_EQ(budget.command_seconds(start + seconds(20)), 5.0);               // what is left of the whole
  EXPECT_EQ(budget.report(), std::nullopt);
  EXPECT_EQ(budget.command_seconds(start + seconds(25)), std::nullopt);  // spent: counted
  budget.not_released();                                                 // still linked after its release
  EXPECT_EQ(budget.left_seconds(start + seconds(30)), 0.0);
  EXPECT_EQ(budget.left_seconds(start + seconds(24)), 1.0);
  EXPECT_EQ(budget.report(), "2 sensor(s) not released within 25 s");
  EXPECT_EQ(ReleaseBudget(std::chrono::milliseconds(4500), start).report(), std::nullopt);
}

// An answer's records as the module reads them: a MAC with a profile to make for it when it is new.
std::vector<int> merge(Registry& registry, const std::vector<std::pair<std::string, int>>& records,
                       std::optional<std::string>* report = nullptr) {
  // One AnswerMerge per answer, built over the registry so that known() can consult it. The
  // records are fed in order, and finish applies them.
  AnswerMerge<int> merge(registry);
  for (const auto& [mac, profile] : records) {
    if (profile < 0) {  // a profile that could not be made
      // A refused record only goes to the report and is never listed, so it adds nothing to the
      // result.
      merge.bad(mac + ": refused");
      continue;
    }
    // A profile is made only for a MAC that is neither known nor already made in this answer. So a
    // repeated new MAC reuses its first profile: N gets 2, not 3.
    if (!merge.known(mac) && !merge.made(mac)) merge.add_made(mac, profile);
    // Every accepted record is listed, repeats included, so the result has one entry per good
    // record, in record order.
    merge.list(mac);
  }
  // bad_report is read only after finish, since finish can add bad records of its own, as the
  // full-registry test shows.
  std::vector<int> listed = merge.finish(registry);
  if (report != nullptr) *report = merge.bad_report();
  return listed;
}

// K is known, so its 9 is ignored and 1 is listed. N is new and gets 2, and its repeat gives 2
// too. X is only reported. In the second merge N is already known, so its 7 is dropped, and that
// fresh merge has no bad records, which gives a report of nullopt.
TEST(AnswerMerge, EachRecordResolvesToTheProfileRegisteredUnderItsMac) {
  Registry registry;
  registry.add_if_missing("K", 1);
  std::optional<std::string> report;
  // Known, new, a repeat of the new one (the first made serves it), and one whose profile failed.
  EXPECT_EQ(merge(registry, {{"K", 9}, {"N", 2}, {"N", 3}, {"X", -1}}, &report), (std::vector<int>{1, 2, 2}));
  EXPECT_EQ(report, "Skipped 1 bad scan record(s); the first: X: refused");
  EXPECT_EQ(macs_of(registry), (std::vector<std::string>{"K", "N"}));
  EXPECT_EQ(merge(registry, {{"N", 7}}, &report), (std::vector<int>{2}));
  EXPECT_EQ(report, std::nullopt);
}

// The upper-case spelling in the answer matches the profile registered from the lower-case one,
// since both fold to the same key, and no second entry is added.
TEST(AnswerMerge, AMacKnownInTheOtherCaseIsTheKnownProfile) {
  Registry registry;
  registry.add_if_missing("0a:1b:2c:3d:4e:5f", 1);
  EXPECT_EQ(merge(registry, {{"0A:1B:2C:3D:4E:5F", 9}}), (std::vector<int>{1}));
  EXPECT_EQ(macs_of(registry), (std::vector<std::string>{"0A:1B:2C:3D:4E:5F"}));
}

// A was made with 5, but the registry gains A before finish. finish keeps the entry already
// registered, so A lists as 1.
TEST(AnswerMerge, AnEntryRegisteredMeanwhileWinsOverTheOneMade) {
  Registry registry;
  AnswerMerge<int> answer(registry);
  answer.add_made("A", 5);
  answer.list("A");
  registry.add_if_missing("A", 1);  // another thread's registration, after the answer's snapshot
  EXPECT_EQ(answer.finish(registry), (std::vector<int>{1}));
}

// With every slot taken, M0 resolves to its 0, while new and other both become bad records because
// the registry is full. The report gives the count 2 and the text of the first one only.
TEST(AnswerMerge, AFullRegistryLeavesNewMacsOutAsBadRecords) {
  Registry registry;
  for (std::size_t i = 0; i < Registry::kCapacity; ++i) registry.add_if_missing("M" + std::to_string(i), 0);
  std::optional<std::string> report;
  EXPECT_EQ(merge(registry, {{"M0", 9}, {"new", 1}, {"other", 2}}, &report), (std::vector<int>{0}));
  EXPECT_EQ(report, "Skipped 2 bad scan record(s); the first: new: the registry is full");
}

}  // namespace
}  // namespace sensor::core::controller
