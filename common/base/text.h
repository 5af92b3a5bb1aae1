#pragma once
// Text helpers every component shares.
#include <string>
#include <string_view>

namespace halvex {

// Removes leading and trailing white space: blanks, tabs, line breaks and the
// other white-space characters of Unicode (UTF-8). Stray bytes are kept.
std::string trimSpace(std::string_view s);

}  // namespace halvex
