/*
 * Parses JSON text into an ordered Value tree, decodes such trees into C++ variables and writes
 * JSON back out. Input goes through sanitizeUtf8 and lenient, then nlohmann's SAX parser drives a
 * TreeBuilder, which enforces the value and depth limits while the tree grows. decodeObject hands
 * each member to the setter that a field overload made for it. In the other direction Writer
 * appends to its output, places the commas and sends keys and strings through appendQuoted.
 */
#include "json/json.h"

#include <nlohmann/json.hpp>

#include <cctype>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#if defined(__APPLE__)
#include <xlocale.h>
#endif

namespace halvex::json {
namespace {

// Builds our ordered tree from nlohmann's SAX events.
class TreeBuilder {
 public:
  using number_integer_t = nlohmann::json::number_integer_t;
  using number_unsigned_t = nlohmann::json::number_unsigned_t;
  using number_float_t = nlohmann::json::number_float_t;
  using string_t = nlohmann::json::string_t;
  using binary_t = nlohmann::json::binary_t;

  explicit TreeBuilder(const Limits& limits) : limits_(limits) {}

  // Filled in place during the parse, so after a failure it holds a partial tree.
  Value root;
  std::string error;      // nlohmann's report
  std::string tooLarge;   // a bound of ours was exceeded

  bool null() { return put(Value{}); }
  bool boolean(bool b) {
    Value v;
    v.kind = Value::Kind::Bool;
    v.boolean = b;
    return put(std::move(v));
  }
  bool number_integer(number_integer_t n) {
    Value v;
    v.kind = Value::Kind::Int;
    v.i = n;
    return put(std::move(v));
  }
  bool number_unsigned(number_unsigned_t n) {
    Value v;
    v.kind = Value::Kind::Uint;
    v.u = n;
    return put(std::move(v));
  }
  bool number_float(number_float_t f, const string_t&) {
    Value v;
    v.kind = Value::Kind::Float;
    v.f = f;
    return put(std::move(v));
  }
  bool string(string_t& s) {
    Value v;
    v.kind = Value::Kind::String;
    v.str = std::move(s);
    return put(std::move(v));
  }
  // JSON text has no binary values; the SAX interface asks for this handler because of nlohmann's
  // binary formats.
  bool binary(binary_t&) { return false; }
  bool start_object(std::size_t) {
    Value v;
    v.kind = Value::Kind::Object;
    return open(std::move(v));
  }
  bool key(string_t& k) {
    // The member goes in with a null value, which slot() hands out to the value event that
    // follows. A repeated key gets a member of its own.
    stack_.back()->members.push_back(Member{std::move(k), Value{}});
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    Value v;
    v.kind = Value::Kind::Array;
    return open(std::move(v));
  }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    error = ex.what();
    return false;
  }

