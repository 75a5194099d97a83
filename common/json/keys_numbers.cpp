// Key matching of the decoders and the number conversions of a number's text.
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

#include "common/json/json.h"
#include "common/json/utf8.h"

namespace common::json {

namespace {

// One representative per class of letters that differ only by case.
uint32_t Fold(uint32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 0x20 : c;
  if (c == 0x212A) return 'k';     // Kelvin sign
  if (c == 0x017F) return 's';     // long s
  if (c == 0x212B) return 0x00E5;  // Angstrom sign
  if (c >= 0x00C0 && c <= 0x00DE && c != 0x00D7) return c + 0x20;
  if (c == 0x0178) return 0x00FF;
  if ((c >= 0x0100 && c <= 0x012F) || (c >= 0x0132 && c <= 0x0137) || (c >= 0x014A && c <= 0x0177))
    return c | 1;
  if ((c >= 0x0139 && c <= 0x0148) || (c >= 0x0179 && c <= 0x017E)) return (c & 1) ? c + 1 : c;
  return c;
}

}  // namespace

bool KeyEqualFold(std::string_view a, std::string_view b) {
  const char* p = a.data();
  const char* pe = p + a.size();
  const char* q = b.data();
  const char* qe = q + b.size();
  while (p < pe && q < qe) {
    unsigned char x = static_cast<unsigned char>(*p), y = static_cast<unsigned char>(*q);
    if (x < 0x80 && y < 0x80) {
      if (x != y && Fold(x) != Fold(y)) return false;
      ++p;
      ++q;
      continue;
    }
    size_t lx = 0, ly = 0;
    uint32_t cx = utf8::Decode(p, pe, &lx);
    uint32_t cy = utf8::Decode(q, qe, &ly);
    if (cx != cy && Fold(cx) != Fold(cy)) return false;
    p += lx;
    q += ly;
  }
  return p == pe && q == qe;
}

int MatchKey(std::string_view key, const std::vector<std::string_view>& names) {
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == key) return static_cast<int>(i);
  }
  for (size_t i = 0; i < names.size(); ++i) {
    if (KeyEqualFold(names[i], key)) return static_cast<int>(i);
  }
  return -1;
}

bool NumberToInt64(std::string_view text, int64_t* out) {
  if (text.empty()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (!((c >= '0' && c <= '9') || (c == '-' && i == 0))) return false;
  }
  int64_t v = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return false;
  *out = v;
  return true;
}

bool NumberToUint64(std::string_view text, uint64_t* out) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  uint64_t v = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return false;
  *out = v;
  return true;
}

bool NumberToDouble(std::string_view text, double* out) {
  if (text.empty()) return false;
  double v = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (r.ec == std::errc() && r.ptr == text.data() + text.size()) {
    *out = v;
    return true;
  }
  if (r.ec != std::errc::result_out_of_range || r.ptr != text.data() + text.size()) return false;
  // Out of range covers underflow too: a tiny number reads as a (signed)
  // zero or a subnormal, only overflow is refused. A JSON number holds
  // nothing that depends on the locale but the point, and the process keeps
  // the "C" locale.
  std::string copy(text);
  errno = 0;
  v = std::strtod(copy.c_str(), nullptr);
  if (std::isinf(v)) return false;
  *out = v;
  return true;
}

}  // namespace common::json

namespace common::json {

const Value* FindMember(const Value& obj, std::string_view name) {
  if (obj.kind != Kind::Object) return nullptr;
  for (auto it = obj.members.rbegin(); it != obj.members.rend(); ++it) {
    if (it->first == name || KeyEqualFold(it->first, name)) return &it->second;
  }
  return nullptr;
}

void AppendValue(std::string& out, const Value& v) {
  // Iterative, like the reader, so a tree as deep as the reader allows can be
  // written on any thread's stack.
  struct Frame {
    const Value* v;
    size_t next;
  };
  std::vector<Frame> stack;
  auto scalar = [&out](const Value& x) {
    switch (x.kind) {
      case Kind::Null:
        out.append("null");
        break;
      case Kind::Bool:
        out.append(x.boolean ? "true" : "false");
        break;
      case Kind::Number:
        out.append(x.text);
        break;
      case Kind::String:
        AppendString(out, x.text);
        break;
      default:
        break;
    }
  };
  auto open = [&](const Value& x) {
    if (x.kind == Kind::Object) {
      out.push_back('{');
      stack.push_back({&x, 0});
    } else if (x.kind == Kind::Array) {
      out.push_back('[');
      stack.push_back({&x, 0});
    } else {
      scalar(x);
    }
  };
  open(v);
  while (!stack.empty()) {
    Frame& f = stack.back();
    const Value& c = *f.v;
    bool obj = c.kind == Kind::Object;
    size_t n = obj ? c.members.size() : c.items.size();
    if (f.next >= n) {
      out.push_back(obj ? '}' : ']');
      stack.pop_back();
      continue;
    }
    if (f.next > 0) out.push_back(',');
    size_t i = f.next++;
    if (obj) {
      AppendString(out, c.members[i].first);
      out.push_back(':');
      open(c.members[i].second);  // may reallocate stack: f not used after
    } else {
      open(c.items[i]);
    }
  }
}

}  // namespace common::json
