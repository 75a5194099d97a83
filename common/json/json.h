#pragma once
// The project's one JSON reader and writer: the protocol messages, the
// configuration, the resend files and every API answer go through here.
//
// Reader: one value into a small tree. Objects keep their members in document
// order, duplicates included (the decoders apply "later wins"); numbers keep
// their text; invalid UTF-8 in strings becomes U+FFFD; nesting deeper than
// kMaxDepth is a syntax error.
// Writer: appends to a std::string; strings escaped with <, >, & and
// U+2028/U+2029 as \u escapes; doubles in their shortest form.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "basekit/common/status.h"

namespace common::json {

inline constexpr int kMaxDepth = 10000;

// Status kinds of the reader and writer, for callers that tell failures apart.
inline constexpr int kSyntaxError = 2;       // malformed input, empty input, too deep
inline constexpr int kTypeError = 3;         // a value of the wrong kind for its target
inline constexpr int kUnsupportedValue = 4;  // NaN or an infinity met while writing

enum class Kind { Null, Bool, Number, String, Array, Object };

// "null", "bool", "number", "string", "array", "object"
const char* KindName(Kind k);

struct Value {
  Value() = default;
  Value(const Value&) = default;
  Value(Value&&) noexcept = default;
  Value& operator=(const Value&) = default;
  Value& operator=(Value&&) noexcept = default;
  // Takes the tree apart without recursion, so a tree as deep as the reader
  // allows is freed on any thread's stack.
  ~Value();

  Kind kind = Kind::Null;
  bool boolean = false;
  std::string text;                                    // number as written, or the decoded string
  std::vector<Value> items;                            // Array
  std::vector<std::pair<std::string, Value>> members;  // Object, document order
};

// Parses exactly one value; trailing non-space text is a syntax error.
basekit::common::Status Parse(std::string_view text, Value* out);
// Parses the first value of a text and reports how many bytes it used
// (trailing text is left to the caller).
basekit::common::Status ParseFirst(std::string_view text, Value* out, size_t* consumed);

// A pull reader over one JSON text, for inputs too large to hold as a tree:
// it walks arrays and objects an element at a time, reads the parts the
// caller keeps into small trees and steps over the rest without building
// anything. Its checks, messages and nesting limit are Parse's.
//
//   Cursor c(text);
//   Kind k;
//   if (c.Peek(&k).ok() && k == Kind::Array && c.Enter().ok())
//     for (bool more; c.NextItem(&more).ok() && more;) c.Skip();
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}

  // The kind of the value that starts next (after white space); a syntax
  // error at the end of the text or at a character that starts no value.
  basekit::common::Status Peek(Kind* kind);
  // Opens the array or object that starts next.
  basekit::common::Status Enter();
  // In the innermost open array: *more true when an element follows (read
  // it before asking again), false once the array is closed.
  basekit::common::Status NextItem(bool* more);
  // In the innermost open object: the next member's decoded key, its ":"
  // read and its value next; *more false once the object is closed.
  basekit::common::Status NextMember(std::string* key, bool* more);
  // The next value whole, as a tree.
  basekit::common::Status Read(Value* out);
  // Steps over the next value, checking it.
  basekit::common::Status Skip();
  // Only white space is left; anything else is a syntax error.
  basekit::common::Status End();

  size_t Offset() const { return pos_; }
  size_t Depth() const { return open_.size(); }

 private:
  struct Open {
    bool object;
    bool first;  // no element or member met yet
  };
  std::string_view text_;
  size_t pos_ = 0;
  std::vector<Open> open_;
};

// Key matching of the decoders: exact match first, otherwise without regard
// to letter case (Unicode simple folding for ASCII and Latin letters).
bool KeyEqualFold(std::string_view a, std::string_view b);
// Index into names of the field a key selects, or -1.
int MatchKey(std::string_view key, const std::vector<std::string_view>& names);

// The member that fills the field `name` under the decoders' rules: the last
// one whose key matches it exactly or without regard to case; nullptr when
// none does or obj is not an object. For records whose field names differ by
// more than letter case (MatchKey serves the others).
const Value* FindMember(const Value& obj, std::string_view name);

// Number helpers on a number's text. Fail on fractions/exponents for the
// integer forms and on out-of-range values; a double too small to hold reads
// as zero (only overflow fails).
bool NumberToInt64(std::string_view text, int64_t* out);
bool NumberToUint64(std::string_view text, uint64_t* out);
bool NumberToDouble(std::string_view text, double* out);

// Writer primitives.
void AppendString(std::string& out, std::string_view s);  // quoted and escaped
// Shortest text that reads back the same double; plain notation for
// 0 and 1e-6 <= |d| < 1e21, exponent form ("1e+21", "1.5e-7") outside; an
// integral value has no fraction ("60"). Returns false
// for NaN and infinities (nothing appended).
bool AppendDouble(std::string& out, double d);
void AppendInt(std::string& out, int64_t v);
void AppendUint(std::string& out, uint64_t v);

// Writes a tree back as JSON text (numbers as they were written, strings
// escaped as above).
void AppendValue(std::string& out, const Value& v);

// What a text holds, counted in one pass without decoding anything, so that
// a caller can refuse a text that would cost many times its size once
// parsed. The text need not be valid JSON.
struct JsonCounts {
  size_t records = 0;  // elements of the top-level array (0 when it is not one)
  size_t values = 0;   // values, object keys included; stops counting past `stop_at`
};
JsonCounts CountJson(std::string_view text, size_t stop_at);

// A small streaming writer that places commas and colons.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}
  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view k);
  void String(std::string_view s);
  void Int(int64_t v);
  void Uint(uint64_t v);
  bool Double(double d);  // false for NaN/Inf: the caller fails the whole write
  void Bool(bool b);
  void Null();
  void Raw(std::string_view json);  // an already-encoded value

 private:
  void Sep();
  std::string& out_;
  std::vector<bool> first_;  // per open container: no element written yet
  bool after_key_ = false;
};

}  // namespace common::json
