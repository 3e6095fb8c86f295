// The worker's reading of what the application's process sends, and its
// outbound lanes under any interleaving of publishes and moves: a command's
// "type" and a scan period from outside bytes, and the typed command they make; then a script of offers,
// records, takes, give-backs, evictions, exits and cleanup-lock turns, checked
// against a model. Important messages must leave once each and in their order;
// a lane never holds a message it refused; the lock never has two holders.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <optional>
#include <set>
#include <stop_token>
#include <string_view>
#include <variant>
#include <vector>

#include "core/worker/command.hpp"
#include "core/worker/handover_lock.hpp"
#include "core/worker/outbound_lane.hpp"
#include "core/worker/protocol.hpp"
#include "fuzz_input.hpp"

using namespace sensor::core::worker;

namespace {

// Traps instead of returning, so a broken property shows as a crash to the fuzzer.
void check(bool holds) {
  if (!holds) __builtin_trap();
}

// The first chunk is the command type; only "drovik" may route to the Records lane, and anything
// not routed to Results must be droppable.
void read_command(sensor::fuzzing::FuzzInput& in) {
  const auto chunk = in.chunk();
  const std::string_view type(reinterpret_cast<const char*>(chunk.data()), chunk.size());
  const CommandKind kind = command_kind(type);
  const Route route = message_route(type);
  check((route.lane == Lane::Records) == (type == "drovik"));
  check(route.lane == Lane::Results || route.droppable);

  PeriodField field;
  field.form = static_cast<PeriodField::Form>(in.byte() % 4);
  // One u64 feeds both the integer and the real form through the same bits, so the byte mod 4
  // alone decides which one is read.
  const std::uint64_t bits = in.u64();
  field.integer = static_cast<std::int64_t>(bits);
  std::memcpy(&field.real, &bits, sizeof bits);
  const std::optional<std::int64_t> period = scan_period_ms(field);
  // A period must exist exactly when the form is neither Other nor a non-finite real, and then lie
  // in 0 to kLongestScanPeriodMs.
  check(!period || (*period >= 0 && *period <= kLongestScanPeriodMs));
  check(period.has_value() != (field.form == PeriodField::Form::Other ||
                               (field.form == PeriodField::Form::Real && !std::isfinite(field.real))));

  // The typed command must agree with the kind: a DeviceCommand for device kinds, Ignored for
  // Unknown and StopScan, and a Scan carrying the period above.
  const Command typed = parse_command({type, field});
  check(std::holds_alternative<DeviceCommand>(typed) == is_device_command(kind));
  check(std::holds_alternative<Ignored>(typed) == (kind == CommandKind::Unknown || kind == CommandKind::StopScan));
  if (const auto* scan = std::get_if<Scan>(&typed)) check(scan->period_ms == period);
  if (const auto* device = std::get_if<DeviceCommand>(&typed)) check(device->type == type && device->kind == kind);
}

// Items: importants count up from 1; droppables count down from -1.
struct LaneModel {
  OutboundLane<std::int64_t> lane;
  // The sign tells the class: importants are 1, 2, 3 and droppables -1, -2, -3, so order can be
  // checked by consecutive numbers.
  std::int64_t next_important = 1, next_droppable = -1;
  // The last important item that left; 0 before any has.
  std::int64_t last_important_out = 0;
  std::set<std::int64_t> inside;  // what the lane holds

