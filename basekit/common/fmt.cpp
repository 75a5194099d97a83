#include "basekit/common/fmt.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace basekit::common {
namespace {

struct Spec {
  bool minus = false, plus = false, space = false, zero = false, sharp = false;
  int width = -1;
  int prec = -1;
};

void Pad(std::string& out, const std::string& body, const Spec& sp, bool numeric) {
  if (sp.width < 0 || static_cast<int>(body.size()) >= sp.width) { out += body; return; }
  size_t n = static_cast<size_t>(sp.width) - body.size();
  if (sp.minus) { out += body; out.append(n, ' '); return; }
  if (sp.zero && numeric) {
    size_t sign = (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) ? 1 : 0;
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
  uint64_t mag = a.kind == FmtArg::Kind::Int ? (neg ? 0 - static_cast<uint64_t>(a.i) : static_cast<uint64_t>(a.i)) : a.u;
  char buf[72];
  auto r = std::to_chars(buf, buf + sizeof buf, mag, base);
  std::string digits(buf, r.ptr);
  if (upper) for (auto& c : digits) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (sp.prec >= 0 && static_cast<int>(digits.size()) < sp.prec) digits.insert(0, static_cast<size_t>(sp.prec) - digits.size(), '0');
  std::string prefix;
  if (sp.sharp && base == 16) prefix = upper ? "0X" : "0x";
  if (sp.sharp && base == 8) prefix = "0";
  std::string sign = neg ? "-" : (sp.plus ? "+" : (sp.space ? " " : ""));
  return sign + prefix + digits;
}

std::string FloatText(double d, char verb, const Spec& sp) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? (sp.plus ? "+Inf" : "+Inf") : "-Inf";
  if ((verb == 'v' || verb == 'g') && sp.prec < 0) {
    std::string s = FormatFloatV(d);
    if (sp.plus && d >= 0) s.insert(0, "+");
    return s;
  }
  char buf[512];
  char f[16];
  int prec = sp.prec >= 0 ? sp.prec : 6;
  std::snprintf(f, sizeof f, "%%%s.%d%c", sp.plus ? "+" : "", prec, verb == 'v' ? 'g' : (verb == 'F' ? 'f' : verb));
  std::snprintf(buf, sizeof buf, f, d);
  return buf;
}

std::string Quote(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) { char b[8]; std::snprintf(b, sizeof b, "\\x%02x", c); out += b; }
        else out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

void BadVerb(std::string& out, char verb, const FmtArg& a) {
  out += "%!";
  out += verb;
  out += '(';
  out += a.type;
  out += '=';
  out += ToText(a);
  out += ')';
}

}  // namespace

std::string FormatFloatV(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  if (d == 0) return std::signbit(d) ? "-0" : "0";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  auto epos = sci.find('e');
  int exp = std::stoi(sci.substr(epos + 1));
  if (exp < -4 || exp >= 21) {
    // Go writes at least two exponent digits: 1e+21, 1e-07.
    std::string mant = sci.substr(0, epos);
    char eb[16];
    std::snprintf(eb, sizeof eb, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
    return mant + eb;
  }
  r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

std::string FormatTimeV(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ns / 1000000000);
  long frac = static_cast<long>(ns % 1000000000);
  if (frac < 0) { frac += 1000000000; secs -= 1; }
  struct tm tmv;
  localtime_r(&secs, &tmv);
  char date[64];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tmv);
  std::string out = date;
  if (frac != 0) {
    char fb[16];
    std::snprintf(fb, sizeof fb, ".%09ld", frac);
    std::string f = fb;
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += f;
  }
  long off = tmv.tm_gmtoff;
  char zb[16];
  std::snprintf(zb, sizeof zb, " %c%02ld%02ld ", off < 0 ? '-' : '+', std::labs(off) / 3600, (std::labs(off) % 3600) / 60);
  out += zb;
  out += tmv.tm_zone ? tmv.tm_zone : "";
  return out;
}

std::string ToText(const FmtArg& a) {
  switch (a.kind) {
    case FmtArg::Kind::Int: return std::to_string(a.i);
    case FmtArg::Kind::Uint: return std::to_string(a.u);
    case FmtArg::Kind::Double: return FormatFloatV(a.d);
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

std::string FormatArgs(std::string_view fmt, const std::vector<FmtArg>& args) {
  std::string out;
  out.reserve(fmt.size() + args.size() * 8);
  size_t argi = 0;
  for (size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
    if (c != '%') { out += c; continue; }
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
      sp.width = (sp.width < 0 ? 0 : sp.width) * 10 + (fmt[j] - '0');
      ++j;
    }
    if (j < fmt.size() && fmt[j] == '.') {
      ++j;
      sp.prec = 0;
      while (j < fmt.size() && std::isdigit(static_cast<unsigned char>(fmt[j]))) { sp.prec = sp.prec * 10 + (fmt[j] - '0'); ++j; }
    }
    if (j >= fmt.size()) { out += "%!(NOVERB)"; break; }
    char verb = fmt[j];
    i = j;
    if (verb == '%') { out += '%'; continue; }
    if (argi >= args.size()) { out += "%!"; out += verb; out += "(MISSING)"; continue; }
    const FmtArg& a = args[argi++];
    using K = FmtArg::Kind;
    switch (verb) {
      case 'v':
        if (a.kind == K::Double) Pad(out, FloatText(a.d, 'v', sp), sp, true);
        else if (a.kind == K::Int || a.kind == K::Uint) Pad(out, IntText(a, 10, false, sp), sp, true);
        else Pad(out, ToText(a), sp, false);
        break;
      case 's':
        if (a.kind == K::Text || a.kind == K::Error || a.kind == K::Nil) {
          std::string s = ToText(a);
          if (sp.prec >= 0 && static_cast<int>(s.size()) > sp.prec) s.resize(static_cast<size_t>(sp.prec));
          Pad(out, s, sp, false);
        } else {
          BadVerb(out, verb, a);
        }
        break;
      case 'q':
        if (a.kind == K::Text || a.kind == K::Error) Pad(out, Quote(a.s), sp, false);
        else BadVerb(out, verb, a);
        break;
      case 'd': case 'x': case 'X': case 'o': case 'b':
        if (a.kind == K::Int || a.kind == K::Uint) {
          int base = verb == 'd' ? 10 : (verb == 'o' ? 8 : (verb == 'b' ? 2 : 16));
          Pad(out, IntText(a, base, verb == 'X', sp), sp, true);
        } else if ((verb == 'x' || verb == 'X') && (a.kind == K::Text)) {
          std::string h;
          char b[4];
          for (unsigned char ch : a.s) { std::snprintf(b, sizeof b, verb == 'x' ? "%02x" : "%02X", ch); h += b; }
          Pad(out, h, sp, false);
        } else {
          BadVerb(out, verb, a);
        }
        break;
      case 'c':
        if (a.kind == K::Int || a.kind == K::Uint) out += static_cast<char>(a.kind == K::Int ? a.i : static_cast<int64_t>(a.u));
        else BadVerb(out, verb, a);
        break;
      case 'f': case 'F': case 'e': case 'E': case 'g': case 'G':
        if (a.kind == K::Double) Pad(out, FloatText(a.d, verb, sp), sp, true);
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
