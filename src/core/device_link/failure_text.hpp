// The text of a failure that a BLE stack reports, as one line: an ATT error
// reads the same on every stack, and a stack's own text loses the terminal
// control sequences and line breaks it may carry into the logs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/device_link/command_channel.hpp"

namespace sensor::core::device_link {

// A command that no answer completed within `seconds` although the sensor answered it, each answer failing a check:
// "GET_INFO: the sensor's answers failed their checks (a bad checksum, out of sequence) and none was valid within
// 3.0 s".
std::string rejected_answers_text(std::string_view op, const Rejected& rejected, double seconds);

// An answer set aside because its command had been given up before it came: "GET_BATTERY answer from
// 0A:1B:2C:3D:4E:5F (seq 5) came after its command was given up: set aside".
std::string late_answer_text(std::string_view op, std::uint8_t seq, std::string_view mac);

// "ATT error 0x0E (UNLIKELY_ERROR)"; without a name, "ATT error 0x0E".
std::string att_error_text(long code, std::string_view name);

// `text` without terminal control sequences, each run of white space and
// other control characters one space, trimmed.
std::string one_line(std::string_view text);

}  // namespace sensor::core::device_link
