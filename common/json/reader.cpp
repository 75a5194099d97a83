// The reader: an iterative parser (no recursion, so the nesting limit and not
// the thread's stack bounds how deep an input may go).
#include <cstring>
#include <string>

#include "common/json/json.h"
#include "common/json/utf8.h"

namespace common::json {

namespace {

using basekit::common::Status;

class Parser {
 public:
  explicit Parser(std::string_view text)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  Status ParseValue(Value* root);
  void SkipSpace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  bool AtEnd() const { return p_ >= end_; }
  size_t Offset() const { return static_cast<size_t>(p_ - begin_); }

  Status Invalid(const char* context) {
    if (p_ >= end_) return Eof();
    return Status::Error(std::string("json: invalid character ") + Quote(*p_) + " " + context +
                             " at offset " + std::to_string(Offset()),
                         kSyntaxError);
  }
  static Status Eof() { return Status::Error("json: unexpected end of JSON input", kSyntaxError); }

 private:
  static std::string Quote(char c) {
    unsigned char u = static_cast<unsigned char>(c);
    if (c == '\'') return "'\\''";
    if (c == '"') return "'\"'";
    if (u < 0x20 || u >= 0x7f) {
      static const char* hex = "0123456789abcdef";
      return std::string("'\\x") + hex[u >> 4] + hex[u & 15] + "'";
    }
    return std::string("'") + c + "'";
  }

  Status Scalar(Value* v);
  Status String(std::string* out);
  Status Number(Value* v);
  Status Literal(const char* word, size_t n);
  Status Key(Value* obj);

  const char* begin_;
  const char* p_;
  const char* end_;
};

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Status Parser::Literal(const char* word, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (p_ >= end_) return Eof();
    if (*p_ != word[i]) return Invalid(i == 0 ? "looking for beginning of value" : "in literal");
    ++p_;
  }
  return Status();
}

Status Parser::Number(Value* v) {
  const char* start = p_;
  if (p_ < end_ && *p_ == '-') ++p_;
  if (p_ >= end_) return Eof();
  if (*p_ == '0') {
    ++p_;
  } else if (*p_ >= '1' && *p_ <= '9') {
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
  } else {
    return Invalid("in numeric literal");
  }
  if (p_ < end_ && *p_ == '.') {
    ++p_;
    if (p_ >= end_) return Eof();
    if (*p_ < '0' || *p_ > '9') return Invalid("after decimal point in numeric literal");
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
  }
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ >= end_) return Eof();
    if (*p_ < '0' || *p_ > '9') return Invalid("in exponent of numeric literal");
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
  }
  v->kind = Kind::Number;
  v->text.assign(start, p_);
  return Status();
}

Status Parser::String(std::string* out) {
  ++p_;  // opening quote
  out->clear();
  for (;;) {
    const char* run = p_;
    while (p_ < end_) {
      unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++p_;
    }
    out->append(run, p_);
    if (p_ >= end_) return Eof();
    unsigned char c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      ++p_;
      return Status();
    }
    if (c < 0x20) return Invalid("in string literal");
    if (c >= 0x80) {
      size_t n = utf8::ValidSequence(p_, end_);
      if (n == 0) {
        out->append(utf8::kReplacement);
        ++p_;
      } else {
        out->append(p_, n);
        p_ += n;
      }
      continue;
    }
    // backslash
    ++p_;
    if (p_ >= end_) return Eof();
    char e = *p_++;
    switch (e) {
      case '"':
        out->push_back('"');
        break;
      case '\\':
        out->push_back('\\');
        break;
      case '/':
        out->push_back('/');
        break;
      case 'b':
        out->push_back('\b');
        break;
      case 'f':
        out->push_back('\f');
        break;
      case 'n':
        out->push_back('\n');
        break;
      case 'r':
        out->push_back('\r');
        break;
      case 't':
        out->push_back('\t');
        break;
      case 'u': {
        auto read4 = [&](uint32_t* cp) -> Status {
          uint32_t v = 0;
          for (int i = 0; i < 4; ++i) {
            if (p_ >= end_) return Eof();
            int h = Hex(*p_);
            if (h < 0) return Invalid("in \\u hexadecimal character escape");
            v = v * 16 + static_cast<uint32_t>(h);
            ++p_;
          }
          *cp = v;
          return Status();
        };
        uint32_t cp = 0;
        if (Status st = read4(&cp); !st.ok()) return st;
        if (cp >= 0xD800 && cp < 0xDC00) {
          // A high surrogate pairs only with an escaped low one; alone it is
          // replaced and what follows is read on its own.
          if (end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
            const char* save = p_;
            p_ += 2;
            uint32_t lo = 0;
            if (Status st = read4(&lo); !st.ok()) return st;
            if (lo >= 0xDC00 && lo < 0xE000) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            } else {
              p_ = save;
              cp = 0xFFFD;
            }
          } else {
            cp = 0xFFFD;
          }
        } else if (cp >= 0xDC00 && cp < 0xE000) {
          cp = 0xFFFD;
        }
        utf8::Append(*out, cp);
        break;
      }
      default:
        --p_;
        return Invalid("in string escape code");
    }
  }
}

