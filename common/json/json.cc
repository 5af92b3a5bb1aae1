#include "json/json.h"

#include <nlohmann/json.hpp>

#include <cstring>
#include <limits>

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

  Value root;
  std::string error;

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
  bool binary(binary_t&) { return false; }
  bool start_object(std::size_t) {
    Value v;
    v.kind = Value::Kind::Object;
    return open(std::move(v));
  }
  bool key(string_t& k) {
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
  Value* slot() {
    if (stack_.empty()) return &root;
    Value* top = stack_.back();
    if (top->kind == Value::Kind::Array) {
      top->items.emplace_back();
      return &top->items.back();
    }
    return &top->members.back().second;
  }
  bool put(Value v) {
    *slot() = std::move(v);
    return true;
  }
  bool open(Value v) {
    Value* s = slot();
    *s = std::move(v);
    stack_.push_back(s);
    return true;
  }
  std::vector<Value*> stack_;
};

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

Expected<Value> parseImpl(std::string_view text, bool strict) {
  if (onlySpace(text)) return fail("unexpected end of JSON input");
  std::string clean = sanitizeUtf8(text);
  TreeBuilder b;
  bool ok = nlohmann::json::sax_parse(clean, &b, nlohmann::json::input_format_t::json, strict);
  if (!ok) return fail(cleanMessage(b.error));
  return std::move(b.root);
}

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

std::unexpected<Error> kindError(const Value& v, std::string_view name, std::string_view want) {
  return fail("json: cannot decode " + std::string(kindName(v.kind)) + " into \"" + std::string(name) +
              "\" of type " + std::string(want));
}

}  // namespace

const char* kindName(Value::Kind k) {
  switch (k) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return "bool";
    case Value::Kind::Int:
    case Value::Kind::Uint:
    case Value::Kind::Float: return "number";
    case Value::Kind::String: return "string";
    case Value::Kind::Array: return "array";
    case Value::Kind::Object: return "object";
  }
  return "value";
}

Expected<Value> parse(std::string_view text) { return parseImpl(text, true); }
Expected<Value> parseFirst(std::string_view text) { return parseImpl(text, false); }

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
    if (c >= 0xC2 && c <= 0xDF) len = 2, min = 0x80, cp = c & 0x1F;
    else if (c >= 0xE0 && c <= 0xEF) len = 3, min = 0x800, cp = c & 0x0F;
    else if (c >= 0xF0 && c <= 0xF4) len = 4, min = 0x10000, cp = c & 0x07;
    bool ok = len > 0 && i + len <= n;
    for (size_t k = 1; ok && k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) ok = false;
      else cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    if (ok && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    if (ok) {
      out.append(in.substr(i, len));
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      ++i;
    }
  }
  return out;
}

Status decodeObject(const Value& v, std::initializer_list<Field> fields) {
  if (v.kind == Value::Kind::Null) return {};
  if (v.kind != Value::Kind::Object) return fail("json: cannot decode " + std::string(kindName(v.kind)) + " into an object");
  for (const auto& [name, value] : v.members) {
    const Field* match = nullptr;
    for (const Field& f : fields) {
      if (f.name == name) {
        match = &f;
        break;
      }
      if (!match && equalFold(f.name, name)) match = &f;
    }
    if (!match || value.kind == Value::Kind::Null) continue;
    if (auto st = match->set(value); !st) return st;
  }
  return {};
}

Field field(std::string_view name, std::string& out) {
  return Field{name, [&out, name](const Value& v) -> Status {
                 if (v.kind != Value::Kind::String) return kindError(v, name, "string");
                 out = v.str;
                 return {};
               }};
}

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
                     if (auto st = field(name, list).set(item); !st) return st;
                   }
                   m[k] = std::move(list);
                 }
                 out = std::move(m);
                 return {};
               }};
}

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
      default: break;
    }
    if (c < 0x20 || c == '<' || c == '>' || c == '&') {
      out.append("\\u00");
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0xF]);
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
