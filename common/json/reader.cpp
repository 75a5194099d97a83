// The reader: an iterative parser (no recursion, so the nesting limit and not
// the thread's stack bounds how deep an input may go).
#include <cstring>
#include <string>

#include "common/json/json.h"
#include "common/json/utf8.h"

namespace common::json {

namespace {

using basekit::common::Status;

// Walks a borrowed buffer with one moving pointer, p_, that lies between begin_ and end_. Each
// method moves p_ past what it accepts, and each error reports Offset(), the distance p_ - begin_.
// Cursor builds a fresh Parser at its saved position for every call and copies Offset() back
// afterwards, so the only state a Parser holds is that pointer. The text must outlive the Parser
// because only pointers into it are kept.
class Parser {
 public:
  // pos lets Cursor resume partway through the text; p_ starts pos bytes past data(), and AtEnd()
  // is true at once when pos reaches the size.
  explicit Parser(std::string_view text, size_t pos = 0)
      : begin_(text.data()), p_(text.data() + pos), end_(text.data() + text.size()) {}

  // One value into root; `depth` containers are already open around it (the
  // nesting limit counts them too).
  Status ParseValue(Value* root, size_t depth = 0);
  // Steps over one value with the same checks, building nothing.
  Status SkipValue(size_t depth = 0);
  // A member key with its ":"; out may be null (checked, not kept).
  Status KeyText(std::string* out);
  // Uses the same error code as every syntax error and reports the offset where the refused
  // bracket sits.
  Status DepthError() const {
    return Status::Error("json: exceeded max depth at offset " + std::to_string(Offset()), kSyntaxError);
  }
  // Skips only the four whitespace bytes JSON allows; a form feed or vertical tab stays put and is
  // rejected by whichever check comes next.
  void SkipSpace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  bool AtEnd() const { return p_ >= end_; }
  size_t Offset() const { return static_cast<size_t>(p_ - begin_); }

  // At the end of input this gives Eof() instead, so truncated text always reports "unexpected
  // end" and never a character message.
  Status Invalid(const char* context) {
    if (p_ >= end_) return Eof();
    return Status::Error(std::string("json: invalid character ") + Quote(*p_) + " " + context +
                             " at offset " + std::to_string(Offset()),
                         kSyntaxError);
  }
  static Status Eof() { return Status::Error("json: unexpected end of JSON input", kSyntaxError); }

 private:
  // Quotes the offending byte for error text; control and non-ASCII bytes print as hex, so byte
  // 0xC3 becomes '\xc3', and both quote characters get escaped forms.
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

  // v (or out) may be null: the text is checked and not kept.
  Status Scalar(Value* v);
  // A null out selects the non-keeping instance, where every append is removed at compile time and
  // the string is only validated.
  Status String(std::string* out) { return out ? StringInto<true>(out) : StringInto<false>(nullptr); }
  template <bool kKeep>
  Status StringInto(std::string* out);
  Status Number(Value* v);
  Status Literal(const char* word, size_t n);
  Status Key(Value* obj);

  const char* begin_;
  const char* p_;
  const char* end_;
};

// Returns -1 for any non-hex byte, which read4 turns into an error.
int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Matches the word byte by byte; a mismatch on the first byte is reported as a bad start of value,
// and a later one as "in literal".
Status Parser::Literal(const char* word, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (p_ >= end_) return Eof();
    if (*p_ != word[i]) return Invalid(i == 0 ? "looking for beginning of value" : "in literal");
    ++p_;
  }
  return Status();
}

// Checks the number grammar and keeps the matched text verbatim, with no conversion. A leading '0'
// takes no more digits, so in "01" the '1' is left for the caller, which then rejects it as
// trailing input.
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
    // A fraction needs at least one digit: "1." at the end gives Eof, and "1.e5" is invalid.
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
  // v is null when skipping, so only the grammar is checked.
  if (v) {
    v->kind = Kind::Number;
    v->text.assign(start, p_);
  }
  return Status();
}

