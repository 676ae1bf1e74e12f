// Locale-independent number texts.
#pragma once

#include <string>

namespace foundation {

// The shortest decimal text that reads back (with std::from_chars or strtod
// in the "C" locale) to exactly the same double: 0.1 -> "0.1",
// 1.5 -> "1.5", 100 -> "100", 1e+21 -> "1e+21".  Fixed notation is chosen
// unless scientific notation is shorter.  Not-a-number gives "nan", the
// infinities "inf" and "-inf".
std::string shortestDecimalString(double value);

}  // namespace foundation
