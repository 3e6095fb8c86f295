// A generator of sensor notification streams with ground truth: given a
// device configuration it builds the notification payloads of a plain,
// concatenated or universal stream and the exact records (and response
// payloads) that a correct decoder delivers, with faults on request.
//
// Faults are placed apart from each other (at least 8 packages of one data
// type between two), so that each one's effect is the documented one. When a
// device sends impedance packages, faults that make packages wait for later
// ones (reorders, losses of one or two, jumps) are left out of its other data
// types: samples carry the impedance values current at their acceptance.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/decoding/decoder_core.hpp"
#include "core/decoding/decoder_model.hpp"
#include "core/decoding/template_state.hpp"

namespace sensor::testing {

using core::decoding::code;
using core::decoding::LumetType;
using core::records::DataType;
using core::records::LumetRecord;
using core::records::SampleValue;

enum class StreamKind { Plain, Concatenated, Universal };

// The layout fields of a template record.
struct TemplateLayout {
  std::int64_t type = code(DataType::NTF_EEG);
  double rate = 0.0;
  std::int64_t channels = 1;
  std::uint64_t mask = 1;
  std::int64_t bits = 8;
  std::int64_t is_signed = 0;
  std::int64_t samples_per_package = 1;
  std::int64_t samples_per_record = 1;
  double k = 1.0;
  std::int64_t index_length = 2;
};
core::records::LumetRecord template_record(const std::string& mac, const TemplateLayout& layout);

struct DeviceConfig {
  StreamKind kind = StreamKind::Concatenated;
  std::string mac = "AA:BB:CC:DD:EE:FF";
  // Feature map, switches, quaternion output and impedance channels, as the decoder reads them.
  core::decoding::BurstSettings settings;
  // Configured template slots; an empty slot sends nothing.
  std::array<std::optional<LumetRecord>, core::decoding::kTemplateCount> templates{};

  // Installs the templates into a decoder (cleared, as a start of streaming leaves them).
  void install(core::decoding::DecoderCore& decoder) const;
};

// Devices shaped like the configurations the initialisation builds.
DeviceConfig eeg_device(StreamKind kind);                   // 8-channel 24-bit EEG, ECG, impedance
DeviceConfig emg_device(StreamKind kind);                   // exponent-coded EMG, gesture
DeviceConfig old_emg_device();                              // 7-bit EMG with a one-byte index (plain)
DeviceConfig imu_device(StreamKind kind, bool quaternion);  // combined IMU package
DeviceConfig motion_device(StreamKind kind);                // separate Euler/quaternion/acc/gyro, magnetic angle
DeviceConfig ppg_device(StreamKind kind);                   // PPG, SpO2, breathing
DeviceConfig ecg_brth_device(StreamKind kind);              // ECG and breathing
// Every device above that fits the stream kind.
std::vector<DeviceConfig> all_devices(StreamKind kind);

struct Faults {
  int small_losses = 0;  // 1..99 packages
  int large_losses = 0;  // 100 or more (sample packages only)
  int reorders = 0;      // by 2 or 3
  int duplicates = 0;
  int index_resets = 0;   // index jumps far away and goes on from there
  int wrong_lengths = 0;  // a package one byte too long (lost)
  int bad_checks = 0;     // a frame with a wrong check value (lost; framed streams)
  int junk = 0;           // stray markers, lengths below 2, other bytes (framed streams)
  int responses = 0;      // response frames (universal stream)
  bool start_near_wrap = true;
};

struct StreamPlan {
  // The packages of each type; a live stream has no end, and its faults fall
  // within the first packages_per_type packages of each type.
  int packages_per_type = 120;
  Faults faults;
  std::uint32_t seed = 1;
  // Framed streams: notification sizes are drawn from 1..max_notification.
  int max_notification = 300;
  // Packages fall due at their sample time, in seconds, for as long as the stream is read.
  bool live = false;
  // The index each type's first package carries, by the template slot that carries the index;
  // the others start as `faults.start_near_wrap` says.
  std::map<int, std::int64_t> first_indices;
  // A live stream holds at most this many samples of records not yet taken (0: no bound);
  // beyond, the oldest are dropped.
  std::size_t kept_samples = 0;
};

struct ExpectedRecord {
  LumetType slot = LumetType::DATA_TYPE_EEG;
  std::int64_t data_type = 0;
  std::string device_mac;
  double sample_rate = 0.0;
  std::int64_t channel_count = 0;
  std::int64_t min_package_sample_count = 0;
  std::int64_t lost_package_count = 0;
  std::vector<std::vector<SampleValue>> channels;

