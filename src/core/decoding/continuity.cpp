/*
 * Decides, for each incoming package, whether and where its samples enter the template, and keeps
 * the index bookkeeping in the template state. check_read_samples refuses the package when not
 * transferring, when the configuration is unusable, or when a sample package has the wrong length,
 * and otherwise runs one PackageCheck. PackageCheck reads the package index, compares it with
 * last_package_index, and then accepts the package, parks it in the pending list, or rejects it.
 * After that it drains parked packages that now connect. Accepting counts skipped indexes as lost
 * and stops the jump clock; parking or an illegal jump starts it. A negative last_package_counter
 * means no package has been seen yet.
 */
#include "core/decoding/continuity.hpp"

#include <exception>
#include <limits>
#include <string>

namespace sensor::core::decoding {

namespace {

using Int128 = __int128;

// Builds a DATA log line such as "Pending package|MAC|<mac>|TYPE|8|LAST_IDX|10|CURR_IDX|13" from a
// heading and the two indexes.
std::string index_line(std::string_view head, const LumetRecord& config, std::int64_t last, std::int64_t current) {
  std::string line(head);
  line += "|MAC|" + config.device_mac + "|TYPE|" + std::to_string(config.data_type) + "|LAST_IDX|" +
          std::to_string(last) + "|CURR_IDX|" + std::to_string(current);
  return line;
}

// The payload length check of a sample package; true when it passes. A
// package that fails it is one the layout cannot take.
bool length_matches(const DecodeEnv& env, TemplateState& state, std::size_t length, std::int64_t data_offset,
                    std::int64_t data_gap) {
  const LumetRecord& config = state;
  // The product is computed in 128 bits. Example: offset 3, 3 bytes per channel, 8 channels and 10
  // samples with gap 0 need exactly 3 + 240 = 243 bytes; with gap 2 they need at least 243 + 2 * 9
  // = 261.
  const Int128 expected =
      Int128{data_offset} +
      Int128{bytes_per_channel(config.resolution_bits)} * real_channel_count(config) * config.package_sample_count +
      Int128{data_gap} * (config.package_sample_count - 1);
  const Int128 actual = static_cast<Int128>(length);
  // Without a gap the length must match exactly; with a gap, trailing bytes beyond the computed
  // minimum are allowed.
  const bool exact = data_gap == 0;
  if (exact ? actual == expected : actual >= expected) return true;
  const auto text = [&] {
    // The expected length fits int64: every factor is bounded by the template check.
    return "Invalid dataLength:" + std::to_string(length) + (exact ? " (expected " : " (expected at least ") +
           std::to_string(static_cast<std::int64_t>(expected)) + ") for data type " + data_type_name(config.data_type);
  };
  // The refusal goes both to the template's fit and to the DATA log; the text is built by the
  // lambda, only when used.
  state.fit.refuse(text);
  env.diag.data(text);
  return false;
}

// One call of the check: the package, its record and the index range.
class PackageCheck {
 public:
  // Lives for one call only; new_index_ and max_index_ stay zero until read_index fills them, and
  // everything lasting is written into state_.
  PackageCheck(DecodeEnv& env, TemplateState& state, std::span<const std::uint8_t> data, std::int64_t data_offset,
               std::int64_t data_gap)
      : env_(env), state_(state), data_(data), offset_(data_offset), gap_(data_gap) {}

  ReadSamplesResult run();

 private:
  // An index-only package (negative gap) goes through the index logic but is never decoded here.
  bool sample_package() const { return gap_ >= 0; }
  void read_index();
  void accept(std::span<const std::uint8_t> bytes, std::int64_t index);
  void park(std::int64_t index);
  bool commit_pending_in_order(std::int64_t current_index);
  void drop_stale_entry(std::size_t position);
  void purge_stale_pending();
  bool drain_pending();
  void accept_entry(std::size_t position);
  void stop_clock() { env_.jump_clock->stop(); }
  // Only an unset clock is started, so the time of the first unresolved irregularity is kept
  // across later ones.
  void start_clock() { env_.jump_clock->start_if_stopped(env_.clock->now()); }