  // Each item leaving must be held exactly once, and an important one must follow the last: after
  // 3 only 4 may leave.
  void out(std::int64_t item) {
    check(inside.erase(item) == 1);
    if (item > 0) {
      check(item == last_important_out + 1);  // none lost, none moved
      last_important_out = item;
    }
  }
};

void run_lane(LaneModel& model, std::uint8_t op, sensor::fuzzing::FuzzInput& in) {
  auto& lane = model.lane;
  // The bound is read before every operation, even those that don't use it.
  const std::size_t bound = in.byte() % 8;
  switch (op % 7) {
    case 0:
    case 1: {
      const bool droppable = op & 0x10;
      const std::int64_t item = droppable ? model.next_droppable-- : model.next_important++;
      const std::size_t before = lane.size();
      // Only a droppable offer may be refused, only when the lane already held more than the
      // bound, and the refused item comes back in out.
      auto outcome = lane.offer(item, droppable, bound);
      if (outcome.offer == OutboundLane<std::int64_t>::Offer::Refused) {
        check(droppable && before > bound && outcome.out == item);
        break;
      }
      model.inside.insert(item);
      // An accepted offer may push one item out, which must be droppable.
      if (outcome.out) {
        check(*outcome.out < 0);
        model.inside.erase(*outcome.out);
      }
      break;
    }
    case 2: {
      const std::int64_t item = model.next_droppable--;
      // Appending adds a droppable without any bound.
      lane.append(item, true);
      model.inside.insert(item);
      break;
    }
    case 3: {
      std::vector<OutboundLane<std::int64_t>::Message> taken;
      // Bit 0x20 chooses take_queued over the stop-token take.
      if (op & 0x20) {
        if (lane.take_queued(taken, 1 + bound) == 0) break;
      } else {
        std::stop_source stop;
        if (lane.size() == 0) stop.request_stop();  // never wait for a message that cannot come
        if (!lane.take(taken, 1 + bound, stop.get_token())) break;
      }
      // The first sent items count as delivered; the rest go back through give_back, so importants
      // must still leave in order later.
      const std::size_t sent = in.byte() % (taken.size() + 1);
      for (std::size_t i = 0; i < sent; ++i) model.out(taken[i].item);
      lane.give_back(taken, sent);
      break;
    }
    case 4:
      // Evicting may only ever yield a droppable item.
      if (auto item = lane.take_oldest_droppable()) {
        check(*item < 0);
        model.inside.erase(*item);
      }
      break;
    case 5:
      if (auto message = lane.try_take()) model.out(message->item);
      break;
    case 6: lane.request_exit(); break;
  }
  // After every operation the lane holds exactly what the model says.
  check(lane.size() == model.inside.size());
}

// The model keeps the holder and a FIFO line of waiters, with ids counting up from next.
void run_lock(HandoverLock<int>& lock, std::optional<int>& holder, std::deque<int>& line, int& next, std::uint8_t op) {
  switch (op % 3) {
    case 0:
      // Acquiring succeeds only with no holder; otherwise the id joins the back of the line.
      if (lock.acquire_or_queue(next)) {
        check(!holder);
        holder = next;
      } else {
        check(holder.has_value());
        line.push_back(next);
      }
      ++next;
      break;
    case 1: {
      // Release must report whether it was held and hand the lock to the front of the line, if
      // any.
      const auto released = lock.release();
      check(released.was_held == holder.has_value());
      check(released.next.has_value() == !line.empty());
      holder.reset();
      if (released.next) {
        check(*released.next == line.front());
        holder = line.front();
        line.pop_front();
      }
      break;
    }
    case 2:
      if (!line.empty()) {
        // Any queued id picked by op must be withdrawable, and it leaves the model's line as well.
        const int leaving = line[op % line.size()];
        check(lock.withdraw(leaving));
        std::erase(line, leaving);
      }
      break;
  }
  // After every lock operation, held and waiting match the model.
  check(lock.held() == holder.has_value() && lock.waiting() == line.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  sensor::fuzzing::FuzzInput in(data, size);
  read_command(in);
  LaneModel model;
  HandoverLock<int> lock;
  std::optional<int> holder;
  std::deque<int> line;
  int next = 0;
  while (!in.empty()) {
    const std::uint8_t op = in.byte();
    // Bit 0x80 of each byte picks the lock script; otherwise the byte drives the lane.
    if (op & 0x80) {
      run_lock(lock, holder, line, next, op);
    } else {
      run_lane(model, op, in);
    }
  }
  while (auto message = model.lane.try_take()) model.out(message->item);
  // After draining the lane, every important offered must have left; with next_important at 6, the
  // last one out must be 5.
  check(model.last_important_out == model.next_important - 1);  // every important one left
  return 0;
}
