// The records of a burst queued into a BytesQueue while the burst decodes,
// without the GIL, for as long as each finds room. From the first record that
// does not, records go to the burst's output instead and keep their order:
// the hand-off after the burst offers them with the GIL and drains the queue
// to make room.
#pragma once

#include <atomic>

#include "bytes_queue.hpp"
#include "core/data_context/burst_output.hpp"

namespace sensor::velmora {

class EarlyQueueing final : public core::decoding::WireRecordSink {
 public:
  explicit EarlyQueueing(core::data_context::BurstOutput& rest) : rest_(rest) {}

  // With the GIL, before each stretch of decoding: `queue` null (a queue of
  // another kind, a data-log row due for each record, a terminated SDK) queues
  // nothing early. The flags are the context's.
  void arm(BytesQueue* queue, const std::atomic<bool>& running, const std::atomic<bool>& transferring) {
    queue_ = queue;
    running_ = &running;
    transferring_ = &transferring;
  }

  void record(core::decoding::LumetType slot, std::span<const std::uint8_t> wire,
              const core::records::LumetRecord& decoded) override {
    if (may_queue()) {
      BytesQueue::Bytes item(wire.begin(), wire.end());
      if (queue_->try_put(item)) return;
      queue_ = nullptr;
    }
    rest_.record(slot, wire, decoded);
  }
  void narrowed_record(core::decoding::LumetType slot, core::records::LumetRecord&& narrowed,
                       const core::records::LumetRecord* decoded) override {
    if (may_queue()) {
      if (queue_->try_put(narrowed)) return;  // a failed put leaves the record as it was
      queue_ = nullptr;
    }
    rest_.narrowed_record(slot, std::move(narrowed), decoded);
  }
  void error_text(std::string_view text) override { rest_.error_text(text); }

 private:
  bool may_queue() const { return queue_ != nullptr && running_->load() && transferring_->load(); }

  core::data_context::BurstOutput& rest_;
  BytesQueue* queue_ = nullptr;
  const std::atomic<bool>* running_ = nullptr;
  const std::atomic<bool>* transferring_ = nullptr;
};

}  // namespace sensor::velmora
