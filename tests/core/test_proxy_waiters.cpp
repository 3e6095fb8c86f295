// The proxy's waiting commands, ids and routing rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/proxy/correlation_id.hpp"
#include "core/proxy/routing.hpp"
#include "core/proxy/waiter_table.hpp"

namespace {

using namespace sensor::core::proxy;
using Table = WaiterTable<int>;
using Clock = Table::Clock;
using std::chrono::seconds;

// The first add for an id keeps its waiter and later adds are refused as Duplicate; take removes
// the entry, so only one caller receives 1.
TEST(ProxyWaiterTable, WhoeverTakesAnEntryFirstDecides) {
  Table table(8);
  const auto deadline = Clock::now() + seconds(10);
  ASSERT_EQ(table.add("a", 1, deadline), Table::Added::Yes);
  EXPECT_EQ(table.add("a", 2, deadline), Table::Added::Duplicate);
  EXPECT_EQ(table.take("a"), 1);
  EXPECT_EQ(table.take("a"), std::nullopt);  // the late taker finds nothing
  EXPECT_EQ(table.size(), 0u);
}

// take and take_overdue race for one entry that is already due; exactly one of them must receive
// it, so the taker's success count plus the overdue count is always 1.
TEST(ProxyWaiterTable, ARaceBetweenResultAndDeadlineHasOneWinner) {
  for (int round = 0; round < 200; ++round) {
    Table table(8);
    table.add("id", round, Clock::now());
    int winners = 0;
    std::thread result([&] { winners += table.take("id").has_value(); });
    const int overdue = static_cast<int>(table.take_overdue(Clock::now()).size());
    result.join();
    EXPECT_EQ(winners + overdue, 1);
  }
}

// A deadline equal to the time given counts as overdue, like one in the past; the overdue list has
// no fixed order, hence the sort.
TEST(ProxyWaiterTable, OverdueEntriesLeaveAndTheOthersStay) {
  Table table(8);
  const auto now = Clock::now();
  table.add("late", 1, now - seconds(1));
  table.add("due", 2, now);
  table.add("waiting", 3, now + seconds(5));
  auto overdue = table.take_overdue(now);
  std::sort(overdue.begin(), overdue.end());
  EXPECT_EQ(overdue, (std::vector<int>{1, 2}));
  EXPECT_EQ(table.take("waiting"), 3);
}

// The constructor argument caps the number of entries; close hands back every waiter, empties the
// table and refuses adds until reopen.
TEST(ProxyWaiterTable, BoundedAndClosedTablesRefuse) {
  Table table(2);
  const auto deadline = Clock::now() + seconds(10);
  table.add("a", 1, deadline);
  table.add("b", 2, deadline);
  EXPECT_EQ(table.add("c", 3, deadline), Table::Added::Full);

  auto all = table.close();
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (std::vector<int>{1, 2}));
  EXPECT_TRUE(table.closed());
  EXPECT_EQ(table.add("d", 4, deadline), Table::Added::Closed);
  EXPECT_EQ(table.size(), 0u);

  table.reopen();
  EXPECT_EQ(table.add("d", 4, deadline), Table::Added::Yes);
}

// To make room, only waiters past the given time are evicted, and they are returned in overdue. On
// a full table Full is reported before a duplicate id is noticed: re-adding "new" answers Full
// until taking "waiting" frees a slot, and then answers Duplicate.
TEST(ProxyWaiterTable, AFullTableMakesRoomFromOverdueWaitersOnly) {
  Table table(2);
  const auto now = Clock::now();
  table.add("overdue", 1, now - seconds(1));
  table.add("waiting", 2, now + seconds(10));
  auto made = table.add_making_room("new", 3, now + seconds(10), now);
  EXPECT_EQ(made.added, Table::Added::Yes);
  EXPECT_EQ(made.overdue, (std::vector<int>{1}));
  made = table.add_making_room("more", 4, now + seconds(10), now);  // nobody is overdue
  EXPECT_EQ(made.added, Table::Added::Full);
  EXPECT_TRUE(made.overdue.empty());
  EXPECT_EQ(table.add_making_room("new", 5, now + seconds(10), now).added, Table::Added::Full);
  table.take("waiting");
  EXPECT_EQ(table.add_making_room("new", 5, now + seconds(10), now).added, Table::Added::Duplicate);
  table.close();
  EXPECT_EQ(table.add_making_room("late", 6, now, now).added, Table::Added::Closed);
}