Status Parser::Scalar(Value* v) {
  if (p_ >= end_) return Eof();
  switch (*p_) {
    case '"':
      v->kind = Kind::String;
      return String(&v->text);
    case 't':
      v->kind = Kind::Bool;
      v->boolean = true;
      return Literal("true", 4);
    case 'f':
      v->kind = Kind::Bool;
      v->boolean = false;
      return Literal("false", 5);
    case 'n':
      v->kind = Kind::Null;
      return Literal("null", 4);
    default:
      if (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) return Number(v);
      return Invalid("looking for beginning of value");
  }
}

Status Parser::Key(Value* obj) {
  SkipSpace();
  if (p_ >= end_) return Eof();
  if (*p_ != '"') return Invalid("looking for beginning of object key string");
  obj->members.emplace_back();
  if (Status st = String(&obj->members.back().first); !st.ok()) return st;
  SkipSpace();
  if (p_ >= end_) return Eof();
  if (*p_ != ':') return Invalid("after object key");
  ++p_;
  return Status();
}

Status Parser::ParseValue(Value* root) {
  std::vector<Value*> stack;
  Value* target = root;
  for (;;) {
    SkipSpace();
    if (p_ >= end_) return Eof();
    char c = *p_;
    if (c == '{' || c == '[') {
      if (stack.size() >= static_cast<size_t>(kMaxDepth)) {
        return Status::Error("json: exceeded max depth at offset " + std::to_string(Offset()), kSyntaxError);
      }
      ++p_;
      stack.push_back(target);
      SkipSpace();
      if (c == '{') {
        target->kind = Kind::Object;
        if (p_ < end_ && *p_ == '}') {
          ++p_;
          stack.pop_back();
        } else {
          if (Status st = Key(target); !st.ok()) return st;
          target = &target->members.back().second;
          continue;
        }
      } else {
        target->kind = Kind::Array;
        if (p_ < end_ && *p_ == ']') {
          ++p_;
          stack.pop_back();
        } else {
          target->items.emplace_back();
          target = &target->items.back();
          continue;
        }
      }
    } else {
      if (Status st = Scalar(target); !st.ok()) return st;
    }
    // A value is complete: close every container that ends here.
    for (;;) {
      if (stack.empty()) return Status();
      Value* top = stack.back();
      SkipSpace();
      if (p_ >= end_) return Eof();
      if (top->kind == Kind::Object) {
        if (*p_ == ',') {
          ++p_;
          if (Status st = Key(top); !st.ok()) return st;
          target = &top->members.back().second;
          break;
        }
        if (*p_ == '}') {
          ++p_;
          stack.pop_back();
          continue;
        }
        return Invalid("after object key:value pair");
      }
      if (*p_ == ',') {
        ++p_;
        top->items.emplace_back();
        target = &top->items.back();
        break;
      }
      if (*p_ == ']') {
        ++p_;
        stack.pop_back();
        continue;
      }
      return Invalid("after array element");
    }
  }
}

}  // namespace

Value::~Value() {
  if (items.empty() && members.empty()) return;
  std::vector<Value> pending;
  auto take = [&pending](Value& v) {
    for (Value& c : v.items) {
      if (!c.items.empty() || !c.members.empty()) pending.push_back(std::move(c));
    }
    for (auto& m : v.members) {
      if (!m.second.items.empty() || !m.second.members.empty()) pending.push_back(std::move(m.second));
    }
    v.items.clear();
    v.members.clear();
  };
  take(*this);
  while (!pending.empty()) {
    Value v = std::move(pending.back());
    pending.pop_back();
    take(v);  // v is left without children, so its own destructor stops here
  }
}

const char* KindName(Kind k) {
  switch (k) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return "bool";
    case Kind::Number:
      return "number";
    case Kind::String:
      return "string";
    case Kind::Array:
      return "array";
    case Kind::Object:
      return "object";
  }
  return "unknown";
}

basekit::common::Status Parse(std::string_view text, Value* out) {
  Parser parser(text);
  Value v;
  if (Status st = parser.ParseValue(&v); !st.ok()) {
    *out = Value();
    return st;
  }
  parser.SkipSpace();
  if (!parser.AtEnd()) {
    *out = Value();
    return parser.Invalid("after top-level value");
  }
  *out = std::move(v);
  return Status();
}

basekit::common::Status ParseFirst(std::string_view text, Value* out, size_t* consumed) {
  Parser parser(text);
  Value v;
  if (Status st = parser.ParseValue(&v); !st.ok()) {
    *out = Value();
    if (consumed) *consumed = 0;
    return st;
  }
  if (consumed) *consumed = parser.Offset();
  *out = std::move(v);
  return Status();
}

}  // namespace common::json
