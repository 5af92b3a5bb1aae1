/*
 * Pins the palette to exact 8-bit colours and the flag lookup to exact code points. Both tests
 * walk a table of rows and print the row's name or id on a mismatch, so a new case is just a new
 * row.
 */
#include <gtest/gtest.h>

#include "interface/flags.h"
#include "interface/palette.h"

namespace halvex::interface {
namespace {

// The palette is written in fractions, and this checks how they round: the red of bg, 0.043 * 255
// = 10.97, becomes 11, or 0x0B. The leading FF is the alpha, so a translucent colour fails too.
TEST(Palette, EachColourIsOpaqueWithItsEightBitValue) {
  const struct {
    const char* name;
    QColor colour;
    QRgb want;
  } rows[] = {
      {"bg", Palette::bg, 0xFF0B1512},           {"surface", Palette::surface, 0xFF12201B},
      {"border", Palette::border, 0xFF1F3129},   {"text", Palette::text, 0xFFECFDF5},
      {"muted", Palette::muted, 0xFF8AA39A},     {"primary", Palette::primary, 0xFF10B981},
      {"primaryStrong", Palette::primaryStrong, 0xFF059669},
      {"highlight", Palette::highlight, 0xFFBEF264}, {"danger", Palette::danger, 0xFFF87171},
      {"warning", Palette::warning, 0xFFF59E0B},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(r.colour.spec(), QColor::Rgb) << r.name;
    EXPECT_EQ(r.colour.rgba(), r.want) << r.name << " is " << r.colour.name(QColor::HexArgb).toStdString();
  }
}

TEST(Flags, TableFirstThenCountryCodes) {
  const struct {
    const char* id;
    std::optional<std::u32string> want;
  } rows[] = {
      {"US", U"\U0001F1FA\U0001F1F8"}, {"UK", U"\U0001F1EC\U0001F1E7"}, {"EU", U"\U0001F1EA\U0001F1FA"},
      {"SG", U"\U0001F1F8\U0001F1EC"}, {"BR", U"\U0001F1E7\U0001F1F7"}, {"JP", U"\U0001F1EF\U0001F1F5"},
      {"CL", U"\U0001F1E8\U0001F1F1"}, {"CA", U"\U0001F1E8\U0001F1E6"},
      // Any other assigned country code: its own two indicator letters.
      {"DE", U"\U0001F1E9\U0001F1EA"}, {"GB", U"\U0001F1EC\U0001F1E7"}, {"AD", U"\U0001F1E6\U0001F1E9"},
      {"ZW", U"\U0001F1FF\U0001F1FC"},
      // Letter pairs no country holds have no glyph; case and length are exact.
      {"XX", std::nullopt}, {"ZZ", std::nullopt}, {"AA", std::nullopt},
      {"us", std::nullopt}, {"Us", std::nullopt}, {"de", std::nullopt}, {" US", std::nullopt}, {"US ", std::nullopt},
      {"", std::nullopt}, {"D", std::nullopt}, {"USA", std::nullopt}, {"D\u00c9", std::nullopt},
  };
  for (const auto& r : rows) {
    const auto got = flag(QString::fromUtf8(r.id));
    // ASSERT ends the test on a mismatch, so r.want is not dereferenced below while empty.
    ASSERT_EQ(got.has_value(), r.want.has_value()) << r.id;
    if (got) {
      EXPECT_EQ(got->toStdU32String(), *r.want) << r.id;
    }
  }
}

}  // namespace
}  // namespace halvex::interface