// Without kKeep the text is checked, not kept (out is null).
template <bool kKeep>
Status Parser::StringInto(std::string* out) {
  // The caller has already seen the opening quote.
  ++p_;  // opening quote
  if constexpr (kKeep) out->clear();
  for (;;) {
    // Collects a run of plain bytes so that each run is appended in one call instead of byte by
    // byte.
    const char* run = p_;
    while (p_ < end_) {
      unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++p_;
    }
    if constexpr (kKeep) out->append(run, p_);
    if (p_ >= end_) return Eof();
    unsigned char c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      ++p_;
      return Status();
    }
    if (c < 0x20) return Invalid("in string literal");
    // Malformed UTF-8 is not rejected: each bad byte is kept as U+FFFD, one byte at a time, so a
    // lone 0xFF becomes the three bytes EF BF BD.
    if (c >= 0x80) {
      size_t n = utf8::ValidSequence(p_, end_);
      if (n == 0) {
        if constexpr (kKeep) out->append(utf8::kReplacement);
        ++p_;
      } else {
        if constexpr (kKeep) out->append(p_, n);
        p_ += n;
      }
      continue;
    }
    // backslash
    ++p_;
    if (p_ >= end_) return Eof();
    // Consumes the escape letter here; the default case steps back so the error offset points at
    // that letter.
    char e = *p_++;
    switch (e) {
      case '"':
        if constexpr (kKeep) out->push_back('"');
        break;
      case '\\':
        if constexpr (kKeep) out->push_back('\\');
        break;
      case '/':
        if constexpr (kKeep) out->push_back('/');
        break;
      case 'b':
        if constexpr (kKeep) out->push_back('\b');
        break;
      case 'f':
        if constexpr (kKeep) out->push_back('\f');
        break;
      case 'n':
        if constexpr (kKeep) out->push_back('\n');
        break;
      case 'r':
        if constexpr (kKeep) out->push_back('\r');
        break;
      case 't':
        if constexpr (kKeep) out->push_back('\t');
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
              // Rewinds to the second escape so the next loop iteration reads it as its own
              // character.
              p_ = save;
              cp = 0xFFFD;
            }
          } else {
            cp = 0xFFFD;
          }
        } else if (cp >= 0xDC00 && cp < 0xE000) {
          // A lone low surrogate cannot stand alone in UTF-8, so it is replaced as well.
          cp = 0xFFFD;
        }
        if constexpr (kKeep) utf8::Append(*out, cp);
        break;
      }
      default:
        --p_;
        return Invalid("in string escape code");
    }
  }
}

// Picks the scalar type from its first byte; the kind is set before Literal checks the rest, and
// on failure the callers discard the value.
Status Parser::Scalar(Value* v) {
  if (p_ >= end_) return Eof();
  switch (*p_) {
    case '"':
      if (!v) return String(nullptr);
      v->kind = Kind::String;
      return String(&v->text);
    case 't':
      if (v) {
        v->kind = Kind::Bool;
        v->boolean = true;
      }
      return Literal("true", 4);
    case 'f':
      if (v) {
        v->kind = Kind::Bool;
        v->boolean = false;
      }
      return Literal("false", 5);
    case 'n':
      if (v) v->kind = Kind::Null;
      return Literal("null", 4);
    default:
      if (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) return Number(v);
      return Invalid("looking for beginning of value");
  }
}

// Appends the member, with an empty value, before its key is read; the new member's value then
// becomes the next target.
Status Parser::Key(Value* obj) {
  obj->members.emplace_back();
  return KeyText(&obj->members.back().first);
}

