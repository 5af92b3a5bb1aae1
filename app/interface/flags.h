#pragma once
// Location id → flag emoji. "UK" is the Union flag (G B), so the table's
// special cases come first; any other assigned two-letter country code gets
// its two regional-indicator letters.
#include <QString>
#include <QStringView>
#include <optional>

namespace halvex::interface {

// The flag of a location id, matched exactly (upper case, no trimming); none
// for ids that are neither in the table nor an assigned country code.
std::optional<QString> flag(QStringView id);

}  // namespace halvex::interface
