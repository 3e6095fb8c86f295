// The one-line texts of a failed write: an ATT error by its code and name, any
// other text without colours and line breaks.
#include <gtest/gtest.h>

#include "core/device_link/failure_text.hpp"

namespace {

using sensor::core::device_link::att_error_text;
using sensor::core::device_link::one_line;

TEST(FailureText, AttErrorByCodeAndName) {
  EXPECT_EQ(att_error_text(0x0E, "UNLIKELY_ERROR"), "ATT error 0x0E (UNLIKELY_ERROR)");
  EXPECT_EQ(att_error_text(0x03, ""), "ATT error 0x03");
  EXPECT_EQ(att_error_text(0x80, "APP\nERROR"), "ATT error 0x80 (APP ERROR)");
}

struct Case {
  const char* text;
  const char* line;
};

class OneLine : public ::testing::TestWithParam<Case> {};

TEST_P(OneLine, DropsControlSequencesAndLineBreaks) { EXPECT_EQ(one_line(GetParam().text), GetParam().line); }

INSTANTIATE_TEST_SUITE_P(Texts, OneLine,
                         ::testing::Values(Case{"plain", "plain"}, Case{"", ""}, Case{"  two  words \n", "two words"},
                                           // A host stack's dump of an error response, in colour and on several lines.
                                           Case{
                                               "E: \x1b[33mATT_ERROR_RESPONSE\x1b[0m:\n  \x1b[36mcode:\x1b[0m UNLIKELY",
                                               "E: ATT_ERROR_RESPONSE: code: UNLIKELY"},
                                           Case{"cut \x1b[3", "cut"},  // a sequence the text ends in
                                           Case{"a\x1b"
                                                "cb",
                                                "ab"},  // an escape of one character
                                           Case{"tab\there\r\n\x7f", "tab here"}));

}  // namespace
