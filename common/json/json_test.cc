/*
 * Runs text through the reader into a small record, and values through the writer into text,
 * comparing both with exact results. Two parameterized tables carry most of the decoding cases: a
 * row is parsed, the tree is decoded by decodeRec, and a failure of either step ends up in one
 * Status, so a row states only whether the whole path succeeds. The separate tests cover what a
 * row cannot express, such as parseFirst, exact member names, trees built by hand and the writer.
 * Each test builds its own values, so their order does not matter.
 */
#include "json/json.h"

#include <gtest/gtest.h>

#include <string>

namespace halvex::json {
namespace {

using namespace std::string_literals;

// The defaults are part of the tests: a member that is absent or null must leave them, so "", 0
// and an empty optional mean "not touched".
struct Rec {
  std::string type;
  std::optional<std::string> location;
  int mtu = 0;
  std::vector<std::string> dns;
};

// Relies on decodeObject's default of folded names. The record is not cleared first, so a second
// decode into it keeps whatever the new input does not mention.
Status decodeRec(const Value& v, Rec& r) {
  return decodeObject(v, {field("type", r.type), field("location", r.location), field("mtu", r.mtu),
                          field("dns", r.dns)});
}

// The last three fields are compared only when ok is true; failing rows merely fill them in. The
// input is a C string and ends at its first NUL, so rows that need that byte belong in
// HostileCase.
struct DecodeCase {
  const char* name;
  const char* input;
  bool ok;
  const char* type;
  const char* location;  // nullptr = absent
  int mtu;
};

// GoogleTest finds this through the argument's namespace, so it must stay beside the type;
// failures then show the row's name.
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

class DecodeTable : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTable, AppliesDecodingRules) {
  const DecodeCase& c = GetParam();
  Rec r;
  auto v = parse(c.input);
  // A parse failure becomes the Status directly, because there is no value to hand to decodeRec.
  Status st = v ? decodeRec(*v, r) : Status(std::unexpected(v.error()));
  // error() may be called only on a failed Status, hence the check before the message is built.
  ASSERT_EQ(st.has_value(), c.ok) << (st ? "" : st.error().text());
  if (!c.ok) return;
  EXPECT_EQ(r.type, c.type);
  if (c.location) {
    ASSERT_TRUE(r.location.has_value());
    EXPECT_EQ(*r.location, c.location);
  } else {
    // An explicit null must leave the optional empty, not turn it into an empty string.
    EXPECT_FALSE(r.location.has_value());
  }
  EXPECT_EQ(r.mtu, c.mtu);
}

// The name column becomes the test's name, so it must be unique and hold only letters, digits and
// underscores. In last_wins_across_case all three spellings reach the one field in input order: A,
// then B, then C, which stays.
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

// Hostile or unusual input: what is not JSON is refused, what is valid JSON is
// read (leniently where our rules say so), and every tree stays bounded.
struct HostileCase {
  const char* name;
  // A std::string, so that literals with the s suffix keep an embedded NUL and the bytes after it.
  std::string input;
  // Written as {} in a row, this means the defaults: 128 levels and 100000 values.
  Limits limits;
  bool ok;
  std::string typeOrError;  // the decoded type, or the start of the error
};

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

class HostileTable : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileTable, RefusesOrReads) {
  const HostileCase& c = GetParam();
  Rec r;
  auto v = parse(c.input, c.limits);
  Status st = v ? decodeRec(*v, r) : Status(std::unexpected(v.error()));
  ASSERT_EQ(st.has_value(), c.ok) << (st ? "" : st.error().text());
  // Success compares the whole type, failure only a prefix, so a row ending in "invalid JSON: "
  // accepts any detail after it. substr clamps to the length, so a shorter message simply compares
  // unequal.
  if (c.ok) EXPECT_EQ(r.type, c.typeOrError);
  else EXPECT_EQ(st.error().text().substr(0, c.typeOrError.size()), c.typeOrError);
}

