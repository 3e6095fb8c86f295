/*
 * Tests the two text forms of a seconds value: seconds_text writes fixed notation with one decimal
 * (0.25 gives "0.2", 30.05 gives "30.1"), while seconds_short_text writes a short general form
 * (1e6 gives "1e+06"); both forms write infinity as "inf".
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "core/seconds_text.hpp"

namespace sensor::core {
namespace {

struct SecondsCase {
  double seconds;
  std::string one_decimal;
  std::string short_form;
};

TEST(SecondsText, EachFormWritesSecondsItsOwnWay) {
  const double infinity = std::numeric_limits<double>::infinity();
  const SecondsCase cases[] = {
      {5.0, "5.0", "5"},           {0.25, "0.2", "0.25"},    {-0.5, "-0.5", "-0.5"},
      {1e6, "1000000.0", "1e+06"}, {30.05, "30.1", "30.05"}, {infinity, "inf", "inf"},
  };
  for (const SecondsCase& c : cases) {
    EXPECT_EQ(seconds_text(c.seconds), c.one_decimal) << c.seconds;
    EXPECT_EQ(seconds_short_text(c.seconds), c.short_form) << c.seconds;
  }
}

// The negative of the largest double has the longest fixed text, and the short form cuts it to six
// significant digits.
TEST(SecondsText, TheWidestValueFitsWhole) {
  const double largest = -std::numeric_limits<double>::max();
  EXPECT_EQ(seconds_text(largest).size(), 312U);  // a sign, 309 digits, the point and one decimal
  EXPECT_EQ(seconds_short_text(largest), "-1.79769e+308");
}

}  // namespace
}  // namespace sensor::core
