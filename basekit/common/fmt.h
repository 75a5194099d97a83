#pragma once
// Value print forms used by every log line and message of the agent.
//
//   Sprintf("[grpc][Update] sender to transfer: %s failed: %s", addr, err)
//   Sprint("[main] get memory info failed:", err)   // operands joined by one blank
//
// Verbs: %v (natural text form), %s, %d, %f/%F, %e, %g, %x/%X, %o, %c, %q, %t,
// %% with the flags "-+ 0#", a width and a precision ("%.2f", "%-8s", "%5d").
// Widths and text precisions count characters (UTF-8 code points).
// A verb that does not fit its operand prints "%!d(string=abc)" (an absent
// error with %s: "%!s(<nil>)", with %v: "<nil>"); missing operands print
// "%!v(MISSING)", extra ones "%!(EXTRA type=value)".
#include <chrono>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "basekit/common/status.h"

namespace basekit::common {

struct FmtArg {
  enum class Kind { Int, Uint, Double, Bool, Text, Error, Nil };
  Kind kind = Kind::Nil;
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
  bool b = false;
  std::string s;        // Text and Error operands
  const char* type = "";  // type name for %!verb(type=value) reports
};

// Natural text form of a double as %v prints it: the shortest text that reads
// back the same value, in exponent form (at least two exponent digits) when
// the decimal exponent is below -4 or at least 6: 100000, 1e+06, 0.0001, 1e-05.
std::string FormatFloatV(double d);
// Natural text form of a time point: "2006-01-02 15:04:05.999999999 -0700 MST".
std::string FormatTimeV(std::chrono::system_clock::time_point t);

inline FmtArg ToFmtArg(const FmtArg& a) { return a; }
inline FmtArg ToFmtArg(std::string_view s) { FmtArg a; a.kind = FmtArg::Kind::Text; a.s = std::string(s); a.type = "string"; return a; }
inline FmtArg ToFmtArg(const std::string& s) { return ToFmtArg(std::string_view(s)); }
inline FmtArg ToFmtArg(const char* s) { return s ? ToFmtArg(std::string_view(s)) : ToFmtArg(std::string_view("<nil>")); }
inline FmtArg ToFmtArg(char* s) { return ToFmtArg(static_cast<const char*>(s)); }
inline FmtArg ToFmtArg(bool b) { FmtArg a; a.kind = FmtArg::Kind::Bool; a.b = b; a.type = "bool"; return a; }
inline FmtArg ToFmtArg(double d) { FmtArg a; a.kind = FmtArg::Kind::Double; a.d = d; a.type = "float64"; return a; }
inline FmtArg ToFmtArg(float d) { FmtArg a = ToFmtArg(static_cast<double>(d)); a.type = "float32"; return a; }
inline FmtArg ToFmtArg(const Status& st) {
  FmtArg a;
  if (st.ok()) { a.kind = FmtArg::Kind::Nil; a.s = "<nil>"; return a; }
  a.kind = FmtArg::Kind::Error; a.s = st.message(); a.type = "error"; return a;
}
inline FmtArg ToFmtArg(const std::exception& e) { FmtArg a; a.kind = FmtArg::Kind::Error; a.s = e.what(); a.type = "error"; return a; }
inline FmtArg ToFmtArg(std::chrono::system_clock::time_point t) { FmtArg a; a.kind = FmtArg::Kind::Text; a.s = FormatTimeV(t); a.type = "time.Time"; return a; }
inline FmtArg ToFmtArg(std::nullptr_t) { FmtArg a; a.kind = FmtArg::Kind::Nil; a.s = "<nil>"; return a; }
template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
FmtArg ToFmtArg(T v) {
  FmtArg a;
  if constexpr (std::is_signed_v<T>) { a.kind = FmtArg::Kind::Int; a.i = static_cast<int64_t>(v); a.type = "int"; }
  else { a.kind = FmtArg::Kind::Uint; a.u = static_cast<uint64_t>(v); a.type = "uint"; }
  return a;
}
template <class T, std::enable_if_t<std::is_enum_v<T>, int> = 0>
FmtArg ToFmtArg(T v) { return ToFmtArg(static_cast<std::underlying_type_t<T>>(v)); }

std::string FormatArgs(std::string_view fmt, const std::vector<FmtArg>& args);
std::string JoinArgs(const std::vector<FmtArg>& args);  // %v of each, joined by one blank
// %v of each, with a blank only between two operands neither of which is a text.
std::string JoinArgsPrint(const std::vector<FmtArg>& args);
std::string ToText(const FmtArg& a);                   // %v of one operand

template <class... A>
std::string Sprintf(std::string_view fmt, const A&... args) {
  return FormatArgs(fmt, std::vector<FmtArg>{ToFmtArg(args)...});
}

template <class... A>
std::string Sprint(const A&... args) {
  return JoinArgs(std::vector<FmtArg>{ToFmtArg(args)...});
}

// The form of a logger's Print: blanks only between two non-text operands.
template <class... A>
std::string SprintPrint(const A&... args) {
  return JoinArgsPrint(std::vector<FmtArg>{ToFmtArg(args)...});
}

template <class T>
std::string V(const T& v) { return ToText(ToFmtArg(v)); }

}  // namespace basekit::common
