/*
 * Checks key parsing, derivation, generation and the key file against known vectors and against
 * the functions themselves. Alice's pair serves in many of the tests: its private key is not
 * clamped, so getting it back unchanged also shows that nothing clamps it on the way. The file
 * tests each work in a temporary directory of their own and look at what is left on disk as well
 * as at the returned pair or error.
 */
#include "keys/keys.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <ostream>

#include "base/files.h"

namespace halvex::keys {
namespace {

// RFC 7748, section 6.1: Alice's private key (not clamped) and public key.
constexpr const char* kAlicePrivateHex = "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a";
constexpr const char* kAlicePublicHex = "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a";
constexpr const char* kAlicePrivateB64 = "dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo=";

Key keyFromHex(std::string_view hex) {
  std::array<uint8_t, Key::kSize> b{};
  // Two digits make one byte, so hex must hold 64 of them.
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
  return Key(b);
}

// Rows with ok set must decode to Alice's private key; the rest must give the one fixed error.
struct ParseCase {
  std::string name;
  std::string text;
  bool ok;
};
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class ParseBase64Test : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseBase64Test, AcceptsOnlyPaddedStandardBase64Of32Bytes) {
  const ParseCase& c = GetParam();
  auto k = ParseBase64(c.text);
  if (c.ok) {
    ASSERT_TRUE(k) << k.error().text();
    EXPECT_EQ(k->Hex(), kAlicePrivateHex);
  } else {
    ASSERT_FALSE(k);
    EXPECT_EQ(k.error().text(), "invalid WireGuard key");
  }
}

// 31 and 33 bytes both encode to 44 characters, as 32 do, so the length of the text cannot tell
// them apart: the first ends in "==", the second has no padding. Line breaks inside are skipped by
// the decoder, a blank inside is not. Dropping the final "=" leaves 43 characters and is refused
// as well, since the padded variant is required.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseBase64Test,
    testing::Values(ParseCase{"plain", kAlicePrivateB64, true},
                    ParseCase{"surrounding_white_space", std::string(" \t\n") + kAlicePrivateB64 + " \r\n", true},
                    ParseCase{"line_breaks_inside", "dwdtCnMYpX08FsFyUbJm\r\nRd9ML4frwJkqsX\nf7pR25LCo=", true},
                    ParseCase{"space_inside", "dwdtCnMYpX08FsFyUbJm Rd9ML4frwJkqsXf7pR25LCo=", false},
                    ParseCase{"31_bytes", "dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LA==", false},
                    ParseCase{"33_bytes", "dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCoB", false},
                    ParseCase{"no_padding", "dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo", false},
                    ParseCase{"url_safe_alphabet", "-__7__v_-__7__v_-__7__v_-__7__v_-__7__v_-_8=", false},
                    ParseCase{"empty", "", false}, ParseCase{"only_space", "   \n", false},
                    ParseCase{"not_base64", "this is not a key at all, not even close!!!!", false}),
    [](const testing::TestParamInfo<ParseCase>& i) { return i.param.name; });

// The standard-alphabet twin of the URL-safe row above decodes.
TEST(ParseBase64, StandardAlphabetKeyDecodes) {
  auto k = ParseBase64("+//7//v/+//7//v/+//7//v/+//7//v/+//7//v/+/8=");
  ASSERT_TRUE(k);
  // The first group "+//7" stands for the values 62, 63, 63 and 59, which pack into fb ff fb.
  EXPECT_EQ(k->Hex(), "fbfffbfffbfffbfffbfffbfffbfffbfffbfffbfffbfffbfffbfffbfffbfffbff");
}

TEST(Key, HexIsLowercaseAndBase64RoundTrips) {
  Key k = keyFromHex(kAlicePublicHex);
  EXPECT_EQ(k.Hex(), kAlicePublicHex);
  std::string b64 = k.Base64();
  EXPECT_EQ(b64.size(), 44u);
  auto back = ParseBase64(b64);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, k);
}

TEST(FromPrivate, Rfc7748Vector) {
  auto p = FromPrivate(keyFromHex(kAlicePrivateHex));
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->Private.Hex(), kAlicePrivateHex);  // kept as given, not clamped
  EXPECT_EQ(p->Public.Hex(), kAlicePublicHex);
}

