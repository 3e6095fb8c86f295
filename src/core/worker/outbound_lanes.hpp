// The worker's outbound messages: two lanes, results and records, each moved
// to its inter-process queue by a thread of its own, so that a stalled record
// consumer never holds back a command's answer and no put ever blocks the
// worker's main loop. This class decides every message's way; a Port (the
// module) carries out the puts.
//
// Publishing never fails and never blocks, except a record published while its
// lane is past the bound: its producer waits for room (or the stop flag, or
// until its publisher gives up, as at the end of the stream it belongs to),
// unless it runs the main loop, which must never wait for the movers it feeds,
// or decodes notifications as they arrive. Once the stop flag is set, a record
// published past the bound is dropped.
//
// Results: a droppable result that finds the result queue full is dropped; an
// important one stays at the head of its lane and is tried again until it is
// sent, however long that takes. Records cross in batches, one frame each of
// the records pipe (record_batch.hpp), which wait for room in the pipe; once
// exit is requested, a batch that finds no room at once is dropped.
//
// Records published on a thread that runs an event loop are queued without
// waking the mover: at the end of the loop's turn that thread sends what waits
// as one batch itself (send_at_turn_end), when that takes no wait, so a burst
// costs no wake of another thread. What it cannot send at once it leaves to the
// mover, which it wakes: a batch with no room in the pipe, or the rest of one
// that the pipe took only in part. Whoever takes records from the lane is their
// one sender until they are written or given back, so batches leave in the
// lane's order.
//
// A Port, with its lock (the module's GIL) held unless said otherwise:
//  - Item, Failure (what a failed put leaves for its line), Batch (records as one message);
//  - Put put_result(Item, bool block, double timeout, Failure&): the timeout only with `block`;
//  - std::optional<Batch> batch_of(std::span<const Message>, Failure&);
//  - Put put_batch(Batch&, bool block, double timeout, std::stop_token, Failure&): may let go of the lock to wait;
//  - AtOnce put_batch_at_once(std::span<const Message>, Failure&): the batch written now, as far as the pipe
//    takes it without a wait; NoRoom takes nothing of it;
//  - bool finish_begun(std::stop_token, Clock::time_point deadline): the rest of a batch that the pipe took in
//    part, written until the stop or the deadline; whether none is left (false on a failure too);
//  - void release(Item); void report(Put, const Failure&): the line of a full queue or a failure;
//  - void warn(const std::string&); double important_put_timeout(); double full_retry_pause();
//  - void pause(double seconds, std::stop_token): without the lock; hold(): the lock, on a mover's thread.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/drop_report.hpp"
#include "core/worker/outbound_lane.hpp"

namespace sensor::core::worker {

// How one put to an inter-process queue went.
enum class Put {
  Sent,
  Full,    // no room in the time given (or at once), or the stop came first
  Failed,  // any other error: the message is given up
};

// How a batch sent at the end of a turn went.
enum class AtOnce {
  Sent,
  Begun,   // the pipe took part of it, or none: the port keeps the rest for the mover
  NoRoom,  // nothing taken: no room in the queue now, or the rest of a begun batch still waits
  Failed,  // the batch is given up
};

// A blocking put waits in slices of this, so that a stop ends it soon.
inline constexpr double kPutSlice = 0.1;
// Results a mover takes out of its lane at a time (one hold of the lock).
inline constexpr std::size_t kResultBatch = 64;
// At most one full-queue or error line per mover in this time.
inline constexpr std::chrono::seconds kReportInterval{2};

// The flush's lines.
std::string flush_out_of_time_text(std::size_t unsent);
inline constexpr const char* kFlushFullText = "Result queue full, trying to drop one old droppable message";

template <typename Item>
class OutboundLanes {
 public:
  using Lane = OutboundLane<Item>;
  using Message = typename Lane::Message;
  using Clock = std::chrono::steady_clock;

  OutboundLanes() = default;
  OutboundLanes(const OutboundLanes&) = delete;
  OutboundLanes& operator=(const OutboundLanes&) = delete;

  // A result, queued by the results lane's rule at `bound`; what the lane gave up (refused or evicted) is the
  // caller's to release. Any thread.
  std::optional<Item> offer_result(Item item, bool droppable, std::size_t bound) {
    auto outcome = results_.offer(std::move(item), droppable, bound);
    if (outcome.out) lost_.fetch_add(1, std::memory_order_relaxed);
    return std::move(outcome.out);
  }