// Pairs come back in id order, not insertion order: "b" went in first, yet "a" comes out first.
TEST(ProxyWaiterTable, SnapshotDescribesEachWaiter) {
  Table table(4);
  table.add("b", 2, Clock::now() + seconds(1));
  table.add("a", 1, Clock::now() + seconds(1));
  const auto ids = table.snapshot([](const int& waiter) { return waiter * 10; });
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[0], (std::pair<std::string, int>{"a", 10}));
  EXPECT_EQ(ids[1], (std::pair<std::string, int>{"b", 20}));
}

// The third group always starts with version 4, and byte 8 gets binary 10 as its top two bits:
// all-ones gives 0xbf there, and counting bytes 0x06 and 0x08 become 0x46 and 0x88.
TEST(ProxyCorrelationId, Uuid4TextHasItsVersionAndVariant) {
  std::array<std::uint8_t, 16> ones;
  ones.fill(0xFF);
  EXPECT_EQ(uuid4_text(ones), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  std::array<std::uint8_t, 16> counting{};
  for (std::size_t i = 0; i < counting.size(); ++i) counting[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(uuid4_text(counting), "00010203-0405-4607-8809-0a0b0c0d0e0f");
}

TEST(ProxyCorrelationId, EveryIdIsFresh) {
  CorrelationIds ids;
  std::set<std::string> seen;
  for (int i = 0; i < 10000; ++i) {
    const std::string id = ids.next();
    ASSERT_EQ(id.size(), 36u);
    ASSERT_EQ(id[14], '4');
    ASSERT_TRUE(seen.insert(id).second) << id;
  }
  CorrelationIds other;  // another proxy starts from its own seed
  EXPECT_FALSE(seen.count(other.next()));
}

// Matching is exact and case-sensitive, so a capitalised kind or one with a trailing space falls
// to Drop.
TEST(ProxyRouting, EachKindGoesWhereItBelongs) {
  const std::pair<const char*, Route> cases[] = {
      {"scan_once_result", Route::ScanOnce},
      {"devices", Route::Devices},
      {"backend_info", Route::BackendInfo},
      {"command_result", Route::CommandResult},
      {"state_changed", Route::Device},
      {"power_changed", Route::Device},
      {"drovik", Route::Device},
      {"error", Route::Device},
      {"drovik_batch", Route::Records},
      {"chip_type", Route::Drop},
      {"", Route::Drop},
      {"Drovik", Route::Drop},
      {"command_result ", Route::Drop},
  };
  for (const auto& [type, route] : cases) EXPECT_EQ(route_of(type), route) << type;
}

// Only "Disconnected" forgets a sensor, and "Disconnecting" still counts as live; take returns the
// rest sorted and empties the set.
TEST(ProxyLiveLinks, RemembersTheSensorsNotDisconnected) {
  LiveLinks links;
  links.note("B", "Connected");
  links.note("A", "Ready");
  links.note("C", "Connected");
  links.note("C", "Disconnected");
  links.note("D", "Disconnected");
  links.note("A", "Disconnecting");
  EXPECT_EQ(links.take(), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(links.size(), 0u);
}

// Notes beyond kCapacity do not grow the set, and a Disconnected note frees a place for a new
// sensor.
TEST(ProxyLiveLinks, StaysWithinItsBound) {
  LiveLinks links;
  for (std::size_t i = 0; i < LiveLinks::kCapacity + 10; ++i) links.note(std::to_string(i), "Connected");
  EXPECT_EQ(links.size(), LiveLinks::kCapacity);
  links.note("0", "Disconnected");
  links.note("new", "Ready");  // room again
  EXPECT_EQ(links.size(), LiveLinks::kCapacity);
}

// Each held sensor, in the order given, gets a Disconnected state notice and then an error notice
// carrying the same text; the exit code is inserted as written, "None" included.
TEST(ProxyWorkerDeath, EverySensorHeldIsToldOfItInOrder) {
  const WorkerDeath death = worker_death("-9", {"A", "B"});
  EXPECT_EQ(death.text, "BLE worker process ended unexpectedly (exit code -9)");
  ASSERT_EQ(death.notices.size(), 4u);
  const std::vector<std::vector<std::string>> expected = {
      {"state_changed", "A", "state", "Disconnected"},
      {"error", "A", "message", death.text},
      {"state_changed", "B", "state", "Disconnected"},
      {"error", "B", "message", death.text},
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const DeviceNotice& notice = death.notices[i];
    EXPECT_EQ((std::vector<std::string>{notice.type, notice.mac, std::string(notice.field), notice.value}),
              expected[i]);
  }
  EXPECT_EQ(worker_death("None", {}).text, "BLE worker process ended unexpectedly (exit code None)");
  EXPECT_TRUE(worker_death("0", {}).notices.empty());
}

}  // namespace