TEST(FromPrivate, UnclampedKeyHasThePublicKeyOfItsClampedForm) {
  Key raw = keyFromHex(kAlicePrivateHex);
  std::array<uint8_t, Key::kSize> b;
  std::copy(raw.bytes().begin(), raw.bytes().end(), b.begin());
  // Clamped by hand, in hex: 77 becomes 70 in the first byte and 2a becomes 6a in the last.
  b[0] &= 248;
  b[31] = static_cast<uint8_t>((b[31] & 127) | 64);
  auto clamped = FromPrivate(Key(b));
  ASSERT_TRUE(clamped);
  // If raw were clamped already, the comparison below would prove nothing.
  ASSERT_NE(clamped->Private, raw);
  EXPECT_EQ(clamped->Public, FromPrivate(raw)->Public);
}

TEST(Generate, ClampedAndConsistent) {
  // All zero at first, so the first round also shows that the new key is not zero.
  Key previous;
  for (int i = 0; i < 16; ++i) {
    auto p = Generate();
    ASSERT_TRUE(p) << p.error().text();
    auto b = p->Private.bytes();
    // A multiple of 8 has its low three bits clear; 64 to 127 has the top bit clear and the next
    // one set.
    EXPECT_EQ(b[0] % 8, 0);
    EXPECT_GE(b[31], 64);
    EXPECT_LE(b[31], 127);
    EXPECT_EQ(FromPrivate(p->Private)->Public, p->Public);
    EXPECT_NE(p->Private, previous);
    previous = p->Private;
  }
}

TEST(Sha256, KnownDigest) {
  const std::string abc = "abc";
  EXPECT_EQ(ToHex(Sha256(std::span(reinterpret_cast<const uint8_t*>(abc.data()), abc.size()))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

class LoadOrCreateTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so the name needs a writable array.
    char tmpl[] = "/tmp/halvex-keys-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = joinPath(dir_, "device.key");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string dir_, path_;
};

TEST_F(LoadOrCreateTest, CreatesA44CharacterPrivateFileAndReadsItBack) {
  auto created = LoadOrCreate(path_);
  ASSERT_TRUE(created) << created.error().text();
  auto text = readFile(path_);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->size(), 44u);
  EXPECT_EQ(text->back(), '=');
  EXPECT_EQ(*text, created->Private.Base64());
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // The mask keeps the set-id and sticky bits in, so exactly owner read and write is required.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // The file exists now, so this call takes the reading path and derives the public key anew.
  auto again = LoadOrCreate(path_);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Private, created->Private);
  EXPECT_EQ(again->Public, created->Public);
}

TEST_F(LoadOrCreateTest, AcceptsWhiteSpaceAroundAndKeepsUnclampedKey) {
  for (std::string content : {std::string(kAlicePrivateB64) + "\n", std::string("  ") + kAlicePrivateB64 + "  "}) {
    ASSERT_TRUE(writeFile(path_, content, 0600));
    auto p = LoadOrCreate(path_);
    ASSERT_TRUE(p) << p.error().text();
    EXPECT_EQ(p->Private.Hex(), kAlicePrivateHex);
    EXPECT_EQ(p->Public.Hex(), kAlicePublicHex);
    EXPECT_EQ(*readFile(path_), content);  // only read, never rewritten
  }
}

TEST_F(LoadOrCreateTest, CorruptFileIsReportedAndLeftAlone) {
  for (std::string content : {std::string(), std::string("dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LA=="),
                              std::string("garbage\n")}) {
    // 0644 differs from the 0600 of a newly created file, so a replacement would show in the mode
    // below.
    ASSERT_TRUE(writeFile(path_, content, 0644));
    auto p = LoadOrCreate(path_);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().text(), "device key " + path_ + " is corrupt: invalid WireGuard key");
    EXPECT_EQ(*readFile(path_), content);
    struct stat st {};
    ASSERT_EQ(::stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
  }
}

TEST_F(LoadOrCreateTest, MissingDirectoryIsAnError) {
  auto p = LoadOrCreate(joinPath(dir_, "absent/device.key"));
  ASSERT_FALSE(p);
  // The read reports absence here too, so a key is generated and the exclusive create is what
  // fails; its error comes back and no directory is made.
  EXPECT_NE(p.error().text().find("No such file or directory"), std::string::npos) << p.error().text();
  EXPECT_FALSE(std::filesystem::exists(joinPath(dir_, "absent")));
}

TEST_F(LoadOrCreateTest, UnreadableFileIsNotReplaced) {
  // A directory where the key should be: reading fails for another reason than absence.
  ASSERT_TRUE(std::filesystem::create_directory(path_));
  auto p = LoadOrCreate(path_);
  ASSERT_FALSE(p);
  EXPECT_NE(p.error().text().find(path_), std::string::npos) << p.error().text();
  EXPECT_TRUE(std::filesystem::is_directory(path_));
}

}  // namespace
}  // namespace halvex::keys
