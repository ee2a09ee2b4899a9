// Numbers as users see them in reprs, warnings and number-to-text labels: the shortest digits that
// read back as the same double, written out positionally ("1", "0.0000001", "1" + 23 zeros for 1e23),
// with "NaN", "inf", "-inf" and "-0" as special cases.
#pragma once

#include <string>

namespace gapforge::engine {

std::string format_number(double value);

}  // namespace gapforge::engine