  // A record, queued after a wait for room where this thread may wait; a thread that decodes notifications as they
  // arrive never waits. `unlocked` runs the wait, letting go of the caller's lock: it is given a wait of one slice,
  // wait(slice), true once no more wait is needed, and may stop waiting before that. `at_turn_end`: its thread
  // calls send_at_turn_end once its turn is over, and the mover is not woken for it. Past the bound after the stop
  // flag, it would never be sent: it is given back, dropped, for the caller to release. Any thread.
  template <typename Unlocked>
  std::optional<Item> admit_record(Item item, std::size_t bound, bool decodes_on_arrival, bool at_turn_end,
                                   Unlocked&& unlocked) {
    if (records_.size() > bound) {
      if (exit_requested()) {
        lost_.fetch_add(1, std::memory_order_relaxed);
        return item;
      }
      // The lock is given up only to wait: a record that fits keeps its thread's turn.
      if (std::this_thread::get_id() != waitless_.load() && !decodes_on_arrival) {
        records_.nudge();  // what waits for a turn's end is sent by the mover meanwhile
        unlocked([&](std::chrono::steady_clock::duration slice) { return records_.wait_for_room(bound, slice); });
      }
    }
    records_.append(std::move(item), true, !at_turn_end);
    return std::nullopt;
  }

  // The end of a turn of a thread that queued records for it: what waits in the lane goes now from this thread, a
  // batch of up to `most` at a time, while the port writes each at once. What is left (no room now, a batch the
  // pipe took only in part, or records the mover is sending meanwhile) goes to the mover, which is woken for it.
  // Never waits.
  template <typename Port>
  void send_at_turn_end(std::size_t most, Port& port) {
    std::unique_lock sending(sending_, std::try_to_lock);
    if (!sending.owns_lock()) return records_.nudge();
    std::vector<Message> batch;
    while (records_.take_queued(batch, most) > 0) {
      typename Port::Failure failure{};
      const AtOnce put = port.put_batch_at_once(std::span<const Message>(batch), failure);
      if (put == AtOnce::NoRoom) {
        records_.give_back(batch, 0);
        return records_.nudge();
      }
      if (put == AtOnce::Failed) report(Put::Failed, failure, port, turn_end_limit_);
      for (Message& message : batch) {
        if (put == AtOnce::Failed) lost_.fetch_add(1, std::memory_order_relaxed);
        port.release(message.item);
      }
      batch.clear();
      if (put == AtOnce::Begun) return records_.nudge();
    }
  }

  // Whether records published now by a thread that decodes notifications as they arrive need no wait: the records
  // lane is within `bound`. That thread asks before each burst and decodes none while the lane is past its bound.
  bool room_on_arrival(std::size_t bound) const { return !exit_requested() && records_.size() <= bound; }

  // A producer on this thread (the main loop's) never waits for room.
  void set_waitless_thread(std::thread::id thread) { waitless_.store(thread); }

  // The stop flag: waiting record producers go on, and each mover ends once its lane is empty.
  void request_exit() {
    exit_.store(true);
    results_.request_exit();
    records_.request_exit();
  }
  bool exit_requested() const { return exit_.load(); }

  // A mover counts as running from before its thread starts until its move_* returns.
  void mover_starting() {
    std::lock_guard lock(movers_mutex_);
    ++movers_running_;
  }
  void mover_ended() {
    {
      std::lock_guard lock(movers_mutex_);
      --movers_running_;
    }
    movers_ended_.notify_all();
  }
  // Waits up to `seconds` for every mover to end; whether they did.
  bool wait_movers_ended(double seconds) {
    std::unique_lock lock(movers_mutex_);
    return movers_ended_.wait_for(lock, std::chrono::duration<double>(std::max(seconds, 0.0)),
                                  [&] { return movers_running_ == 0; });
  }

