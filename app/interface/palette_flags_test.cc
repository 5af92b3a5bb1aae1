#include <gtest/gtest.h>

#include "interface/flags.h"
#include "interface/palette.h"

namespace halvex::interface {
namespace {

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
  };
  for (const auto& r : rows) {
    EXPECT_EQ(r.colour.spec(), QColor::Rgb) << r.name;
    EXPECT_EQ(r.colour.rgba(), r.want) << r.name << " is " << r.colour.name(QColor::HexArgb).toStdString();
  }
}

TEST(Flags, LiteralTable) {
  const struct {
    const char* id;
    std::optional<std::u32string> want;
  } rows[] = {
      {"US", U"\U0001F1FA\U0001F1F8"}, {"UK", U"\U0001F1EC\U0001F1E7"}, {"EU", U"\U0001F1EA\U0001F1FA"},
      {"SG", U"\U0001F1F8\U0001F1EC"}, {"BR", U"\U0001F1E7\U0001F1F7"}, {"JP", U"\U0001F1EF\U0001F1F5"},
      {"CL", U"\U0001F1E8\U0001F1F1"}, {"CA", U"\U0001F1E8\U0001F1E6"},
      // The Union flag is keyed by "UK", not by its indicator letters.
      {"GB", std::nullopt},
      {"us", std::nullopt}, {"Us", std::nullopt}, {" US", std::nullopt}, {"US ", std::nullopt},
      {"DE", std::nullopt}, {"", std::nullopt}, {"USA", std::nullopt},
  };
  for (const auto& r : rows) {
    const auto got = flag(QString::fromLatin1(r.id));
    ASSERT_EQ(got.has_value(), r.want.has_value()) << r.id;
    if (got) {
      EXPECT_EQ(got->toStdU32String(), *r.want) << r.id;
    }
  }
}

}  // namespace
}  // namespace halvex::interface
