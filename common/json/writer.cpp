// The writer: escaped strings, shortest doubles, and a small streaming
// writer that places separators.
#include <charconv>
#include <cmath>
#include <cstring>

#include "common/json/json.h"
#include "common/json/utf8.h"

namespace common::json {

namespace {

// 1: byte written as is; 0: needs a look (escape, or start of a multi-byte
// sequence to check).
struct PlainTable {
  bool plain[256];
  constexpr PlainTable() : plain() {
    for (int c = 0; c < 256; ++c)
      plain[c] = c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  }
};
constexpr PlainTable kPlain;

const char kHex[] = "0123456789abcdef";

void AppendU(std::string& out, unsigned cp) {
  char b[6] = {'\\', 'u', kHex[(cp >> 12) & 15], kHex[(cp >> 8) & 15], kHex[(cp >> 4) & 15], kHex[cp & 15]};
  out.append(b, 6);
}

}  // namespace

void AppendString(std::string& out, std::string_view s) {
  out.push_back('"');
  const char* p = s.data();
  const char* end = p + s.size();
  while (p < end) {
    const char* run = p;
    while (p < end && kPlain.plain[static_cast<unsigned char>(*p)]) ++p;
    out.append(run, p);
    if (p >= end) break;
    unsigned char c = static_cast<unsigned char>(*p);
    if (c >= 0x80) {
      size_t n = utf8::ValidSequence(p, end);
      if (n == 0) {
        out.append("\\ufffd");
        ++p;
      } else if (n == 3 && c == 0xE2 && static_cast<unsigned char>(p[1]) == 0x80 &&
                 (static_cast<unsigned char>(p[2]) == 0xA8 || static_cast<unsigned char>(p[2]) == 0xA9)) {
        // Line and paragraph separators break script embedding.
        AppendU(out, static_cast<unsigned char>(p[2]) == 0xA8 ? 0x2028 : 0x2029);
        p += 3;
      } else {
        // A well-formed sequence is copied raw, not escaped.
        out.append(p, n);
        p += n;
      }
      continue;
    }
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default:
        AppendU(out, c);
        break;  // other controls and < > &
    }
    ++p;
  }
  out.push_back('"');
}

// Refuses NaN and infinities and writes nothing for them. Otherwise it takes the shortest
// round-trip digits and lays them out again: plainly when |d| is 0 or lies in [1e-6, 1e21), and
// with an exponent otherwise. For example, 1234.5 gives "1.2345e+03", so digits is "12345" with
// exp 3 and point 4, which writes "1234.5".
bool AppendDouble(std::string& out, double d) {
  if (!std::isfinite(d)) return false;
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  // buf holds [-]D[.DDD]e(+|-)XX with the shortest digits that read back.
  const char* p = buf;
  const char* end = r.ptr;
  bool neg = *p == '-';
  if (neg) ++p;
  char digits[32];
  int n = 0;
  while (p < end && *p != 'e') {
    if (*p != '.') digits[n++] = *p;
    ++p;
  }
  int exp = 0;
  // Skips a '+' because from_chars does not accept a leading plus; a '-' is parsed as part of the
  // number.
  std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), end, exp);
  if (neg) out.push_back('-');
  double a = std::fabs(d);
  if (a == 0 || (a >= 1e-6 && a < 1e21)) {
    int point = exp + 1;  // digits before the decimal point
    // 0.00001 gives digits "1" with exp -5, so point is -4 and the output is "0." followed by
    // "0000" and "1".
    if (point <= 0) {
      out.append("0.");
      out.append(static_cast<size_t>(-point), '0');
      out.append(digits, static_cast<size_t>(n));
    } else if (point >= n) {
      out.append(digits, static_cast<size_t>(n));
      out.append(static_cast<size_t>(point - n), '0');
    } else {
      out.append(digits, static_cast<size_t>(point));
      out.push_back('.');
      out.append(digits + point, static_cast<size_t>(n - point));
    }
  } else {
    out.push_back(digits[0]);
    if (n > 1) {
      out.push_back('.');
      out.append(digits + 1, static_cast<size_t>(n - 1));
    }
    // An exponent is always signed, so 1e21 becomes "1e+21".
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    char eb[8];
    auto er = std::to_chars(eb, eb + sizeof eb, exp < 0 ? -exp : exp);
    out.append(eb, er.ptr);
  }
  return true;
}

void AppendInt(std::string& out, int64_t v) {
  char b[24];
  auto r = std::to_chars(b, b + sizeof b, v);
  out.append(b, r.ptr);
}

void AppendUint(std::string& out, uint64_t v) {
  char b[24];
  auto r = std::to_chars(b, b + sizeof b, v);
  out.append(b, r.ptr);
}

// first_ holds one flag per open container. A comma goes before every entry except the first, and
// a value right after a key takes no separator.
void Writer::Sep() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_.push_back(',');
    first_.back() = false;
  }
}

void Writer::BeginObject() {
  Sep();
  out_.push_back('{');
  first_.push_back(true);
}

void Writer::EndObject() {
  out_.push_back('}');
  if (!first_.empty()) first_.pop_back();
}

void Writer::BeginArray() {
  Sep();
  out_.push_back('[');
  first_.push_back(true);
}

void Writer::EndArray() {
  out_.push_back(']');
  if (!first_.empty()) first_.pop_back();
}

void Writer::Key(std::string_view k) {
  Sep();
  AppendString(out_, k);
  out_.push_back(':');
  after_key_ = true;
}

void Writer::String(std::string_view s) {
  Sep();
  AppendString(out_, s);
}

void Writer::Int(int64_t v) {
  Sep();
  AppendInt(out_, v);
}

void Writer::Uint(uint64_t v) {
  Sep();
  AppendUint(out_, v);
}

// Finiteness is checked before Sep, so a refused value writes nothing, not even a comma.
bool Writer::Double(double d) {
  if (!std::isfinite(d)) return false;
  Sep();
  return AppendDouble(out_, d);
}

void Writer::Bool(bool b) {
  Sep();
  out_.append(b ? "true" : "false");
}

void Writer::Null() {
  Sep();
  out_.append("null");
}

// The text is appended without any check, so it must already be one complete JSON value.
void Writer::Raw(std::string_view json) {
  Sep();
  out_.append(json);
}

}  // namespace common::json