// nested(2, "[", "]") gives [[0]]; with an opening that includes an empty member name it nests
// objects instead.
std::string nested(size_t depth, const std::string& open, const std::string& close) {
  std::string s;
  for (size_t i = 0; i < depth; ++i) s += open;
  s += "0";
  for (size_t i = 0; i < depth; ++i) s += close;
  return s;
}

const std::string kDeep = nested(127, "[", "]");  // with the object around it: 128 levels

// depth_over_the_limit adds one array to kDeep: 1 object + 1 + 127 = 129 levels.
// values_at_the_limit counts the object, "A", the array and three numbers, 6 in all; a fourth
// number makes 7. The unclosed arrays must fail on depth, before their missing ends are noticed.
// An oversized number passes under an unknown name but is still refused for an int field.
INSTANTIATE_TEST_SUITE_P(
    Input, HostileTable,
    ::testing::Values(
        HostileCase{"byte_order_mark", "\xEF\xBB\xBF{\"type\":\"A\"}", {}, false, "invalid JSON: byte order mark"},
        HostileCase{"nul_then_garbage", "{\"type\":\"A\"}\0garbage"s, {}, false, "invalid JSON: NUL byte"},
        HostileCase{"nul_at_the_end", "{\"type\":\"A\"}\0"s, {}, false, "invalid JSON: NUL byte"},
        HostileCase{"garbage_after_value", "{\"type\":\"A\"}x", {}, false, "invalid JSON: "},
        HostileCase{"lone_high_surrogate", R"({"type":"a\ud800b"})", {}, true, "a\xEF\xBF\xBD" "b"},
        HostileCase{"lone_low_surrogate", R"({"type":"\uDC00"})", {}, true, "\xEF\xBF\xBD"},
        HostileCase{"high_surrogate_twice", R"({"type":"\ud800\ud800"})", {}, true, "\xEF\xBF\xBD\xEF\xBF\xBD"},
        HostileCase{"high_surrogate_at_the_end", R"({"type":"\ud83d"})", {}, true, "\xEF\xBF\xBD"},
        HostileCase{"surrogate_pair", R"({"type":"\ud83d\ude00"})", {}, true, "\xF0\x9F\x98\x80"},
        HostileCase{"escaped_backslash_before_u", R"({"type":"\\ud800"})", {}, true, "\\ud800"},
        HostileCase{"huge_number_ignored", R"({"type":"A","x":1e999})", {}, true, "A"},
        HostileCase{"huge_negative_number_ignored", R"({"type":"A","x":[-1e999]})", {}, true, "A"},
        HostileCase{"huge_number_in_a_string_kept", R"({"type":"1e999"})", {}, true, "1e999"},
        HostileCase{"huge_number_into_an_int", R"({"mtu":1e999})", {}, false,
                    "json: cannot decode number into \"mtu\" of type int"},
        HostileCase{"malformed_huge_number", R"({"x":1.e999})", {}, false, "invalid JSON: "},
        HostileCase{"tiny_number_ignored", R"({"type":"A","x":1e-999})", {}, true, "A"},
        HostileCase{"depth_at_the_limit", R"({"type":"A","x":)" + kDeep + "}", {}, true, "A"},
        HostileCase{"depth_over_the_limit", R"({"type":"A","x":[)" + kDeep + "]}", {}, false,
                    "invalid JSON: nested deeper than 128 levels"},
        HostileCase{"deep_arrays", nested(400000, "[", "]"), {}, false, "invalid JSON: nested deeper"},
        HostileCase{"deep_objects", nested(400000, R"({"":)", "}"), {}, false, "invalid JSON: nested deeper"},
        HostileCase{"unclosed_deep_arrays", std::string(400000, '['), {}, false, "invalid JSON: nested deeper"},
        HostileCase{"values_at_the_limit", R"({"type":"A","x":[1,2,3]})", Limits{.maxValues = 6}, true, "A"},
        HostileCase{"values_over_the_limit", R"({"type":"A","x":[1,2,3,4]})", Limits{.maxValues = 6}, false,
                    "invalid JSON: more than 6 values"},
        HostileCase{"members_count_as_values", R"({"type":"A","b":1,"c":2,"d":3,"e":4,"f":5})",
                    Limits{.maxValues = 5}, false, "invalid JSON: more than 5 values"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(Decode, ParseFirstRefusesAByteOrderMark) {
  // Only what follows the value is ignored; what stands before it still counts.
  EXPECT_FALSE(parseFirst("\xEF\xBB\xBF{}"));
  EXPECT_TRUE(parseFirst("{}\0garbage"s));  // what follows the value is never looked at
}

// Trees are also built by hand (copies, the decoders' own records); taking a
// very deep one apart must not use the stack per level.
TEST(Tree, DeepTreeIsDestroyedWithoutRecursion) {
  Value v;
  for (int i = 0; i < 1000000; ++i) {
    Value outer;
    // Alternating the two containers makes the teardown pass through both items and members.
    if (i % 2) {
      outer.kind = Value::Kind::Array;
      // The move is essential: the defaulted copy would descend through every level and duplicate
      // the tree on each round.
      outer.items.push_back(std::move(v));
    } else {
      outer.kind = Value::Kind::Object;
      outer.members.push_back(Member{"", std::move(v)});
    }
    v = std::move(outer);
  }
  // The defaulted move assignment releases the old child through its vector, so it is that child's
  // destructor that must take the remaining levels apart iteratively.
  v = Value{};  // the old tree goes here
  EXPECT_TRUE(v.isNull());
}

TEST(Decode, InvalidUtf8InStringsBecomesReplacementCharacter) {
  // The literal is split because b is a hex digit and would be read as part of \xff. The \xc3
  // opens a two-byte sequence but is followed by the closing quote, which must still end the
  // string.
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
  // White space alone holds no value, so even the lenient reader fails here.
  EXPECT_EQ(parseFirst("   ").error().text(), "unexpected end of JSON input");
}

// Under folded names this input would fail: TYPE would replace A with B, and the string in Mtu
// would be refused for an int.
TEST(Decode, ExactNamesLeaveOtherSpellingsAlone) {
  Rec r;
  auto v = parse(R"({"type":"A","TYPE":"B","Mtu":"not a number"})");
  ASSERT_TRUE(v);
  ASSERT_TRUE(decodeObject(*v, {field("type", r.type), field("mtu", r.mtu)}, Names::Exact));
  EXPECT_EQ(r.type, "A");
  EXPECT_EQ(r.mtu, 0);
}

TEST(Decode, StringListNullItemsAndWrongKinds) {
  Rec r;
  ASSERT_TRUE(decodeRec(*parse(R"({"dns":["10.0.0.1",null]})"), r));
  // The null item keeps its place as an empty string, so later entries would not shift.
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
  // C1 controls (CSI is C2 9B) and DEL are escaped; a no-break space (C2 A0) stays.
  EXPECT_EQ(quote("a\xC2\x9B" "31m\x7F\xC2\x80\xC2\x9F\xC2\xA0z"), "\"a\\u009b31m\\u007f\\u0080\\u009f\xC2\xA0z\"");
}

TEST(Encode, WriterIsCompactWithCommasInPlace) {
  Writer w;
  w.beginObject().key("dns").beginObject().key("S1").null().key("S2").stringList({"D"}).endObject();
  // The comma before "ipv6" depends on the outer object's state surviving the nested one. The
  // number is 2^64 - 1, beyond int64_t and not exact in a double, so it shows that unsigned values
  // are written as integers.
  w.key("ipv6").beginObject().endObject().key("n").number(uint64_t{18446744073709551615u}).endObject();
  EXPECT_EQ(w.str(), R"({"dns":{"S1":null,"S2":["D"]},"ipv6":{},"n":18446744073709551615})");
}

}  // namespace
}  // namespace halvex::json
