// A profile's callback lanes: the power and error callbacks on four threads,
// the data callback on one thread of its own in arrival order, each behind a
// bounded queue (callback_queue.hpp) and named after the sensor; and the
// controller's lane of the device-found callback, on two threads. What a job
// knows besides its callback and arguments is its ticket: the stream it was
// queued for, whose stop or restart drops it when its turn comes, and the
// stream's count that hears of it once it is over, delivered or dropped.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/delivery_count.hpp"
#include "core/profile/switches.hpp"

namespace sensor::core::profile {

// The application's callbacks: the property that sets each, the attribute of
// the profile that holds it, and the line logged when one is set.
enum class Callback : std::size_t { State, Error, Data, Power };
struct CallbackSlot {
  const char* property;
  const char* field;
  const char* registered_line;
};
inline constexpr std::array<CallbackSlot, 4> kCallbackSlots{{
    {"onStateChanged", "_on_state_changed", "onStateChanged registered"},
    {"onErrorCallback", "_on_error_callback", "onErrorCallback registered"},
    {"onDataCallback", "_on_data_callback", "onDataCallback registered"},
    {"onPowerChanged", "_on_power_changed", "onPowerChanged registered"},
}};
constexpr const CallbackSlot& slot_of(Callback callback) { return kCallbackSlots[static_cast<std::size_t>(callback)]; }

struct LaneOptions {
  std::string thread_name;  // the threads are thread_name, or thread_name + "-" + n when several
  std::size_t threads = 1;
  std::size_t capacity = 4000;
  std::string_view backlog_text;         // the warning's text before the count of drops
  std::string_view dropped = "records";  // what a job carries, as that warning counts it
};

LaneOptions callback_lane(std::string_view mac);
LaneOptions record_lane(std::string_view mac);
LaneOptions device_found_lane();
std::vector<std::string> lane_thread_names(const LaneOptions& options);

inline constexpr std::string_view kLaneClosedLine =
    "Error occurred while submitting callback: cannot schedule new futures after shutdown";
std::string backlog_line(const LaneOptions& options, std::uint64_t drops);

class JobTicket {
 public:
  JobTicket() = default;
  JobTicket(std::optional<std::uint64_t> epoch, std::shared_ptr<DeliveryCount> settles)
      : epoch_(epoch), settles_(std::move(settles)) {}
  JobTicket(JobTicket&& other) noexcept = default;
  JobTicket& operator=(JobTicket&& other) noexcept {
    std::swap(epoch_, other.epoch_);
    std::swap(settles_, other.settles_);
    std::swap(admitted_, other.admitted_);
    return *this;
  }
  ~JobTicket() { settle(); }

  // Whether the job still runs: not when its stream was stopped or restarted since.
  bool due(const Switches& switches) const { return !epoch_ || switches.is_current(*epoch_); }
  // Whether the job runs now, asked right before it would: only while due and until its stream's stop closed
  // the count. A job that does not run is dropped.
  bool admit(const Switches& switches) {
    admitted_ = due(switches) && (!settles_ || settles_->admit());
    return admitted_;
  }
  // The job is over: its stream's count hears of it now, and only once; as dropped unless it was admitted.
  void settle() {
    const auto settles = std::exchange(settles_, nullptr);
    if (!settles) return;
    if (admitted_) {
      settles->note();
    } else {
      settles->drop();
    }
  }

 private:
  std::optional<std::uint64_t> epoch_;
  std::shared_ptr<DeliveryCount> settles_;
  bool admitted_ = false;
};

}  // namespace sensor::core::profile