 private:
  // Where the next value goes: the root, a new last element of the open array, or the value of the
  // member key() has just added. Growing a list may move its elements, but the pointers in stack_
  // stay good: a container gets no new child while one of its children is still open.
  Value* slot() {
    if (stack_.empty()) return &root;
    Value* top = stack_.back();
    if (top->kind == Value::Kind::Array) {
      top->items.emplace_back();
      return &top->items.back();
    }
    return &top->members.back().second;
  }
  // Counts scalars and containers alike, but not keys. With maxValues 3, [1,2] just fits (the
  // array and two numbers) and [1,2,3] fails at its last element.
  bool count() {
    if (++values_ <= limits_.maxValues) return true;
    tooLarge = "invalid JSON: more than " + std::to_string(limits_.maxValues) + " values";
    return false;
  }
  bool put(Value v) {
    if (!count()) return false;
    *slot() = std::move(v);
    return true;
  }
  bool open(Value v) {
    // Checked before the push, so exactly maxDepth containers may be open at once: with 2, [[1]]
    // passes and [[[1]]] fails.
    if (stack_.size() >= limits_.maxDepth) {
      tooLarge = "invalid JSON: nested deeper than " + std::to_string(limits_.maxDepth) + " levels";
      return false;
    }
    if (!count()) return false;
    // The pointer kept must lead to the value's final place in the tree, not to the local v,
    // because children are added through it.
    Value* s = slot();
    *s = std::move(v);
    stack_.push_back(s);
    return true;
  }
  Limits limits_;
  size_t values_ = 0;
  // Open containers, outermost first. The first entry points at root itself, so the builder must
  // not be moved during a parse.
  std::vector<Value*> stack_;
};

// True for an empty text as well, which parseImpl therefore reports as an unexpected end of input.
bool onlySpace(std::string_view s) {
  for (char c : s)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
  return true;
}

std::string cleanMessage(const std::string& what) {
  // nlohmann prefixes "[json.exception.parse_error.101] "; keep the plain sentence.
  auto close = what.find("] ");
  std::string msg = close == std::string::npos ? what : what.substr(close + 2);
  return "invalid JSON: " + msg;
}

// Value of the four hex digits at s[at], or -1 when fewer than four bytes are left or one is no
// hex digit. "00e9" gives 14 * 16 + 9 = 233.
int hex4(std::string_view s, size_t at) {
  if (at + 4 > s.size()) return -1;
  int v = 0;
  for (size_t k = at; k < at + 4; ++k) {
    char c = s[k];
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool isJsonNumber(std::string_view t) {
  size_t i = 0;
  auto digits = [&] {
    size_t from = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    return i > from;
  };
  if (i < t.size() && t[i] == '-') ++i;
  // A leading zero stands alone: in 012 the 0 is taken, nothing below accepts the 1, and the final
  // length check fails.
  if (i < t.size() && t[i] == '0') ++i;
  else if (!digits()) return false;
  if (i < t.size() && t[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == t.size();
}

// The C locale is made once and kept for the life of the process, so the decimal point is a dot
// whatever locale the program has set. 1e999 gives infinity and counts; 1e-999 comes out as zero
// or tiny and does not.
bool overflowsDouble(std::string_view token) {
  static locale_t c = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  std::string t(token);
  double d = c ? ::strtod_l(t.c_str(), nullptr, c) : std::strtod(t.c_str(), nullptr);
  return std::isinf(d);
}

// nlohmann refuses two things that are valid JSON: an escaped lone surrogate
// (read as U+FFFD, as every other bad UTF-8) and a number beyond the range of
// a double (read as the largest finite one: such a number fits no field we
// decode, so it only matters where it is ignored). Rewrites them; anything
// else is left to the parser.
std::string lenient(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool inString = false;
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (inString) {
      // A quote seen here is unescaped, as the code below consumes a backslash together with the
      // byte after it.
      if (c == '"') inString = false;
      if (c != '\\' || i + 1 >= s.size()) {
        out.push_back(c);
        ++i;
        continue;
      }
      if (s[i + 1] == 'u') {
        int cp = hex4(s, i + 2);
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          int low = i + 7 < s.size() && s[i + 6] == '\\' && s[i + 7] == 'u' ? hex4(s, i + 8) : -1;
          if (low >= 0xDC00 && low <= 0xDFFF) {
            out.append(s.substr(i, 12));
            i += 12;
            continue;
          }
        }
        if (cp >= 0xD800 && cp <= 0xDFFF) {
          out.append("\\ufffd");
          i += 6;
          continue;
        }
      }
      out.append(s.substr(i, 2));
      i += 2;
      continue;
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      size_t end = i;
      // Takes the longest run of number characters, so a malformed 1-2 stays one token, fails
      // isJsonNumber and reaches the parser unchanged to be refused there.
      while (end < s.size() && (std::isdigit(static_cast<unsigned char>(s[end])) || s[end] == '-' || s[end] == '+' ||
                                s[end] == '.' || s[end] == 'e' || s[end] == 'E'))
        ++end;
      std::string_view token = s.substr(i, end - i);
      if (isJsonNumber(token) && overflowsDouble(token))
        out.append(token[0] == '-' ? "-1.7976931348623157e308" : "1.7976931348623157e308");
      else out.append(token);
      i = end;
      continue;
    }
    if (c == '"') inString = true;
    out.push_back(c);
    ++i;
  }
  return out;
}

// Common body of parse and parseFirst; strict decides whether anything but white space may follow
// the first value.
Expected<Value> parseImpl(std::string_view text, bool strict, const Limits& limits) {
  if (onlySpace(text)) return fail("unexpected end of JSON input");
  // nlohmann skips a byte order mark and stops at a NUL byte as if the input
  // ended there; neither is JSON.
  if (text.starts_with("\xEF\xBB\xBF")) return fail("invalid JSON: byte order mark before the value");
  // The non-strict form ignores what follows the first value, so a NUL there does no harm to the
  // result.
  if (strict && text.find('\0') != std::string_view::npos) return fail("invalid JSON: NUL byte in the input");
  // Sanitising goes first: it copies ASCII as it is, so the escapes and numbers that lenient looks
  // for are still there.
  std::string clean = lenient(sanitizeUtf8(text));
  TreeBuilder b(limits);
  bool ok = nlohmann::json::sax_parse(clean, &b, nlohmann::json::input_format_t::json, strict);
  // Tested before ok: when TreeBuilder stops the parse by returning false, nlohmann raises no
  // parse error and b.error is empty.
  if (!b.tooLarge.empty()) return fail(b.tooLarge);
  if (!ok) return fail(cleanMessage(b.error));
  return std::move(b.root);
}

}  // namespace

// Folds ASCII letters only; other bytes must be identical, so accented letters in different case
// do not match.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

namespace {

// Reads, for instance: json: cannot decode string into "port" of type int.
std::unexpected<Error> kindError(const Value& v, std::string_view name, std::string_view want) {
  return fail("json: cannot decode " + std::string(kindName(v.kind)) + " into \"" + std::string(name) +
              "\" of type " + std::string(want));
}

}  // namespace

const char* kindName(Value::Kind k) {
  switch (k) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return "bool";
    // The three number kinds are a split of ours, so messages use JSON's single name.
    case Value::Kind::Int:
    case Value::Kind::Uint:
    case Value::Kind::Float: return "number";
    case Value::Kind::String: return "string";
    case Value::Kind::Array: return "array";
    case Value::Kind::Object: return "object";
  }
  return "value";
}

Value::~Value() {
  auto nested = [](const Value& v) { return !v.items.empty() || !v.members.empty(); };
  // The clear() calls below run this destructor for each child, so a leaf has to return before a
  // work list is made.
  if (!nested(*this)) return;
  // Children that hold children of their own move to a work list; each is
  // taken apart there, so destruction never goes deeper than one level.
  std::vector<Value> pending;
  auto takeApart = [&](Value& v) {
    for (Value& item : v.items)
      if (nested(item)) pending.push_back(std::move(item));
    for (Member& m : v.members)
      if (nested(m.second)) pending.push_back(std::move(m.second));
    v.items.clear();
    v.members.clear();
  };
  takeApart(*this);
  while (!pending.empty()) {
    // Taken out of the list first, because takeApart may grow pending and a reference to its last
    // element would then dangle.
    Value v = std::move(pending.back());
    pending.pop_back();
    takeApart(v);
  }
}

Expected<Value> parse(std::string_view text, const Limits& limits) { return parseImpl(text, true, limits); }
Expected<Value> parseFirst(std::string_view text, const Limits& limits) { return parseImpl(text, false, limits); }

// Copies valid UTF-8 and puts U+FFFD in place of each byte that is part of none. That mark takes
// three bytes, so the result can be up to three times as long as the input.
std::string sanitizeUtf8(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  const auto* s = reinterpret_cast<const unsigned char*>(in.data());
  size_t n = in.size();
  size_t i = 0;
  while (i < n) {
    unsigned char c = s[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    size_t len = 0;
    uint32_t min = 0, cp = 0;
    // C0, C1, F5 to FF and stray continuation bytes match no branch: len stays 0 and the byte is
    // replaced. min is the smallest code the length may carry, so the overlong E0 80 80, which
    // decodes to 0, fails against 0x800.
    if (c >= 0xC2 && c <= 0xDF) len = 2, min = 0x80, cp = c & 0x1F;
    else if (c >= 0xE0 && c <= 0xEF) len = 3, min = 0x800, cp = c & 0x0F;
    else if (c >= 0xF0 && c <= 0xF4) len = 4, min = 0x10000, cp = c & 0x07;
    bool ok = len > 0 && i + len <= n;
    for (size_t k = 1; ok && k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) ok = false;
      else cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    // Surrogates are no characters in UTF-8: ED A0 80 decodes to 0xD800 and is refused.
    if (ok && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    if (ok) {
      out.append(in.substr(i, len));
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      // Moves on by one byte only, so a good character behind a broken start survives: E2 41 gives
      // U+FFFD and then A.
      ++i;
    }
  }
  return out;
}

// Visits the members in tree order. Members without a field are skipped, and fields without a
// member leave their variables alone. A repeated key is applied each time, so with the field
// overloads below the last non-null one wins. The first error returns at once, with earlier
// members already stored.
Status decodeObject(const Value& v, std::initializer_list<Field> fields, Names names) {
  if (v.kind == Value::Kind::Null) return {};
  if (v.kind != Value::Kind::Object) return fail("json: cannot decode " + std::string(kindName(v.kind)) + " into an object");
  for (const auto& [name, value] : v.members) {
    const Field* match = nullptr;
    for (const Field& f : fields) {
      if (f.name == name) {
        match = &f;
        break;
      }
      // A folded match is only provisional: the first is kept while later fields are still tried
      // for the exact name. With fields id and ID, the key ID ends up at the second.
      if (!match && names == Names::Folded && equalFold(f.name, name)) match = &f;
    }
    // A null member counts as absent, so its variable keeps the value it had.
    if (!match || value.kind == Value::Kind::Null) continue;
    if (auto st = match->set(value); !st) return st;
  }
  return {};
}

// As in the other overloads, the setter holds a reference to out and a view of name; both must
// outlive the Field.
Field field(std::string_view name, std::string& out) {
  return Field{name, [&out, name](const Value& v) -> Status {
                 if (v.kind != Value::Kind::String) return kindError(v, name, "string");
                 out = v.str;
                 return {};
               }};
}

// decodeObject never passes a null on, so an optional that starts empty stays empty for an absent
// or null member, while "" sets it.
Field field(std::string_view name, std::optional<std::string>& out) {
  return Field{name, [&out, name](const Value& v) -> Status {
                 if (v.kind != Value::Kind::String) return kindError(v, name, "string");
                 out = v.str;
                 return {};
               }};
}

Field field(std::string_view name, bool& out) {
  return Field{name, [&out, name](const Value& v) -> Status {
                 if (v.kind != Value::Kind::Bool) return kindError(v, name, "bool");
                 out = v.boolean;
                 return {};
               }};
}

Field field(std::string_view name, std::optional<bool>& out) {
  return Field{name, [&out, name](const Value& v) -> Status {
                 if (v.kind != Value::Kind::Bool) return kindError(v, name, "bool");
                 out = v.boolean;
                 return {};
               }};
}

Field field(std::string_view name, int& out) {
  return Field{name, [&out, name](const Value& v) -> Status {
                 // The range is checked before the cast, so a number too large is refused and not
                 // wrapped. One written as 1.0 or 1e3 arrives as Float and is refused too,
                 // although it is whole.
                 if (v.kind == Value::Kind::Int && v.i >= std::numeric_limits<int>::min() &&
                     v.i <= std::numeric_limits<int>::max()) {
                   out = static_cast<int>(v.i);
                   return {};
                 }
                 if (v.kind == Value::Kind::Uint && v.u <= static_cast<uint64_t>(std::numeric_limits<int>::max())) {
                   out = static_cast<int>(v.u);
                   return {};
                 }
                 return kindError(v, name, "int");
               }};
}

Field field(std::string_view name, uint64_t& out) {
  return Field{name, [&out, name](const Value& v) -> Status {
                 if (v.kind == Value::Kind::Uint) {
                   out = v.u;
                   return {};
                 }
                 // Parsed text gives Int only for numbers with a minus sign, of which just -0
                 // passes here; a Value built in code may hold other non-negative ones.
                 if (v.kind == Value::Kind::Int && v.i >= 0) {
                   out = static_cast<uint64_t>(v.i);
                   return {};
                 }
                 return kindError(v, name, "uint64");
               }};
}

Field field(std::string_view name, std::vector<std::string>& out) {
  return Field{name, [&out, name](const Value& v) -> Status {
                 if (v.kind != Value::Kind::Array) return kindError(v, name, "list of strings");
                 // Collected aside and moved over at the end, so a bad item leaves out as it was.
                 // A null item becomes an empty string, which keeps the later items in their
                 // positions.
                 std::vector<std::string> list;
                 for (const Value& item : v.items) {
                   if (item.kind == Value::Kind::Null) {
                     list.emplace_back();
                     continue;
                   }
                   if (item.kind != Value::Kind::String) return kindError(item, name, "string");
                   list.push_back(item.str);
                 }
                 out = std::move(list);
                 return {};
               }};
}

Field field(std::string_view name, std::map<std::string, std::vector<std::string>>& out) {
  return Field{name, [&out, name](const Value& v) -> Status {
                 if (v.kind != Value::Kind::Object) return kindError(v, name, "object");
                 std::map<std::string, std::vector<std::string>> m;
                 for (const auto& [k, item] : v.members) {
                   std::vector<std::string> list;
                   if (item.kind != Value::Kind::Null) {
                     // Borrows the list overload for each entry, so an error names the outer field
                     // and not the key k. A null entry skips this and yields an empty list.
                     if (auto st = field(name, list).set(item); !st) return st;
                   }
                   m[k] = std::move(list);
                 }
                 out = std::move(m);
                 return {};
               }};
}

// Appends raw as a JSON string, quotes included, after sanitizing it; the checks on two- and
// three-byte characters below rely on that for well-formed sequences.
void appendQuoted(std::string& out, std::string_view raw) {
  static const char* hex = "0123456789abcdef";
  std::string s = sanitizeUtf8(raw);
  out.push_back('"');
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out.append("\\\""); continue;
      case '\\': out.append("\\\\"); continue;
      case '\n': out.append("\\n"); continue;
      case '\r': out.append("\\r"); continue;
      case '\t': out.append("\\t"); continue;
      // This break leaves only the switch and goes on to the checks below, whereas continue in the
      // other cases moves to the next byte.
      default: break;
    }
    if (c < 0x20 || c == 0x7F || c == '<' || c == '>' || c == '&') {
      out.append("\\u00");
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0xF]);
      continue;
    }
    // C1 controls (C2 80..C2 9F), CSI among them, would drive a terminal the
    // text is printed on.
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
      unsigned char d = static_cast<unsigned char>(s[i + 1]);
      out.append("\\u00");
      out.push_back(hex[d >> 4]);
      out.push_back(hex[d & 0xF]);
      ++i;
      continue;
    }
    // U+2028 and U+2029 (E2 80 A8 / E2 80 A9) break JavaScript string literals.
    if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      out.append(static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029");
      i += 2;
      continue;
    }
    out.push_back(static_cast<char>(c));
  }
  out.push_back('"');
}

