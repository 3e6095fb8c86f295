/*
 * Turns the two process flags into the reason the SDK no longer serves this process, and phrases
 * refusals for that reason. sdk_end picks the reason, refused_line builds the warning text, and
 * refused_answer gives the text a refused call returns.
 */
#include "core/sdk_end.hpp"

namespace sensor::core {

namespace {

std::string_view why(SdkEnd end) {
  switch (end) {
    case SdkEnd::Terminated: return "the SDK was terminated (terminate() ends it for good in this process)";
    case SdkEnd::ForkedChild:
      return "this process is a fork of the one that runs the SDK, whose worker and sensors stay with that process";
  }
  return "";
}

}  // namespace

std::optional<SdkEnd> sdk_end(bool forked_child, bool terminated) {
  // The fork check comes first, so a forked child whose SDK is also terminated is reported as
  // ForkedChild.
  if (forked_child) return SdkEnd::ForkedChild;
  if (terminated) return SdkEnd::Terminated;
  return std::nullopt;
}

std::string refused_line(std::string_view operation, SdkEnd end) {
  return std::string(operation) + " refused: " + std::string(why(end));
}

std::string_view refused_answer(SdkEnd end) {
  switch (end) {
    case SdkEnd::Terminated: return "Error: SDK terminated";
    case SdkEnd::ForkedChild: return "Error: SDK not available in a forked process";
  }
  return "";
}

}  // namespace sensor::core
