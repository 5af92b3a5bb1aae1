#include "json/json.h"

#include <gtest/gtest.h>

namespace halvex::json {
namespace {

struct Rec {
  std::string type;
  std::optional<std::string> location;
  int mtu = 0;
  std::vector<std::string> dns;
};

Status decodeRec(const Value& v, Rec& r) {
  return decodeObject(v, {field("type", r.type), field("location", r.location), field("mtu", r.mtu),
                          field("dns", r.dns)});
}

struct DecodeCase {
  const char* name;
  const char* input;
  bool ok;
  const char* type;
  const char* location;  // nullptr = absent
  int mtu;
};

void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

class DecodeTable : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTable, AppliesDecodingRules) {
  const DecodeCase& c = GetParam();
  Rec r;
  auto v = parse(c.input);
  Status st = v ? decodeRec(*v, r) : Status(std::unexpected(v.error()));
  ASSERT_EQ(st.has_value(), c.ok) << (st ? "" : st.error().text());
  if (!c.ok) return;
  EXPECT_EQ(r.type, c.type);
  if (c.location) {
    ASSERT_TRUE(r.location.has_value());
    EXPECT_EQ(*r.location, c.location);
  } else {
    EXPECT_FALSE(r.location.has_value());
  }
  EXPECT_EQ(r.mtu, c.mtu);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, DecodeTable,
    ::testing::Values(
        DecodeCase{"plain", R"({"type":"GET_STATUS"})", true, "GET_STATUS", nullptr, 0},
        DecodeCase{"caseless_names", R"({"TYPE":"A","Location":"BR","MTU":1420})", true, "A", "BR", 1420},
        DecodeCase{"last_wins_across_case", R"({"type":"A","TYPE":"B","type":"C"})", true, "C", nullptr, 0},
        DecodeCase{"null_leaves_empty", R"({"type":null,"location":null})", true, "", nullptr, 0},
        DecodeCase{"top_level_null", "null", true, "", nullptr, 0},
        DecodeCase{"unknown_members_ignored", R"({"type":"X","id":7,"nested":{"a":[1,2]}})", true, "X", nullptr, 0},
        DecodeCase{"whitespace_and_newline", " \t{\"type\":\"X\"}\r\n", true, "X", nullptr, 0},
        DecodeCase{"wrong_kind_type", R"({"type":5})", false, "", nullptr, 0},
        DecodeCase{"wrong_kind_mtu_string", R"({"mtu":"1420"})", false, "", nullptr, 0},
        DecodeCase{"float_into_int", R"({"mtu":1420.5})", false, "", nullptr, 0},
        DecodeCase{"not_an_object", R"(["type"])", false, "", nullptr, 0},
        DecodeCase{"empty", "", false, "", nullptr, 0},
        DecodeCase{"blank_line", "\n", false, "", nullptr, 0},
        DecodeCase{"two_values", R"({"type":"A"} {"type":"B"})", false, "", nullptr, 0},
        DecodeCase{"truncated", R"({"type":"A")", false, "", nullptr, 0}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(Decode, InvalidUtf8InStringsBecomesReplacementCharacter) {
  auto v = parse("{\"type\":\"a\xff" "b\xc3\"}");
  ASSERT_TRUE(v) << v.error().text();
  Rec r;
  ASSERT_TRUE(decodeRec(*v, r));
  EXPECT_EQ(r.type, "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
}

TEST(Decode, ParseFirstIgnoresTrailingContent) {
  auto v = parseFirst(R"({"type":"A"} trailing garbage)");
  ASSERT_TRUE(v) << v.error().text();
  Rec r;
  ASSERT_TRUE(decodeRec(*v, r));
  EXPECT_EQ(r.type, "A");
  EXPECT_EQ(parseFirst("   ").error().text(), "unexpected end of JSON input");
}

TEST(Decode, StringListNullItemsAndWrongKinds) {
  Rec r;
  ASSERT_TRUE(decodeRec(*parse(R"({"dns":["10.0.0.1",null]})"), r));
  EXPECT_EQ(r.dns, (std::vector<std::string>{"10.0.0.1", ""}));
  EXPECT_FALSE(decodeRec(*parse(R"({"dns":[1]})"), r));
  EXPECT_FALSE(decodeRec(*parse(R"({"dns":"10.0.0.1"})"), r));
}

TEST(Encode, EscapesHtmlSeparatorsControlsAndBadUtf8) {
  EXPECT_EQ(quote("<a>&b"), R"("\u003ca\u003e\u0026b")");
  EXPECT_EQ(quote("x\xE2\x80\xA8y\xE2\x80\xA9z"), R"("x\u2028y\u2029z")");
  EXPECT_EQ(quote("q\"\\\n\r\t\x01"), R"("q\"\\\n\r\t\u0001")");
  EXPECT_EQ(quote("bad\xff"), "\"bad\xEF\xBF\xBD\"");
  EXPECT_EQ(quote("Conexão"), "\"Conexão\"");
}

TEST(Encode, WriterIsCompactWithCommasInPlace) {
  Writer w;
  w.beginObject().key("dns").beginObject().key("S1").null().key("S2").stringList({"D"}).endObject();
  w.key("ipv6").beginObject().endObject().key("n").number(uint64_t{18446744073709551615u}).endObject();
  EXPECT_EQ(w.str(), R"({"dns":{"S1":null,"S2":["D"]},"ipv6":{},"n":18446744073709551615})");
}

}  // namespace
}  // namespace halvex::json
