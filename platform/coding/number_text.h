// Numbers as text, independent of the C library's locale.
#pragma once

#include <cstdint>
#include <string>

namespace platform::coding {

// The shortest decimal text that reads back as the same number, with ".0" on
// whole values ("1.5", "2.0", "1e+20"); "nan", "inf" and "-inf" otherwise.
std::string shortestText(double value);
std::string shortestText(float value);

}  // namespace platform::coding