std::string quote(std::string_view s) {
  std::string out;
  appendQuoted(out, s);
  return out;
}

// Runs before each key and value to place the comma. In {"a":1,"b":2} the first key finds the
// object still empty, the 1 finds afterKey_ set and clears it, and the second key adds the comma.
// At the top level first_ is empty and nothing is written.
void Writer::separate() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_.push_back(',');
    first_.back() = false;
  }
}

Writer& Writer::beginObject() {
  separate();
  out_.push_back('{');
  // One flag per open container, true until its first element. The matching end call pops it, so
  // begin and end calls must pair up.
  first_.push_back(true);
  return *this;
}
Writer& Writer::endObject() {
  out_.push_back('}');
  first_.pop_back();
  return *this;
}
Writer& Writer::beginArray() {
  separate();
  out_.push_back('[');
  first_.push_back(true);
  return *this;
}
Writer& Writer::endArray() {
  out_.push_back(']');
  first_.pop_back();
  return *this;
}
Writer& Writer::key(std::string_view k) {
  separate();
  appendQuoted(out_, k);
  out_.push_back(':');
  // Tells separate() that the next value belongs to this key and takes no comma.
  afterKey_ = true;
  return *this;
}
Writer& Writer::string(std::string_view s) {
  separate();
  appendQuoted(out_, s);
  return *this;
}
Writer& Writer::number(uint64_t n) {
  separate();
  out_.append(std::to_string(n));
  return *this;
}
Writer& Writer::number(int64_t n) {
  separate();
  out_.append(std::to_string(n));
  return *this;
}
// Writes a whole tree where a single value may stand, going through the same methods a caller
// would use, so commas and escaping come out alike.
Writer& Writer::value(const Value& v) {
  // Iterative like the tree's teardown: no nesting can exhaust the stack.
  struct Frame {
    // An open container and the index of its next child to write.
    const Value* v;
    size_t next;
  };
  auto open = [this](const Value& c, std::vector<Frame>& stack) {
    if (c.kind == Value::Kind::Object) beginObject();
    else beginArray();
    stack.push_back({&c, 0});
  };
  auto scalar = [this](const Value& x) {
    switch (x.kind) {
      case Value::Kind::Null: null(); break;
      case Value::Kind::Bool: boolean(x.boolean); break;
      case Value::Kind::Int: number(x.i); break;
      case Value::Kind::Uint: number(x.u); break;
      case Value::Kind::Float: {
        // The shortest text that reads back as the same number, free of the
        // locale. (Floating-point std::to_chars needs macOS 13.4.) nlohmann
        // writes a whole number with ".0", which our text never had.
        std::string text = nlohmann::json(x.f).dump();
        // 3.0 is written as 3 and so reads back as Uint, no longer as Float. NaN and infinity,
        // which JSON lacks, come from nlohmann as null.
        if (text.size() > 2 && text.ends_with(".0")) text.resize(text.size() - 2);
        // Needed here because the text is appended directly; the other cases reach separate()
        // through the method they call.
        separate();
        out_.append(text);
        break;
      }
      case Value::Kind::String: string(x.str); break;
      default: break;
    }
  };
  if (v.kind != Value::Kind::Object && v.kind != Value::Kind::Array) {
    scalar(v);
    return *this;
  }
  std::vector<Frame> stack;
  open(v, stack);
  while (!stack.empty()) {
    Frame& f = stack.back();
    const Value& c = *f.v;
    bool object = c.kind == Value::Kind::Object;
    size_t n = object ? c.members.size() : c.items.size();
    if (f.next == n) {
      if (object) endObject();
      else endArray();
      stack.pop_back();
      continue;
    }
    const Value* child = nullptr;
    if (object) {
      key(c.members[f.next].first);
      child = &c.members[f.next].second;
    } else {
      child = &c.items[f.next];
    }
    // Must come before open(), which pushes onto stack and may move its frames, leaving f
    // dangling.
    ++f.next;
    if (child->kind == Value::Kind::Object || child->kind == Value::Kind::Array) open(*child, stack);
    else scalar(*child);
  }
  return *this;
}

Writer& Writer::boolean(bool b) {
  separate();
  out_.append(b ? "true" : "false");
  return *this;
}
Writer& Writer::null() {
  separate();
  out_.append("null");
  return *this;
}
Writer& Writer::stringList(const std::vector<std::string>& list) {
  beginArray();
  for (const auto& s : list) string(s);
  return endArray();
}

}  // namespace halvex::json
