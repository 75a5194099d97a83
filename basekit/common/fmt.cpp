/*
 * Turns a format text and a list of FmtArg operands into one string, as Sprintf, Sprint and
 * SprintPrint need it. FormatArgs walks the format, reads the flags, width and precision of each
 * verb into a Spec, takes the next operand and sends it by verb and kind to IntText, FloatText,
 * Quote, QuoteRune or TruncateRunes; Pad then applies the width. A verb that does not fit its
 * operand goes to BadVerb, which falls back to ToText. Text is treated as UTF-8 throughout, so
 * widths and text precisions count code points. There is no shared state: each function returns a
 * new string or appends to the one it is given.
 */
#include "basekit/common/fmt.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace basekit::common {
namespace {

// Widths and precisions beyond this are cut to it (they can only be typos).
constexpr int kMaxWidth = 1 << 16;

// Parsed flags of one verb; a width or precision of -1 means none was written.
struct Spec {
  bool minus = false, plus = false, space = false, zero = false, sharp = false;
  int width = -1;
  int prec = -1;
};

// Counts every byte that is not a continuation byte (10xxxxxx), so "é" (two bytes) counts 1, and
// each stray invalid byte counts on its own.
size_t RuneCount(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Width counts code points, as a terminal shows them.
void Pad(std::string& out, const std::string& body, const Spec& sp, bool numeric) {
  size_t len = RuneCount(body);
  // Width only ever pads; a body already as wide as the width is never cut.
  if (sp.width < 0 || static_cast<int>(len) >= sp.width) { out += body; return; }
  size_t n = static_cast<size_t>(sp.width) - len;
  if (sp.minus) { out += body; out.append(n, ' '); return; }
  // Zeros go after any sign and 0x prefix: "-0xff" at width 8 becomes "-0x000ff". Callers pass
  // numeric false for texts, for integers with a precision and for NaN/Inf, so the 0 flag gives
  // blanks there.
  if (sp.zero && numeric) {
    size_t sign = (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) ? 1 : 0;
    if (body.size() >= sign + 2 && body[sign] == '0' && (body[sign + 1] == 'x' || body[sign + 1] == 'X')) sign += 2;
    out.append(body, 0, sign);
    out.append(n, '0');
    out.append(body, sign, std::string::npos);
    return;
  }
  out.append(n, ' ');
  out += body;
}

std::string IntText(const FmtArg& a, int base, bool upper, const Spec& sp) {
  bool neg = a.kind == FmtArg::Kind::Int && a.i < 0;
  // Magnitude is negated in unsigned arithmetic, so the lowest int64 value gives
  // 9223372036854775808 without overflowing.
  uint64_t mag = a.kind == FmtArg::Kind::Int ? (neg ? 0 - static_cast<uint64_t>(a.i) : static_cast<uint64_t>(a.i)) : a.u;
  // 72 bytes hold the 64 digits of the widest base-2 value.
  char buf[72];
  auto r = std::to_chars(buf, buf + sizeof buf, mag, base);
  std::string digits(buf, r.ptr);
  if (sp.prec == 0 && mag == 0) digits.clear();  // "%.0d" of 0 prints nothing
  if (upper) for (auto& c : digits) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Precision is a minimum digit count: %.5d of 42 gives "00042".
  if (sp.prec >= 0 && static_cast<int>(digits.size()) < sp.prec) digits.insert(0, static_cast<size_t>(sp.prec) - digits.size(), '0');
  std::string prefix;
  if (sp.sharp && base == 16) prefix = upper ? "0X" : "0x";
  if (sp.sharp && base == 8) prefix = "0";
  // A minus sign wins over the + flag, which wins over the space flag.
  std::string sign = neg ? "-" : (sp.plus ? "+" : (sp.space ? " " : ""));
  return sign + prefix + digits;
}

std::string FloatV(const FmtArg& a);

std::string FloatText(const FmtArg& a, char verb, const Spec& sp) {
  double d = a.d;
  // NaN and Inf are handled here, so they print as "NaN" and "+Inf" instead of C's "nan" and
  // "inf".
  if (std::isnan(d)) return sp.plus ? "+NaN" : (sp.space ? " NaN" : "NaN");
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  std::string s;
  // Without a precision, v, g and G use the shortest text that reads back the same value; with a
  // precision they go through printf's %g.
  if ((verb == 'v' || verb == 'g' || verb == 'G') && sp.prec < 0) {
    s = FloatV(a);
    if (verb == 'G')
      for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  } else {
    char f[16];
    // The precision is capped at 400, which bounds the output; "%.400f" still fits the 16-byte
    // format buffer. F is written as printf's f.
    int prec = sp.prec >= 0 ? std::min(sp.prec, 400) : 6;
    std::snprintf(f, sizeof f, "%%.%d%c", prec, verb == 'v' ? 'g' : (verb == 'F' ? 'f' : verb));
    // The first call only measures; the string gets room for the terminating NUL, which is then
    // dropped.
    int n = std::snprintf(nullptr, 0, f, d);
    s.resize(static_cast<size_t>(n) + 1);
    std::snprintf(s.data(), s.size(), f, d);
    s.resize(static_cast<size_t>(n));
  }
  // s is never empty here, and the sign flags apply only when the text does not already start with
  // '-'.
  if (s[0] != '-') {
    if (sp.plus) s.insert(0, "+");
    else if (sp.space) s.insert(0, " ");
  }
  return s;
}

// Appends the UTF-8 form of a code point; invalid ones give U+FFFD.
void AppendRune(std::string& out, int64_t r) {
  // Out-of-range values and surrogates become U+FFFD. Example: U+00E9 encodes as 0xC3 0xA9.
  if (r < 0 || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  uint32_t c = static_cast<uint32_t>(r);
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when invalid.
size_t DecodeRune(std::string_view s, size_t i, uint32_t& cp) {
  // The caller must ensure i < s.size().
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t n;
  uint32_t min;
  if (c < 0x80) { cp = c; return 1; }
  if ((c & 0xE0) == 0xC0) { n = 2; cp = c & 0x1F; min = 0x80; }
  else if ((c & 0xF0) == 0xE0) { n = 3; cp = c & 0x0F; min = 0x800; }
  else if ((c & 0xF8) == 0xF0) { n = 4; cp = c & 0x07; min = 0x10000; }
  else return 0;
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Rejects overlong forms (C0 80 decodes to 0, below the 0x80 minimum), values above U+10FFFF and
  // surrogates.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

// Escape of one code point inside a quoted text or rune.
void AppendEscaped(std::string& out, uint32_t cp, char quote) {
  char b[16];
  switch (cp) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    case '\\': out += "\\\\"; return;
  }
  // The quote character is escaped only when it matches the enclosing quote: '"' for Quote, '\''
  // for QuoteRune.
  if (cp == static_cast<uint32_t>(quote)) { out += '\\'; out += quote; return; }
  if (cp < 0x20 || cp == 0x7f) { std::snprintf(b, sizeof b, "\\x%02x", cp); out += b; return; }
  if (cp >= 0x80 && cp < 0xA0) { std::snprintf(b, sizeof b, "\\u%04x", cp); out += b; return; }
  AppendRune(out, cp);
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = 0;
    size_t n = DecodeRune(s, i, cp);
    // The invalid byte is escaped and decoding restarts at the next byte, so the rest of the text
    // still decodes.
    if (n == 0) {  // a byte that is not UTF-8
      char b[8];
      std::snprintf(b, sizeof b, "\\x%02x", static_cast<unsigned char>(s[i]));
      out += b;
      ++i;
      continue;
    }
    AppendEscaped(out, cp, '"');
    i += n;
  }
  out += '"';
  return out;
}

std::string QuoteRune(int64_t r) {
  if (r < 0 || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  std::string out = "'";
  AppendEscaped(out, static_cast<uint32_t>(r), '\'');
  out += '\'';
  return out;
}

// Precision on a text counts code points, not bytes.
std::string TruncateRunes(const std::string& s, int prec) {
  if (prec < 0) return s;
  size_t i = 0;
  // Each invalid byte counts as one character; a precision of 0 gives an empty text.
  for (int k = 0; k < prec && i < s.size(); ++k) {
    uint32_t cp;
    size_t n = DecodeRune(s, i, cp);
    i += n ? n : 1;
  }
  return s.substr(0, i);
}

// Writes reports such as "%!d(string=abc)", or "%!s(<nil>)" for a nil operand.
void BadVerb(std::string& out, char verb, const FmtArg& a) {
  out += "%!";
  out += verb;
  out += '(';
  if (a.kind == FmtArg::Kind::Nil) { out += "<nil>)"; return; }
  out += a.type;
  out += '=';
  out += ToText(a);
  out += ')';
}

}  // namespace

namespace {
// Shortest digits that read back as the same value of T; %e form (at least
// two exponent digits) when the exponent is below -4 or at least 6.
template <class T>
std::string ShortestG(T d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  if (d == 0) return std::signbit(d) ? "-0" : "0";
  char buf[64];
  // Scientific to_chars yields the shortest round-trip digits; the exponent after 'e' is read
  // back, skipping '+', which from_chars would not accept.
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  auto epos = sci.find('e');
  int exp = 0;
  std::from_chars(sci.data() + epos + (sci[epos + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  if (exp < -4 || exp >= 6) {
    std::string mant = sci.substr(0, epos);
    char eb[16];
    // The exponent gets at least two digits: 1e6 prints "1e+06", and an exponent of 100 prints
    // "e+100".
    std::snprintf(eb, sizeof eb, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
    return mant + eb;
  }
  // Inside the range the shortest fixed form is used: 100000 and 0.0001 print as they stand.
  r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// float32 operands are recognised by type name, so 0.1f prints "0.1" rather than the digits of its
// double widening.
bool IsFloat32(const FmtArg& a) { return std::strcmp(a.type, "float32") == 0; }

std::string FloatV(const FmtArg& a) {
  return IsFloat32(a) ? ShortestG(static_cast<float>(a.d)) : ShortestG(a.d);
}
}  // namespace

std::string FormatFloatV(double d) { return ShortestG(d); }

std::string FormatTimeV(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ns / 1000000000);
  long frac = static_cast<long>(ns % 1000000000);
  // Before the epoch, % gives a negative remainder, so one second is borrowed: -1 ns becomes secs
  // -1 and frac 999999999.
  if (frac < 0) { frac += 1000000000; secs -= 1; }
  struct tm tmv;
  localtime_r(&secs, &tmv);
  char date[64];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tmv);
  std::string out = date;
  // Trailing zeros are trimmed (.500000000 becomes .5), and whole seconds print no fraction at
  // all.
  if (frac != 0) {
    char fb[16];
    std::snprintf(fb, sizeof fb, ".%09ld", frac);
    std::string f = fb;
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += f;
  }
  // tm_gmtoff is in seconds east of UTC: 19800 gives "+0530".
  long off = tmv.tm_gmtoff;
  char zb[48];
  std::snprintf(zb, sizeof zb, " %c%02ld%02ld ", off < 0 ? '-' : '+', std::labs(off) / 3600, (std::labs(off) % 3600) / 60);
  out += zb;
  out += tmv.tm_zone ? tmv.tm_zone : "";
  return out;
}

std::string ToText(const FmtArg& a) {
  switch (a.kind) {
    case FmtArg::Kind::Int: return std::to_string(a.i);
    case FmtArg::Kind::Uint: return std::to_string(a.u);
    case FmtArg::Kind::Double: return FloatV(a);
    case FmtArg::Kind::Bool: return a.b ? "true" : "false";
    case FmtArg::Kind::Text:
    case FmtArg::Kind::Error: return a.s;
    case FmtArg::Kind::Nil: return "<nil>";
  }
  return "";
}

std::string JoinArgs(const std::vector<FmtArg>& args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) out += ' ';
    out += ToText(args[i]);
  }
  return out;
}

namespace {
// A time prints as text but is not a text operand: Print separates it.
bool IsString(const FmtArg& a) { return a.kind == FmtArg::Kind::Text && std::strcmp(a.type, "string") == 0; }
}  // namespace

std::string JoinArgsPrint(const std::vector<FmtArg>& args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    // Only operands typed "string" count as text here, so a time point, though it is a Text kind,
    // still gets blanks. SprintPrint("a", 1, 2, "b") gives "a1 2b".
    if (i && !IsString(args[i]) && !IsString(args[i - 1])) out += ' ';
    out += ToText(args[i]);
  }
  return out;
}

std::string FormatArgs(std::string_view fmt, const std::vector<FmtArg>& args) {
  std::string out;
  out.reserve(fmt.size() + args.size() * 8);
  size_t argi = 0;
  for (size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
    if (c != '%') { out += c; continue; }
    // A lone '%' at the end reports NOVERB and stops.
    if (i + 1 >= fmt.size()) { out += "%!(NOVERB)"; break; }
    Spec sp;
    size_t j = i + 1;
    for (; j < fmt.size(); ++j) {
      char f = fmt[j];
      if (f == '-') sp.minus = true;
      else if (f == '+') sp.plus = true;
      else if (f == ' ') sp.space = true;
      else if (f == '0') sp.zero = true;
      else if (f == '#') sp.sharp = true;
      else break;
    }
    while (j < fmt.size() && std::isdigit(static_cast<unsigned char>(fmt[j]))) {
      // Width is capped at every step, so a long run of digits cannot overflow int.
      sp.width = std::min((sp.width < 0 ? 0 : sp.width) * 10 + (fmt[j] - '0'), kMaxWidth);
      ++j;
    }
    if (j < fmt.size() && fmt[j] == '.') {
      ++j;
      // A '.' with no digits means precision 0, so "%.f" prints no decimals.
      sp.prec = 0;
      while (j < fmt.size() && std::isdigit(static_cast<unsigned char>(fmt[j]))) { sp.prec = std::min(sp.prec * 10 + (fmt[j] - '0'), kMaxWidth); ++j; }
    }
    if (j >= fmt.size()) { out += "%!(NOVERB)"; break; }
    char verb = fmt[j];
    i = j;
    // "%%" takes no operand.
    if (verb == '%') { out += '%'; continue; }
    // Once the operands run out, each later verb prints e.g. "%!d(MISSING)" and takes no operand.
    if (argi >= args.size()) { out += "%!"; out += verb; out += "(MISSING)"; continue; }
    const FmtArg& a = args[argi++];
    using K = FmtArg::Kind;
    switch (verb) {
      case 'v':
        if (a.kind == K::Double) Pad(out, FloatText(a, 'v', sp), sp, std::isfinite(a.d));
        else if (a.kind == K::Int || a.kind == K::Uint) Pad(out, IntText(a, 10, false, sp), sp, sp.prec < 0);
        else if (a.kind == K::Text || a.kind == K::Error) Pad(out, TruncateRunes(a.s, sp.prec), sp, false);
        else Pad(out, ToText(a), sp, false);
        break;
      case 's':
        if (a.kind == K::Text || a.kind == K::Error) Pad(out, TruncateRunes(a.s, sp.prec), sp, false);
        else BadVerb(out, verb, a);
        break;
      case 'q':
        if (a.kind == K::Text || a.kind == K::Error) Pad(out, Quote(TruncateRunes(a.s, sp.prec)), sp, false);
        else if (a.kind == K::Int) Pad(out, QuoteRune(a.i), sp, false);
        else if (a.kind == K::Uint) Pad(out, QuoteRune(a.u > 0x10FFFF ? -1 : static_cast<int64_t>(a.u)), sp, false);
        else BadVerb(out, verb, a);
        break;
      case 'd': case 'x': case 'X': case 'o': case 'b':
        if (a.kind == K::Int || a.kind == K::Uint) {
          int base = verb == 'd' ? 10 : (verb == 'o' ? 8 : (verb == 'b' ? 2 : 16));
          Pad(out, IntText(a, base, verb == 'X', sp), sp, sp.prec < 0);
        } else if ((verb == 'x' || verb == 'X') && (a.kind == K::Text || a.kind == K::Error)) {
          std::string h = sp.sharp ? (verb == 'x' ? "0x" : "0X") : "";
          size_t n = a.s.size();
          if (sp.prec >= 0 && static_cast<size_t>(sp.prec) < n) n = static_cast<size_t>(sp.prec);
          char b[4];
          for (size_t k = 0; k < n; ++k) {
            std::snprintf(b, sizeof b, verb == 'x' ? "%02x" : "%02X", static_cast<unsigned char>(a.s[k]));
            h += b;
          }
          Pad(out, h, sp, false);
        } else {
          BadVerb(out, verb, a);
        }
        break;
      case 'c':
        if (a.kind == K::Int || a.kind == K::Uint) {
          std::string r;
          AppendRune(r, a.kind == K::Int ? a.i : (a.u > 0x10FFFF ? -1 : static_cast<int64_t>(a.u)));
          Pad(out, r, sp, false);
        } else {
          BadVerb(out, verb, a);
        }
        break;
      case 'f': case 'F': case 'e': case 'E': case 'g': case 'G':
        if (a.kind == K::Double) Pad(out, FloatText(a, verb, sp), sp, std::isfinite(a.d));
        else BadVerb(out, verb, a);
        break;
      case 't':
        if (a.kind == K::Bool) Pad(out, a.b ? "true" : "false", sp, false);
        else BadVerb(out, verb, a);
        break;
      default:
        BadVerb(out, verb, a);
    }
  }
  // Leftover operands are listed as "%!(EXTRA int=1, string=x)".
  if (argi < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = argi; k < args.size(); ++k) {
      if (k > argi) out += ", ";
      out += args[k].type;
      out += '=';
      out += ToText(args[k]);
    }
    out += ')';
  }
  return out;
}

}  // namespace basekit::common