  // The movers, each on its own thread without the lock until it holds messages.
  template <typename Port>
  void move_results(std::stop_token stop, Port& port) {
    move(results_, kResultBatch, stop, port, [&](std::vector<Message>& batch, DropReport& limit) {
      std::size_t done = 0;
      while (done < batch.size() && send_result(batch[done], stop, port, limit)) ++done;
      return done;
    });
  }
  // The records mover: woken for records or a nudge, it becomes the records' one sender (waiting for a turn's
  // end that sends meanwhile), finishes a batch that a turn's end began, and sends what waits in batches.
  template <typename Port>
  void move_records(std::size_t most, std::stop_token stop, Port& port) {
    const MoverEnds ends{*this};
    DropReport limit(kReportInterval);
    std::vector<Message> batch;
    while (records_.wait_for_work(stop)) {
      // Taken before the port's lock: a turn's end, which holds that lock, only ever tries this one.
      const std::lock_guard sending(sending_);
      [[maybe_unused]] const auto held = port.hold();
      port.finish_begun(stop, Clock::time_point::max());
      while (!stop.stop_requested() && records_.take_queued(batch, most) > 0) {
        const std::size_t done = send_records(batch, stop, port, limit);
        records_.give_back(batch, done);
        batch.clear();
      }
    }
  }

  // One result: a droppable one is tried once and given up if it does not go; an important one stays until it is
  // sent, with a line and a pause each time the queue stayed full for the port's patience, and is given up only on
  // an error. False when the stop came first: the message is still the caller's.
  template <typename Port>
  bool send_result(Message& message, std::stop_token stop, Port& port, DropReport& limit) {
    typename Port::Failure failure{};
    if (message.droppable) {
      const Put put = port.put_result(message.item, false, 0, failure);
      if (put != Put::Sent) {
        report(put, failure, port, limit);
        lose(message.item, port);
      } else {
        port.release(message.item);
      }
      return true;
    }
    Clock::time_point since = Clock::now();
    for (;;) {
      if (stop.stop_requested()) return false;
      const Put put = port.put_result(message.item, true, kPutSlice, failure);
      if (put == Put::Sent) {
        port.release(message.item);
        return true;
      }
      if (put == Put::Failed) {
        report(put, failure, port, limit);
        lose(message.item, port);
        return true;
      }
      if (std::chrono::duration<double>(Clock::now() - since).count() < port.important_put_timeout()) continue;
      report(put, failure, port, limit);
      port.pause(port.full_retry_pause(), stop);
      since = Clock::now();
    }
  }

  // All of `messages` as one batch: how many were sent or given up, all or none (the stop came first). Once the
  // stop flag is set, a batch that does not fit at once is given up.
  template <typename Port>
  std::size_t send_records(std::vector<Message>& messages, std::stop_token stop, Port& port, DropReport& limit) {
    typename Port::Failure failure{};
    const auto give_up = [&](Put put) {
      if (put == Put::Failed) report(put, failure, port, limit);
      for (Message& message : messages) lose(message.item, port);
      return messages.size();
    };
    auto batch = port.batch_of(std::span<const Message>(messages), failure);
    if (!batch) return give_up(Put::Failed);
    for (;;) {
      if (stop.stop_requested()) return 0;
      const bool exiting = exit_requested();
      const Put put = port.put_batch(*batch, !exiting, kPutSlice, stop, failure);
      if (put == Put::Full && (!exiting || stop.stop_requested())) continue;
      if (put != Put::Sent) return give_up(put);
      for (Message& message : messages) port.release(message.item);
      return messages.size();
    }
  }

  // Sends what is left in the lanes on the calling thread by `deadline`: results first, as within the time allowed
  // they matter more, important ones each waiting a bounded time; then records in batches of up to `most`, only
  // while they fit at once. What is not sent is given up.
  template <typename Port>
  void flush(Clock::time_point deadline, std::size_t most, Port& port) {
    typename Port::Failure failure{};
    while (std::optional<Message> message = results_.try_take()) {
      const Released<Port> held{port, message->item};
      const double left = std::chrono::duration<double>(deadline - Clock::now()).count();
      if (left <= 0) {
        lost_.fetch_add(1);
        port.warn(flush_out_of_time_text(1 + give_up(results_, port)));
        break;
      }
      const Put put = message->droppable
                          ? port.put_result(message->item, false, 0, failure)
                          : port.put_result(message->item, true, std::min(port.important_put_timeout(), left), failure);
      if (put == Put::Sent) continue;
      lost_.fetch_add(1);
      if (put == Put::Failed) {
        give_up(results_, port);  // any other failure ends the flush
        break;
      }
      port.warn(kFlushFullText);
      if (const auto old = results_.take_oldest_droppable()) lose(*old, port);
    }
    // Records, in batches: after the first that finds no room at once, none is tried. A batch that the pipe took
    // in part, the flush's or one begun before, is finished by the deadline.
    std::vector<Message> left = records_.take_all();
    const struct ReleasedAll {
      Port& port;
      std::vector<Message>& messages;
      ~ReleasedAll() {
        for (Message& message : messages) port.release(message.item);
      }
    } held{port, left};
    std::size_t sent = 0;
    // A mover that outlived its stop is still the records' sender: what is left is given up.
    const std::unique_lock sending(sending_, std::try_to_lock);
    bool clear = sending.owns_lock() && port.finish_begun({}, deadline);
    while (clear && sent < left.size() && Clock::now() < deadline) {
      const std::size_t count = std::min(most, left.size() - sent);
      const AtOnce put = port.put_batch_at_once(std::span<const Message>(left).subspan(sent, count), failure);
      if (put == AtOnce::NoRoom || put == AtOnce::Failed) break;
      clear = put == AtOnce::Sent || port.finish_begun({}, deadline);
      if (clear) sent += count;
    }
    lost_.fetch_add(left.size() - sent);
  }

