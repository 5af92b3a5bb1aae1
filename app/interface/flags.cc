#include "interface/flags.h"

#include <array>
#include <utility>

namespace halvex::interface {
namespace {

// Two regional-indicator symbols each.
constexpr std::array<std::pair<char16_t const*, char32_t const*>, 8> kFlags{{
    {u"US", U"\U0001F1FA\U0001F1F8"},
    {u"UK", U"\U0001F1EC\U0001F1E7"},
    {u"EU", U"\U0001F1EA\U0001F1FA"},
    {u"SG", U"\U0001F1F8\U0001F1EC"},
    {u"BR", U"\U0001F1E7\U0001F1F7"},
    {u"JP", U"\U0001F1EF\U0001F1F5"},
    {u"CL", U"\U0001F1E8\U0001F1F1"},
    {u"CA", U"\U0001F1E8\U0001F1E6"},
}};

}  // namespace

std::optional<QString> flag(QStringView id) {
  for (const auto& [key, text] : kFlags) {
    if (id == QStringView(key)) return QString::fromUcs4(text, 2);
  }
  return std::nullopt;
}

}  // namespace halvex::interface
