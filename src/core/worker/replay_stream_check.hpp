// Whether a recording's configuration names the stream kind its data are in.
// A replay decodes the data as the configuration says; read as the wrong kind
// they decode to nothing, or to the odd package whose check matches by chance,
// which would replay as a success. The data tell their kind themselves: frames
// of the concatenated stream (CRC-8) or of the universal one (CRC-16) cover
// them almost whole, while frames that match by chance cover a trace. A
// configuration whose data are mostly frames of another kind contradicts
// them, and the replay is refused with that reason; so is a configuration of
// a framed kind whose data hold at least two of the longest frames' bytes and
// are mostly not its frames. Fewer bytes are not judged so: a recording may
// be too short for a record and still be right. Live decoding is not judged: a
// sensor tells its kind at connect.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace sensor::core::worker {

enum class StreamKind { Plain, Concatenated, Universal };

// The bytes of one configuration's data that are judged: enough for some
// dozens of notifications, and the check costs nothing after them.
inline constexpr std::size_t kStreamCheckBytes = 16 * 1024;

class RecordedStreamCheck {
 public:
  // A configuration took: the data from here on are judged against `kind`. The
  // verdict on the data of the configuration before, if it had none yet.
  std::optional<std::string> configured(StreamKind kind);
  // A DATA payload fed under it: the verdict once enough bytes have come.
  std::optional<std::string> fed(std::span<const std::uint8_t> payload);
  // The recording ended: the verdict on the data gathered, however few.
  std::optional<std::string> ended();

 private:
  std::optional<std::string> judge();

  std::optional<StreamKind> kind_;  // none before the first configuration, and once judged
  std::vector<std::uint8_t> gathered_;
};

// The kind whose frames cover more than half of `data`, or none (plain packages, or no data).
std::optional<StreamKind> framed_kind(std::span<const std::uint8_t> data);

}  // namespace sensor::core::worker