  friend bool operator==(const ExpectedRecord&, const ExpectedRecord&) = default;
};

struct GeneratedStream {
  std::vector<std::vector<std::uint8_t>> notifications;
  // Per template slot, the records in the order they are delivered.
  std::array<std::vector<ExpectedRecord>, core::decoding::kTemplateCount> records;
  std::vector<std::vector<std::uint8_t>> responses;
};

GeneratedStream generate_stream(const DeviceConfig& device, const StreamPlan& plan);

// A stream made as it is read: the packages of every configured type in the
// order they fall due, framed as the stream kind says (with any stray frames
// the faults add), and the records a correct decoder makes of them, handed out
// as they complete. Memory stays bounded however long it runs.
class LiveStream {
 public:
  struct Piece {
    double due = 0.0;                 // seconds of stream time (a test stream's ticks when not live)
    std::vector<std::uint8_t> bytes;  // a frame or stray bytes (framed streams), a package (plain)
  };

  LiveStream(const DeviceConfig& device, const StreamPlan& plan);
  ~LiveStream();
  LiveStream(LiveStream&&) noexcept;
  LiveStream& operator=(LiveStream&&) noexcept;

  // Appends the pieces due at or before `until`, at most `limit` of them; returns how many.
  std::size_t advance(double until, std::size_t limit, std::vector<Piece>& out);
  // Nothing more is sent: the records of what was sent complete.
  void finish();
  // The records completed and not yet taken, per template slot, up to about
  // `most_samples` samples (the rest at the next call).
  std::array<std::vector<ExpectedRecord>, core::decoding::kTemplateCount> take_records(
      std::size_t most_samples = std::numeric_limits<std::size_t>::max());
  // Records not yet taken, and those dropped for the bound on what is held.
  std::size_t records_left() const;
  std::size_t records_dropped() const;
  // The index the next package of each type carries (what was made but not sent
  // is sent again), by the template slot that carries the index.
  std::map<int, std::int64_t> next_indices() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The size of one package of each configured template slot.
std::map<int, std::size_t> package_sizes(const DeviceConfig& device);

// Frame bytes of one payload.
std::vector<std::uint8_t> concatenated_frame(const std::vector<std::uint8_t>& payload);
std::vector<std::uint8_t> universal_frame(std::uint8_t marker, const std::vector<std::uint8_t>& payload);

// Collects what a decoder delivers, as ExpectedRecords and texts.
class RecordingOutput final : public core::decoding::DecodeOutput {
 public:
  void record(LumetType slot, const core::decoding::RecordView& record) override;
  void error_text(std::string_view text) override { errors.emplace_back(text); }

  std::array<std::vector<ExpectedRecord>, core::decoding::kTemplateCount> records;
  std::vector<std::string> errors;
};

// Feeds a generated stream through a decoder the way the intake does:
// notifications in bursts, one scan after each burst.
struct DecodeRun {
  RecordingOutput output;
  std::vector<std::vector<std::uint8_t>> responses;
};
DecodeRun decode_stream(core::decoding::DecoderCore& decoder, const DeviceConfig& device,
                        const std::vector<std::vector<std::uint8_t>>& notifications, std::uint32_t burst_seed);
// The same into any output; returns the response payloads.
std::vector<std::vector<std::uint8_t>> decode_stream_into(core::decoding::DecoderCore& decoder,
                                                          const DeviceConfig& device,
                                                          const std::vector<std::vector<std::uint8_t>>& notifications,
                                                          std::uint32_t burst_seed,
                                                          core::decoding::DecodeOutput& output);

}  // namespace sensor::testing
