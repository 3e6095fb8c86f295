// Why a call of the application can no longer reach the worker: the SDK was
// terminated, or this process is a fork of the one that runs it. A call refused
// for it says so: in a warning where it answers False, None, -1 or an empty
// list, in its answer where it answers text.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

namespace sensor::core {

enum class SdkEnd { Terminated, ForkedChild };

// None while the SDK serves this process. A forked child counts as its own
// case, though its SDK is terminated too: the reason its user can act on.
std::optional<SdkEnd> sdk_end(bool forked_child, bool terminated);

// The warning: "<operation> refused: <why>".
std::string refused_line(std::string_view operation, SdkEnd end);
// The text answer: "Error: SDK terminated", or the forked process's.
std::string_view refused_answer(SdkEnd end);

// The refusals said so far: a call that the application repeats in a loop
// says why it is refused once, not once per call, and buries nothing else. Its
// operation names are the SDK's own, so it stays small. Not thread-safe: the
// owner serialises the calls.
class RefusalsSaid {
 public:
  // Whether the refusal of `operation` for `end` is to be said: the first time only.
  bool first(std::string_view operation, SdkEnd end) { return said_.emplace(std::string(operation), end).second; }

 private:
  std::set<std::pair<std::string, SdkEnd>> said_;
};

}  // namespace sensor::core
