#pragma once
// Location id → flag emoji. A literal table: "UK" is the Union flag (G B), so
// flags cannot be computed from the id's letters.
#include <QString>
#include <QStringView>
#include <optional>

namespace halvex::interface {

// The flag of a location id, matched exactly (upper case, no trimming); none
// for ids outside the table.
std::optional<QString> flag(QStringView id);

}  // namespace halvex::interface