  DecodeEnv& env_;
  TemplateState& state_;
  std::span<const std::uint8_t> data_;
  std::int64_t offset_;
  std::int64_t gap_;
  std::int64_t new_index_ = 0;
  std::int64_t max_index_ = 0;
};

// Fills new_index_ and max_index_; max_index_ + 1 is the modulus that every delta wraps at. With a
// 2-byte index the bytes 0x34, 0x12 give 0x1234 = 4660 (little-endian), wrapping after 65535. The
// throw for a short package is caught in check_read_samples.
void PackageCheck::read_index() {
  const std::int64_t length = state_.package_index_length;
  if (length == 2) {
    if (data_.size() < 3) throw PackageError("package too short for its index");
    new_index_ = data_[1] | (data_[2] << 8);
    max_index_ = 65535;
  } else if (length == 1) {
    if (data_.size() < 2) throw PackageError("package too short for its index");
    new_index_ = data_[1];
    max_index_ = 255;
  } else {
    new_index_ = 0;
    max_index_ = 0;
  }
}

void PackageCheck::accept(std::span<const std::uint8_t> bytes, std::int64_t index) {
  const LumetRecord& config = state_;
  // The gap counts as lost. With last 254, index 1 and max 255, the delta is 3 and 2 packages are
  // lost.
  const std::int64_t lost = forward_index_delta(state_.last_package_index, index, max_index_) - 1;
  if (lost > 0) {
    state_.lost_package_count += lost;
    const std::int64_t lost_samples = config.package_sample_count * lost;
    env_.diag.info([&] {
      return "MSG|LOST SAMPLE|MAC|" + config.device_mac + "|TYPE|" + std::to_string(config.data_type) + "|COUNT|" +
             std::to_string(lost_samples);
    });
    // The lost sample count is passed to read_samples for placeholders only when the gap is under
    // the allowed jump. last_package_counter still advances by the full loss either way.
    if (lost < MAX_ALLOWED_PACKAGE_INDEX_DELTA)
      read_samples(bytes, state_, 0, gap_, lost_samples, env_.impedance_view());
    state_.last_package_counter += lost;
  }
  if (sample_package()) read_samples(bytes, state_, offset_, gap_, 0, env_.impedance_view());
  state_.last_package_index = index;
  state_.last_package_counter += 1;
  // An accepted package resolves any pending irregularity.
  stop_clock();
}

void PackageCheck::park(std::int64_t index) {
  start_clock();
  env_.diag.data([&] { return index_line("Pending package", state_, state_.last_package_index, index); });
  PendingList& pending = state_.pending;
  // When the list is full, the entry at position 0, which the log calls the oldest, is recycled
  // before the new one is pushed, so the list never grows past PENDING_PACKAGE_MAX.
  if (pending.size() >= PENDING_PACKAGE_MAX) {
    const std::int64_t dropped = pending[0].index;
    env_.diag.data([&] { return "Pending queue full, drop oldest pending package idx=" + std::to_string(dropped); });
    pending.recycle(pending.take(0));
  }
  pending.push(index, data_);
}

void PackageCheck::accept_entry(std::size_t position) {
  // The entry is taken out before accept moves last_package_index, so the list no longer holds it.
  // It is recycled afterwards because accept reads its bytes.
  PendingList::Entry entry = state_.pending.take(position);
  accept(entry.bytes, entry.index);
  state_.pending.recycle(std::move(entry));
}

// Accepts parked packages by smallest forward distance, but only those that
// lie before the current package: a later one must wait for it. A parked copy
// of the package just accepted is dropped on the way, so that it never stops
// the commit of the real packages behind it.
bool PackageCheck::commit_pending_in_order(std::int64_t current_index) {
  PendingList& pending = state_.pending;
  bool accepted = false;
  while (!pending.empty()) {
    std::size_t best_position = 0;
    std::int64_t best_delta = std::numeric_limits<std::int64_t>::max();
    for (std::size_t i = 0; i < pending.size(); ++i) {
      // Each pass picks the entry nearest ahead of the last index. On a tie, the lower position
      // wins because of the strict comparison.
      const std::int64_t delta = forward_index_delta(state_.last_package_index, pending[i].index, max_index_);
      if (delta < best_delta) {
        best_delta = delta;
        best_position = i;
      }
    }
    // Delta 0 means the entry repeats the index just accepted. It is dropped, and the search
    // restarts on the shorter list.
    if (best_delta == 0) {
      drop_stale_entry(best_position);
      continue;
    }
    if (best_delta > MAX_ALLOWED_PACKAGE_INDEX_DELTA) break;
    // Example: last 10, current 14, parked 12 and 11. First 11 is accepted (delta 1 < 4), then 12
    // (delta 1 < 3), and true is returned.
    if (best_delta >= forward_index_delta(state_.last_package_index, current_index, max_index_)) break;
    const std::int64_t index = pending[best_position].index;
    const std::int64_t last = state_.last_package_index;
    env_.diag.data(
        [&] { return "Commit pending package idx=" + std::to_string(index) + " last=" + std::to_string(last); });
    accept_entry(best_position);
    accepted = true;
  }
  return accepted;
}

// Removes a parked package whose index is already covered, logging its index against the current
// last index.
void PackageCheck::drop_stale_entry(std::size_t position) {
  PendingList& pending = state_.pending;
  const std::int64_t index = pending[position].index;
  const std::int64_t last = state_.last_package_index;
  env_.diag.data(
      [&] { return "Drop stale pending package idx=" + std::to_string(index) + " last=" + std::to_string(last); });
  pending.recycle(pending.take(position));
}

void PackageCheck::purge_stale_pending() {
  PendingList& pending = state_.pending;
  // i stays put after a drop, since the next entry then sits at position i.
  for (std::size_t i = 0; i < pending.size();) {
    // An entry counts as stale when the last index lies at most the allowed jump ahead of it. With
    // last 20 and max 255, entry 18 (distance 2) is dropped, while entry 22 (distance 254) is kept
    // unless the allowed jump reaches 254.
    if (forward_index_delta(pending[i].index, state_.last_package_index, max_index_) <=
        MAX_ALLOWED_PACKAGE_INDEX_DELTA) {
      drop_stale_entry(i);
    } else {
      ++i;
    }
  }
}

// Purges stale entries first. It then repeatedly accepts any entry that follows the last index.
// When none does, it looks in list order for three consecutive indexes, drops every entry before
// them and accepts the three, counting the gap as lost. Example: last 10 and list [30, 41, 42, 43]
// drop 30 and accept 41 (30 lost), 42 and 43. Returns whether anything was accepted.
bool PackageCheck::drain_pending() {
  PendingList& pending = state_.pending;
  purge_stale_pending();
  bool accepted = false;
  while (!pending.empty()) {
    bool found = false;
    for (std::size_t i = 0; i < pending.size(); ++i) {
      if (is_consecutive_index(state_.last_package_index, pending[i].index, max_index_)) {
        accept_entry(i);
        accepted = found = true;
        break;
      }
    }
    if (found) continue;

    std::size_t run = pending.size();
    for (std::size_t p = 0; p + 2 < pending.size(); ++p) {
      if (is_consecutive_index(pending[p].index, pending[p + 1].index, max_index_) &&
          is_consecutive_index(pending[p + 1].index, pending[p + 2].index, max_index_)) {
        run = p;
        break;
      }
    }
    // With no connecting entry and no run of three, the rest stays parked for later calls.
    if (run == pending.size()) break;
    for (std::size_t i = 0; i < run; ++i) {
      const std::int64_t index = pending[0].index;
      env_.diag.data([&] { return "Drop unconnectable pending package idx=" + std::to_string(index); });
      pending.recycle(pending.take(0));
    }
    env_.diag.data([&] {
      return "Accept pending run: " + std::to_string(pending[0].index) + "," + std::to_string(pending[1].index) + "," +
             std::to_string(pending[2].index) + " last=" + std::to_string(state_.last_package_index);
    });
    // Each take(0) moves the next run member to position 0, so three calls accept the run in
    // order.
    for (int i = 0; i < 3; ++i) accept_entry(0);
    accepted = true;
  }
  return accepted;
}

ReadSamplesResult PackageCheck::run() {
  read_index();

  // Without an index the package is always accepted; only the counter advances, and the last index
  // is set to 0 the first time.
  if (state_.package_index_length <= 0) {
    if (state_.last_package_counter < 0) {
      state_.last_package_index = 0;
      state_.last_package_counter = 0;
    }
    if (sample_package()) read_samples(data_, state_, offset_, gap_, 0, env_.impedance_view());
    state_.last_package_counter += 1;
    stop_clock();
    return ReadSamplesResult::OK;
  }

  if (state_.last_package_counter < 0) {
    state_.last_package_counter = 0;
    // The first indexed package is made consecutive: with index 0 and max 255 the last index
    // becomes 255, and is_consecutive_index(255, 0, 255) is true. Parked packages from before are
    // discarded.
    state_.last_package_index = new_index_ == 0 ? max_index_ : new_index_ - 1;
    state_.pending.clear();
  }

  // An exact repeat changes nothing and still stops the clock.
  if (new_index_ == state_.last_package_index) {
    stop_clock();
    return ReadSamplesResult::Repeated;
  }

  bool decoded_any = false;
  if (is_consecutive_index(state_.last_package_index, new_index_, max_index_)) {
    accept(data_, new_index_);
    decoded_any = true;
  } else {
    // The loop runs again only after commit_pending_in_order accepted parked packages, because the
    // last index has then moved and the case must be chosen anew.
    for (;;) {
      const std::int64_t delta = forward_index_delta(state_.last_package_index, new_index_, max_index_);
      if (delta == 0) {
        // The package duplicates one just committed from the pending list.
        stop_clock();
        if (!decoded_any) return ReadSamplesResult::Repeated;
        break;
      }
      if (is_consecutive_index(state_.last_package_index, new_index_, max_index_)) {
        accept(data_, new_index_);
        decoded_any = true;
        break;
      }
      // A small forward jump of a sample package is parked, waiting for the missing packages to
      // arrive.
      if (delta <= SMALL_JUMP_MAX && sample_package()) {
        park(new_index_);
        break;
      }
      // A larger allowed jump first commits parked packages that lie before it. Otherwise the
      // package is accepted and the gap is counted as lost.
      if (delta <= MAX_ALLOWED_PACKAGE_INDEX_DELTA) {
        if (commit_pending_in_order(new_index_)) {
          decoded_any = true;
          continue;
        }
        accept(data_, new_index_);
        decoded_any = true;
        break;
      }
      // A jump beyond the allowed range is an error for an index-only package. A sample package is
      // parked instead. A late package (e.g. last 20, index 18 gives delta 254 at max 255) ends up
      // here and is purged as stale in the drain below.
      if (!sample_package()) {
        start_clock();
        env_.diag.data(
            [&] { return index_line("Illegal package index jump", state_, state_.last_package_index, new_index_); });
        return ReadSamplesResult::Error;
      }
      park(new_index_);
      break;
    }
  }

  if (!state_.pending.empty() && drain_pending()) decoded_any = true;
  // A parked or repeated package yields Repeated unless something else was decoded in this call.
  return decoded_any ? ReadSamplesResult::OK : ReadSamplesResult::Repeated;
}

}  // namespace

bool is_consecutive_index(std::int64_t last_idx, std::int64_t new_idx, std::int64_t max_idx) {
  // Written so that no sum can overflow, whatever a caller stored in the record.
  return (last_idx < new_idx && new_idx - 1 == last_idx) || (last_idx == max_idx && new_idx == 0);
}

std::int64_t forward_index_delta(std::int64_t last_idx, std::int64_t new_idx, std::int64_t max_idx) {
  // The 128-bit arithmetic keeps max + 1 and the difference from overflowing. C++ % truncates
  // toward zero, so a negative remainder gets one range added. Example: last 65530, new 5, max
  // 65535 gives -65525, then 11.
  const Int128 range = Int128{max_idx} + 1;
  const Int128 delta = (Int128{new_idx} - last_idx) % range;
  return static_cast<std::int64_t>(delta < 0 ? delta + range : delta);
}

ReadSamplesResult check_read_samples(DecodeEnv& env, TemplateState& state, std::span<const std::uint8_t> data,
                                     std::int64_t data_offset, std::int64_t data_gap) {
  // Nothing in the state is touched when not transferring.
  if (!env.transferring) return ReadSamplesResult::Error;
  const LumetRecord& config = state;
  if (!usable_for_decoding(config)) {
    state.fit.refuse([] { return std::string("the configuration holds no usable layout for them"); });
    return ReadSamplesResult::Error;
  }
  // Only sample packages (gap >= 0) have their length checked; index-only packages skip this
  // check.
  if (data_gap >= 0 && !length_matches(env, state, data.size(), data_offset, data_gap)) return ReadSamplesResult::Error;
  try {
    const ReadSamplesResult result = PackageCheck(env, state, data, data_offset, data_gap).run();
    // Repeated also counts as taken for the fit; only Error does not.
    if (result != ReadSamplesResult::Error) state.fit.took();
    return result;
  } catch (const std::exception& failure) {
    env.diag.exception("Unexpected error", failure);
    return ReadSamplesResult::Error;
  }
}

}  // namespace sensor::core::decoding
