/*
 * Checks that safe_file_part turns a name reported over the radio into one plain file name part,
 * and that data_log_prefix joins that part to the MAC with its separators removed.
 */
#include "core/profile/log_prefix.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using sensor::core::profile::data_log_prefix;
using sensor::core::profile::safe_file_part;

TEST(ProfileLogPrefix, ANameFromTheRadioNamesAPlainFile) {
  struct Case {
    std::string name, part;
  };
  // Slashes, backslashes, whitespace, NUL and non-ASCII bytes become "_", leading dots are
  // removed, and dots inside a name stay.
  const Case cases[] = {
      {"EEG8-SIM", "EEG8-SIM"},
      {"../x", "_x"},
      {"..", ""},
      {"a/../../b", "a_.._.._b"},
      {"..\\win", "_win"},
      {std::string("nul\0byte", 8), "nul_byte"},
      {".hidden", "hidden"},
      {"sp ace\ttab\n", "sp_ace_tab_"},
      {"\xc3\xa9t\xc3\xa9", "__t__"},  // UTF-8 bytes each become "_"
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(safe_file_part(c.name), c.part) << c.name;
  }
}

TEST(ProfileLogPrefix, TheDataLogPrefixCarriesTheMacWithoutSeparators) {
  EXPECT_EQ(data_log_prefix("EEG8-SIM", "0A:1B:2C:3D:4E:5F"), "EEG8-SIM_0A1B2C3D4E5F");
  // An empty name also drops the joining underscore.
  EXPECT_EQ(data_log_prefix("", "0A:1B:2C:3D:4E:5F"), "0A1B2C3D4E5F");
  EXPECT_EQ(data_log_prefix("../x", "../AA"), "_x_AA");
  // Two sensors of one name never share a prefix.
  EXPECT_NE(data_log_prefix("S", "0A:00:00:00:00:01"), data_log_prefix("S", "0A:00:00:00:00:02"));
}

}  // namespace
