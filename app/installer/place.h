#pragma once
// Puts a copy of a bundle at its required place without ever leaving the user
// with no app: the copy goes to a hidden sibling first and replaces the old
// copy in one rename, so a failed copy leaves the old one as it was.
#include <optional>
#include <string>

namespace halvex::installer {

// None on success, otherwise what failed.
std::optional<std::string> placeTree(const std::string& source, const std::string& destination);

}  // namespace halvex::installer
