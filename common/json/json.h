#pragma once
// The one JSON module of the agent. Reading keeps object members in input order
// so that decoding can apply our rules: member names match without regard to
// case, the last of repeated members wins, null leaves a field untouched, a value
// of the wrong kind fails, and invalid UTF-8 inside strings becomes U+FFFD.
// Writing is compact and escapes < > & U+2028 U+2029 so output is safe to embed.
// Everything read is hostile until checked: the tree's depth and size are
// bounded, and tearing down a tree never recurses.
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace halvex::json {

struct Member;

struct Value {
  enum class Kind { Null, Bool, Int, Uint, Float, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
  std::string str;
  std::vector<Value> items;
  std::vector<Member> members;  // input order, repeats kept

  Value() = default;
  Value(const Value&) = default;
  Value(Value&&) noexcept = default;
  Value& operator=(const Value&) = default;
  Value& operator=(Value&&) noexcept = default;
  // Iterative, so that no nesting can exhaust the stack.
  ~Value();

  bool isNull() const { return kind == Kind::Null; }
};

// A named object member. Not std::pair: a pair may not hold the still
// incomplete Value, which some standard libraries reject.
struct Member {
  std::string first;
  Value second;
};

const char* kindName(Value::Kind k);

// Bounds on what one parse may build; exceeding one is a decode error.
struct Limits {
  size_t maxDepth = 128;      // nested arrays and objects
  size_t maxValues = 100000;  // every value, containers and members included
};

// Exactly one JSON value, white space around it allowed. A byte order mark or
// a NUL byte is refused; an escaped lone surrogate reads as U+FFFD and a
// number beyond the range of a double as the largest finite one of its sign.
Expected<Value> parse(std::string_view text, const Limits& limits = {});
// The first JSON value of text; whatever follows it is not looked at.
Expected<Value> parseFirst(std::string_view text, const Limits& limits = {});

// Replaces every byte that is not part of valid UTF-8 with U+FFFD.
std::string sanitizeUtf8(std::string_view in);

// Member names compare this way when decoding: ASCII letters without regard to case.
bool equalFold(std::string_view a, std::string_view b);

// ---- decoding into records ----

// One member of a record: its JSON name and how to store a (non-null) value.
struct Field {
  std::string_view name;
  std::function<Status(const Value&)> set;
};

// How member names meet field names: Folded is our rule; Exact serves readers
// that promised their own peers exact names.
enum class Names { Folded, Exact };

// Decodes an object (or null, which changes nothing) member by member.
Status decodeObject(const Value& v, std::initializer_list<Field> fields, Names names = Names::Folded);

Field field(std::string_view name, std::string& out);
Field field(std::string_view name, std::optional<std::string>& out);
Field field(std::string_view name, bool& out);
Field field(std::string_view name, std::optional<bool>& out);
Field field(std::string_view name, int& out);
Field field(std::string_view name, uint64_t& out);
Field field(std::string_view name, std::vector<std::string>& out);
Field field(std::string_view name, std::map<std::string, std::vector<std::string>>& out);

// A member holding a nested record or list of records, decoded by `decode`.
template <class T>
Field recordField(std::string_view name, T& out, Status (*decode)(const Value&, T&)) {
  return Field{name, [&out, decode](const Value& v) { return decode(v, out); }};
}
template <class T>
Field recordListField(std::string_view name, std::vector<T>& out, Status (*decode)(const Value&, T&)) {
  return Field{name, [&out, decode, name](const Value& v) -> Status {
                 if (v.kind != Value::Kind::Array)
                   return fail("json: cannot decode " + std::string(kindName(v.kind)) + " into \"" +
                               std::string(name) + "\" of type list");
                 out.clear();
                 for (const Value& item : v.items) {
                   T t{};
                   if (auto st = decode(item, t); !st) return st;
                   out.push_back(std::move(t));
                 }
                 return {};
               }};
}

// ---- writing ----

// Writes a JSON string literal with our escaping rules (invalid UTF-8 → U+FFFD).
void appendQuoted(std::string& out, std::string_view s);
std::string quote(std::string_view s);

// Compact writer; commas are placed automatically.
class Writer {
 public:
  Writer& beginObject();
  Writer& endObject();
  Writer& beginArray();
  Writer& endArray();
  Writer& key(std::string_view k);
  Writer& string(std::string_view s);
  Writer& number(uint64_t n);
  Writer& number(int64_t n);
  Writer& boolean(bool b);
  Writer& null();
  // Any value as read: members in their order, repeats kept, numbers in the
  // kind they were read as.
  Writer& value(const Value& v);
  Writer& stringList(const std::vector<std::string>& list);
  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void separate();
  std::string out_;
  std::vector<bool> first_;  // per open container: nothing written yet
  bool afterKey_ = false;
};

}  // namespace halvex::json
