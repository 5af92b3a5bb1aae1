/*
 * Turns a location id into a flag emoji, or into nothing. A small table is searched first and its
 * entry wins; an id it lacks must be on the country list, and its letters are then shifted into
 * the regional-indicator range. UK and EU are not on that list, so they get a flag only through
 * the table.
 */
#include "interface/flags.h"

#include <array>
#include <string_view>
#include <utility>

namespace halvex::interface {
namespace {

// Ids whose flag is not their own letters (or that are not country codes).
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

// The officially assigned ISO 3166-1 alpha-2 codes: other letter pairs have no
// flag glyph and would show as two boxed letters.
constexpr std::string_view kCountries =
    "AD AE AF AG AI AL AM AO AQ AR AS AT AU AW AX AZ BA BB BD BE BF BG BH BI BJ BL BM BN BO BQ BR BS BT BV BW BY BZ "
    "CA CC CD CF CG CH CI CK CL CM CN CO CR CU CV CW CX CY CZ DE DJ DK DM DO DZ EC EE EG EH ER ES ET FI FJ FK FM FO "
    "FR GA GB GD GE GF GG GH GI GL GM GN GP GQ GR GS GT GU GW GY HK HM HN HR HT HU ID IE IL IM IN IO IQ IR IS IT JE "
    "JM JO JP KE KG KH KI KM KN KP KR KW KY KZ LA LB LC LI LK LR LS LT LU LV LY MA MC MD ME MF MG MH MK ML MM MN MO "
    "MP MQ MR MS MT MU MV MW MX MY MZ NA NC NE NF NG NI NL NO NP NR NU NZ OM PA PE PF PG PH PK PL PM PN PR PS PT PW "
    "PY QA RE RO RS RU RW SA SB SC SD SE SG SH SI SJ SK SL SM SN SO SR SS ST SV SX SY SZ TC TD TF TG TH TJ TK TL TM "
    "TN TO TR TT TV TW TZ UA UG UM US UY UZ VA VC VE VG VI VN VU WF WS YE YT ZA ZM ZW";

bool assignedCountry(QStringView id) {
  if (id.size() != 2) return false;
  for (QChar c : id) {
    if (c < u'A' || c > u'Z') return false;
  }
  // Each code and its space take three characters, so i lands on first letters. A piece of the
  // list that lost its final space would shift the codes after it.
  for (size_t i = 0; i + 1 < kCountries.size(); i += 3) {
    if (kCountries[i] == id[0] && kCountries[i + 1] == id[1]) return true;
  }
  return false;
}

}  // namespace

std::optional<QString> flag(QStringView id) {
  for (const auto& [key, text] : kFlags) {
    if (id == QStringView(key)) return QString::fromUcs4(text, 2);
  }
  if (!assignedCountry(id)) return std::nullopt;
  // assignedCountry has already held both letters to A to Z, so the subtraction gives 0 to 25. For
  // "DE" the offsets are 3 and 4: U+1F1E9 and U+1F1EA.
  const char32_t letters[2] = {U'\U0001F1E6' + static_cast<char32_t>(id[0].unicode() - u'A'),
                               U'\U0001F1E6' + static_cast<char32_t>(id[1].unicode() - u'A')};
  return QString::fromUcs4(letters, 2);
}

}  // namespace halvex::interface