  // Everything still queued, results first, for an owner that ends.
  std::vector<Message> take_all() {
    std::vector<Message> all = results_.take_all();
    for (Message& message : records_.take_all()) all.push_back(std::move(message));
    return all;
  }

  std::size_t queued_results() const { return results_.size(); }
  std::size_t queued_records() const { return records_.size(); }
  std::size_t waiting_producers() const { return records_.waiting_producers(); }
  // Messages that never reached their queue: dropped past a bound, by a full queue or at the end, or lost to an error.
  std::uint64_t lost() const { return lost_.load(); }

 private:
  // A mover counts as ended however its loop ends.
  struct MoverEnds {
    OutboundLanes& lanes;
    ~MoverEnds() { lanes.mover_ended(); }
  };

  // An item released however the scope ends.
  template <typename Port>
  struct Released {
    Port& port;
    Item item;
    ~Released() { port.release(item); }
  };

  // A mover's loop: takes up to `most` of the lane's messages at a time and sends them in order, giving back what
  // a stop leaves unsent. Lines of full queues and failures are rate-limited per mover.
  template <typename Port, typename Send>
  void move(Lane& lane, std::size_t most, std::stop_token stop, Port& port, Send send) {
    const MoverEnds ends{*this};
    DropReport limit(kReportInterval);
    std::vector<Message> batch;
    while (lane.take(batch, most, stop)) {
      [[maybe_unused]] const auto held = port.hold();
      // What its publisher added while the lock was awaited belongs to the same burst.
      lane.take_queued(batch, most - batch.size());
      // While messages keep coming the lock is kept: the puts themselves let other threads take their turns.
      bool sent_all = true;
      do {
        const std::size_t done = send(batch, limit);
        sent_all = done == batch.size();
        lane.give_back(batch, done);
        batch.clear();
      } while (sent_all && lane.take_queued(batch, most) > 0);
    }
  }

  // A message given up: counted, and released.
  template <typename Port>
  void lose(Item item, Port& port) {
    lost_.fetch_add(1, std::memory_order_relaxed);
    port.release(item);
  }

  // The line of a full queue or a failure, where `limit` allows one now.
  template <typename Port>
  void report(Put put, const typename Port::Failure& failure, Port& port, DropReport& limit) {
    if (limit.note_drop(Clock::now()) != 0) port.report(put, failure);
  }

  // Everything still in `lane`, given up; how many.
  template <typename Port>
  std::size_t give_up(Lane& lane, Port& port) {
    std::vector<Message> all = lane.take_all();
    for (Message& message : all) port.release(message.item);
    lost_.fetch_add(all.size());
    return all.size();
  }

  Lane results_, records_;
  // Held by whoever takes records from the lane, until they are sent or given back.
  std::mutex sending_;
  DropReport turn_end_limit_{kReportInterval};  // guarded by sending_
  std::atomic<bool> exit_{false};
  std::atomic<std::uint64_t> lost_{0};
  std::atomic<std::thread::id> waitless_{};
  std::mutex movers_mutex_;
  std::condition_variable movers_ended_;
  int movers_running_ = 0;  // guarded by movers_mutex_
};

}  // namespace sensor::core::worker