// Whitespace is allowed on both sides of the key, and the colon is consumed, so p_ is left just
// before the member's value.
Status Parser::KeyText(std::string* out) {
  SkipSpace();
  if (p_ >= end_) return Eof();
  if (*p_ != '"') return Invalid("looking for beginning of object key string");
  if (Status st = String(out); !st.ok()) return st;
  SkipSpace();
  if (p_ >= end_) return Eof();
  if (*p_ != ':') return Invalid("after object key");
  ++p_;
  return Status();
}

// The explicit stack holds only the ancestors of target. Each ancestor lives in its parent's
// vector, which does not grow while the child is open, so those pointers stay valid. Only the
// innermost container's vector grows, and the siblings it may move are already complete.
Status Parser::ParseValue(Value* root, size_t depth) {
  std::vector<Value*> stack;
  Value* target = root;
  for (;;) {
    SkipSpace();
    if (p_ >= end_) return Eof();
    char c = *p_;
    if (c == '{' || c == '[') {
      // The limit counts containers the caller already holds (depth) plus those opened here, so at
      // most kMaxDepth can be open at once.
      if (depth + stack.size() >= static_cast<size_t>(kMaxDepth)) return DepthError();
      ++p_;
      stack.push_back(target);
      SkipSpace();
      if (c == '{') {
        target->kind = Kind::Object;
        // An empty object is complete right away and falls through to the closing loop like any
        // other finished value.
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
          // Creates the element slot before parsing it, so target always points into the tree.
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
      // Closing an outer container may complete another, so this loop keeps going until it finds a
      // ',' that starts a new value or the stack is empty.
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

// Follows the same grammar and depth rule as ParseValue but keeps only one bool per open
// container, so nothing is built.
Status Parser::SkipValue(size_t depth) {
  std::vector<bool> objects;  // per open container: whether it is an object
  for (;;) {
    SkipSpace();
    if (p_ >= end_) return Eof();
    char c = *p_;
    if (c == '{' || c == '[') {
      if (depth + objects.size() >= static_cast<size_t>(kMaxDepth)) return DepthError();
      ++p_;
      objects.push_back(c == '{');
      SkipSpace();
      const char close = c == '{' ? '}' : ']';
      if (p_ < end_ && *p_ == close) {
        ++p_;
        objects.pop_back();
      } else {
        if (c == '{') {
          // Right after '{' the first key and colon must follow, so the loop resumes at a value.
          if (Status st = KeyText(nullptr); !st.ok()) return st;
        }
        continue;
      }
    } else {
      if (Status st = Scalar(nullptr); !st.ok()) return st;
    }
    for (;;) {
      if (objects.empty()) return Status();
      SkipSpace();
      if (p_ >= end_) return Eof();
      const bool object = objects.back();
      if (*p_ == ',') {
        ++p_;
        if (object) {
          if (Status st = KeyText(nullptr); !st.ok()) return st;
        }
        break;
      }
      if (*p_ == (object ? '}' : ']')) {
        ++p_;
        objects.pop_back();
        continue;
      }
      return Invalid(object ? "after object key:value pair" : "after array element");
    }
  }
}

}  // namespace

// Frees a tree without recursion: each child that has children of its own moves into pending and
// is stripped there. A chain of N nested arrays therefore takes N loop iterations instead of N
// nested destructor calls.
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

// The fallback covers a Kind value outside the listed cases.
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

// Parses into a local value, so a failure leaves *out reset to an empty Value. Only whitespace may
// follow the top-level value.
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

// Stops after the first value; consumed is the offset just past it, not counting any whitespace
// after it, and is 0 on failure.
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

// Saves the position after the whitespace even when it fails. The kind comes from the first byte
// alone, so "tx" still reports Bool here and fails only when read.
Status Cursor::Peek(Kind* kind) {
  Parser p(text_, pos_);
  p.SkipSpace();
  pos_ = p.Offset();
  if (p.AtEnd()) return Parser::Eof();
  const char c = text_[pos_];
  switch (c) {
    case '{':
      *kind = Kind::Object;
      return Status();
    case '[':
      *kind = Kind::Array;
      return Status();
    case '"':
      *kind = Kind::String;
      return Status();
    case 't':
    case 'f':
      *kind = Kind::Bool;
      return Status();
    case 'n':
      *kind = Kind::Null;
      return Status();
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        *kind = Kind::Number;
        return Status();
      }
      return p.Invalid("looking for beginning of value");
  }
}

// Sets first so that the next NextItem or NextMember does not expect a comma before the first
// entry.
Status Cursor::Enter() {
  Kind k = Kind::Null;
  if (Status st = Peek(&k); !st.ok()) return st;
  if (k != Kind::Array && k != Kind::Object)
    return Status::Error("json: no array or object to enter", kSyntaxError);
  // The same limit as ParseValue; the Parser is built only to put the offset into the message.
  if (open_.size() >= static_cast<size_t>(kMaxDepth)) return Parser(text_, pos_).DepthError();
  open_.push_back(Open{k == Kind::Object, true});
  ++pos_;
  return Status();
}

// On more=true, pos_ is at the element, and the caller must Read or Skip it before calling again.
// On ']' the array is popped and more stays false.
Status Cursor::NextItem(bool* more) {
  *more = false;
  if (open_.empty() || open_.back().object) return Status::Error("json: no open array", kSyntaxError);
  Parser p(text_, pos_);
  p.SkipSpace();
  pos_ = p.Offset();
  if (p.AtEnd()) return Parser::Eof();
  const char c = text_[pos_];
  Open& top = open_.back();
  if (c == ']') {  // a ']' right after a ',' is met by the element's read instead
    ++pos_;
    open_.pop_back();
    return Status();
  }
  // On the first element no comma is expected; an empty "[]" has already been handled by the ']'
  // check above.
  if (top.first) {
    top.first = false;
    *more = true;
    return Status();
  }
  if (c != ',') return p.Invalid("after array element");
  ++pos_;
  *more = true;
  return Status();
}

// Consumes the separator, the key and its colon, leaving pos_ at the member's value, which the
// caller must Read or Skip next.
Status Cursor::NextMember(std::string* key, bool* more) {
  *more = false;
  if (open_.empty() || !open_.back().object) return Status::Error("json: no open object", kSyntaxError);
  Parser p(text_, pos_);
  p.SkipSpace();
  if (p.AtEnd()) {
    pos_ = p.Offset();
    return Parser::Eof();
  }
  Open& top = open_.back();
  const char c = text_[p.Offset()];
  if (c == '}') {
    pos_ = p.Offset() + 1;
    open_.pop_back();
    return Status();
  }
  if (top.first) {
    top.first = false;
  } else if (c == ',') {
    // Starts a parser just past the comma so KeyText reads from there.
    p = Parser(text_, p.Offset() + 1);
  } else {
    pos_ = p.Offset();
    return p.Invalid("after object key:value pair");
  }
  Status st = p.KeyText(key);
  pos_ = p.Offset();
  if (!st.ok()) return st;
  *more = true;
  return Status();
}

Status Cursor::Read(Value* out) {
  Parser p(text_, pos_);
  *out = Value();
  // Passing open_.size() makes containers inside the value count toward the same depth limit as
  // the ones the cursor has entered.
  Status st = p.ParseValue(out, open_.size());
  pos_ = p.Offset();
  if (!st.ok()) *out = Value();
  return st;
}

Status Cursor::Skip() {
  Parser p(text_, pos_);
  // Skips one value under the same depth count as Read and leaves pos_ wherever it stopped, even
  // on failure.
  Status st = p.SkipValue(open_.size());
  pos_ = p.Offset();
  return st;
}

// Checks only that whitespace remains; it does not look at open_.
Status Cursor::End() {
  Parser p(text_, pos_);
  p.SkipSpace();
  pos_ = p.Offset();
  if (!p.AtEnd()) return p.Invalid("after top-level value");
  return Status();
}

}  // namespace common::json
