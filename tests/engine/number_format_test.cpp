// format_number: special values, the shortest round-trip digits, and positional placement at both
// ends of the double range (no exponent ever appears).
#include "engine/number_format.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

namespace gapforge::engine {
namespace {

// The sign is kept for zero ("-0") and infinity but dropped for NaN. The long rows build their
// zeros by count: 5e-324 needs 323 zeros after the point before its single digit.
TEST(FormatNumber, TableOfCases) {
  struct Case {
    double value;
    std::string expected;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {-std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {inf, "inf"},
      {-inf, "-inf"},
      {0.0, "0"},
      {-0.0, "-0"},
      {1.0, "1"},
      {-1.0, "-1"},
      {0.1, "0.1"},
      {0.5, "0.5"},
      {2.5, "2.5"},
      {-2.5, "-2.5"},
      {10.0, "10"},
      {123.456, "123.456"},
      {0.1 + 0.2, "0.30000000000000004"},
      {0.6000000000000001, "0.6000000000000001"},
      {1e-7, "0.0000001"},
      {-1.5e-7, "-0.00000015"},
      {1e21, "1" + std::string(21, '0')},
      {1e23, "1" + std::string(23, '0')},  // not the exact binary value 99999999999999991611392
      {123456789012345680.0, "123456789012345680"},
      {5e-324, "0." + std::string(323, '0') + "5"},
      {1.7976931348623157e308, "17976931348623157" + std::string(292, '0')},
      {-1.7976931348623157e308, "-17976931348623157" + std::string(292, '0')},
      {2.2250738585072014e-308, "0." + std::string(307, '0') + "22250738585072014"},
  };
  for (const Case& c : cases) {
    // The label is cut to 24 characters because some expected texts run to more than 300.
    EXPECT_EQ(format_number(c.value), c.expected) << "for " << c.expected.substr(0, 24);
  }
}

TEST(FormatNumber, ReadsBackAsTheSameDouble) {
  // The last literal is 2^53 + 1, which no double holds, so it is already rounded to
  // 9007199254740992 before formatting; 4.9e-320 is subnormal and carries few significant bits.
  const double values[] = {0.1, 1.0 / 3.0, 2.0 / 3.0, 1e15 + 0.3, 6.02214076e23, 1.602176634e-19, 4.9e-320, 9007199254740993.0};
  for (double value : values) {
    for (double v : {value, -value}) {
      const std::string text = format_number(v);
      // strtod also reads exponents, so the round trip alone would not notice one.
      EXPECT_EQ(text.find_first_of("eE"), std::string::npos) << text;
      // Exact equality is meant: one digit too few would give a neighbouring double.
      EXPECT_EQ(std::strtod(text.c_str(), nullptr), v) << text;
    }
  }
}

}  // namespace
}  // namespace gapforge::engine
