#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "basekit/common/fmt.h"
#include "basekit/common/status.h"
#include "log_test_util.h"

namespace c = basekit::common;

namespace {

// `got` already holds the formatted result, so Check only compares strings.
struct Case {
  std::string got, want;
};

// A failure names the case by its index in the list, counted from zero.
void Check(const std::vector<Case>& cases) {
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(cases[i].got, cases[i].want) << "case " << i;
}

// %v prints each operand in its natural form: the enum class shows its underlying value 2, and an
// empty Status or a null pointer shows "<nil>".
TEST(Fmt, NaturalForms) {
  enum class Color { Red = 2 };
  Check({
      {c::Sprintf("%v", "text"), "text"},
      {c::Sprintf("%v", std::string("s")), "s"},
      {c::Sprintf("%v %v", 42, -7), "42 -7"},
      {c::Sprintf("%v", uint64_t{18446744073709551615u}), "18446744073709551615"},
      {c::Sprintf("%v", int64_t{-9223372036854775807 - 1}), "-9223372036854775808"},
      {c::Sprintf("%v %v", true, false), "true false"},
      {c::Sprintf("%v", Color::Red), "2"},
      {c::Sprintf("%v", c::Status::Error("disk full")), "disk full"},
      {c::Sprintf("%v", c::Status()), "<nil>"},  // no error
      {c::Sprintf("%v", std::runtime_error("boom")), "boom"},
      {c::Sprintf("%v", nullptr), "<nil>"},
      {c::Sprintf("%v", static_cast<const char*>(nullptr)), "<nil>"},
  });
}

// Plain doubles get their shortest round-trip digits and switch to exponent form from 1e6 upward
// and below 1e-4. So 123456.7 stays fixed, 1234567.0 becomes "1.234567e+06", and 0.00001 becomes
// "1e-05", with at least two exponent digits.
TEST(Fmt, Doubles) {
  const double inf = std::numeric_limits<double>::infinity();
  Check({
      {c::V(0.0), "0"},
      {c::V(-0.0), "-0"},
      {c::V(1.0), "1"},
      {c::V(60.0), "60"},
      {c::V(0.1), "0.1"},
      {c::V(1.0 / 3), "0.3333333333333333"},
      {c::V(123456.0), "123456"},
      {c::V(123456.7), "123456.7"},
      {c::V(1e6), "1e+06"},
      {c::V(1234567.0), "1.234567e+06"},
      {c::V(6e11), "6e+11"},
      {c::V(1e21), "1e+21"},
      {c::V(1.5e300), "1.5e+300"},
      {c::V(0.0001), "0.0001"},
      {c::V(0.00001), "1e-05"},
      {c::V(1.5e-7), "1.5e-07"},
      {c::V(-2.5), "-2.5"},
      {c::V(5e-324), "5e-324"},
      {c::V(1.7976931348623157e308), "1.7976931348623157e+308"},
      {c::V(inf), "+Inf"},
      {c::V(-inf), "-Inf"},
      {c::V(std::nan("")), "NaN"},
      {c::V(0.1f), "0.1"},  // a float keeps its own shortest digits
      {c::V(16777216.0f), "1.6777216e+07"},
      {c::Sprintf("%.2f", 3.14159), "3.14"},
      {c::Sprintf("%f", 1.0), "1.000000"},
      {c::Sprintf("%8.3f|%-8.1f|", 3.14159, 2.0), "   3.142|2.0     |"},
      {c::Sprintf("%08.2f", -3.5), "-0003.50"},
      {c::Sprintf("%+.1f % .1f", 2.0, 2.0), "+2.0  2.0"},
      {c::Sprintf("%e", 123456.0), "1.234560e+05"},
      {c::Sprintf("%g %g", 1e6, 100000.0), "1e+06 100000"},
      {c::Sprintf("%.3g", 1234.5678), "1.23e+03"},
      {c::Sprintf("%5.1f", inf), " +Inf"},
      {c::Sprintf("%05v", inf), " +Inf"},  // infinities are not zero-padded
      {c::Sprintf("%v", 2.5), "2.5"},
  });
}

// A zero precision with a zero value prints nothing. %c encodes 0x4e16 as three UTF-8 bytes, and a
// char passed to %d prints as its code, 65.
TEST(Fmt, IntegerVerbs) {
  Check({
      {c::Sprintf("%d", 5), "5"},
      {c::Sprintf("%5d|%-5d|%05d", 42, 42, -42), "   42|42   |-0042"},
      {c::Sprintf("%+d %+d", 3, -3), "+3 -3"},
      {c::Sprintf("%.3d", 7), "007"},
      {c::Sprintf("%.0d", 0), ""},
      {c::Sprintf("%06.3d", 7), "   007"},  // a precision turns zero padding off
      {c::Sprintf("%x %X %#x %o %#o %b", 255, 255, 255, 8, 8, 5), "ff FF 0xff 10 010 101"},
      {c::Sprintf("%x", -255), "-ff"},
      {c::Sprintf("%#08x|%#-6x|", 255, 255), "0x0000ff|0xff  |"},
      {c::Sprintf("%c%c", 65, 0x4e16), "A\xe4\xb8\x96"},
      {c::Sprintf("%q", 65), "'A'"},
      {c::Sprintf("%d", uint8_t{200}), "200"},
      {c::Sprintf("%d", 'A'), "65"},
  });
}

// A width of 99999999999 is clamped, so the output is exactly 65536 bytes rather than an attempt
// at the full width.
TEST(Fmt, HugeWidthIsBounded) { EXPECT_EQ(c::Sprintf("%99999999999d", 1).size(), 65536u); }

// Width and precision on text count characters, not bytes: "%.1s" keeps the whole two-byte é. %x
// and %X on a string print the hex of its bytes.
TEST(Fmt, TextVerbs) {
  Check({
      {c::Sprintf("%s", "abc"), "abc"},
      {c::Sprintf("[%6s][%-6s]", "ab", "ab"), "[    ab][ab    ]"},
      {c::Sprintf("%.2s", "abcdef"), "ab"},
      {c::Sprintf("%.1s|%3s", "\xc3\xa9t\xc3\xa9", "\xc3\xa9"), "\xc3\xa9|  \xc3\xa9"},  // counted in characters
      {c::Sprintf("%.2v", "xyz"), "xy"},
      {c::Sprintf("%s", c::Status::Error("bad")), "bad"},
      {c::Sprintf("%q", "a\"b\\c\n\t"), "\"a\\\"b\\\\c\\n\\t\""},
      {c::Sprintf("%q", std::string("\x01\x7f\a", 3)), "\"\\x01\\x7f\\a\""},
      {c::Sprintf("%q", "\xc3\xa9\xff"), "\"\xc3\xa9\\xff\""},  // valid UTF-8 kept, a stray byte escaped
      {c::Sprintf("%x", "hi"), "6869"},
      {c::Sprintf("%X", "hi"), "6869"},
      {c::Sprintf("%#x", "\xff"), "0xff"},
      {c::Sprintf("%t", true), "true"},
      {c::Sprintf("100%%"), "100%"},
  });
}

// A wrong operand type gives "%!verb(type=value)", with doubles named float64. A missing operand
// gives MISSING, unused operands are listed after EXTRA, and a trailing % gives NOVERB.
TEST(Fmt, Mismatches) {
  Check({
      {c::Sprintf("%d", "abc"), "%!d(string=abc)"},
      {c::Sprintf("%s", 5), "%!s(int=5)"},
      {c::Sprintf("%d", 1.5), "%!d(float64=1.5)"},
      {c::Sprintf("%f", 3), "%!f(int=3)"},
      {c::Sprintf("%t", 1), "%!t(int=1)"},
      {c::Sprintf("%s", c::Status()), "%!s(<nil>)"},
      {c::Sprintf("%d"), "%!d(MISSING)"},
      {c::Sprintf("%d %s", 1), "1 %!s(MISSING)"},
      {c::Sprintf("x", 1, "a"), "x%!(EXTRA int=1, string=a)"},
      {c::Sprintf("%z", 1), "%!z(int=1)"},
      {c::Sprintf("end%"), "end%!(NOVERB)"},
  });
}

// Sprint puts a blank between every pair of operands. SprintPrint does so only between two
// non-text operands, so "a",1 gives "a1", 1,2 gives "1 2" and 2,"b" gives "2b".
TEST(Fmt, Joins) {
  Check({
      {c::Sprint("[main] get memory info failed:", c::Status::Error("no file")), "[main] get memory info failed: no file"},
      {c::Sprint("a", 5, 1.5, true), "a 5 1.5 true"},
      {c::Sprint(), ""},
      // Print's form: a blank only between two operands that are not texts
      {c::SprintPrint("a", 1, 2, "b", "c", 3.5), "a1 2bc3.5"},
      {c::SprintPrint(1, c::Status::Error("e")), "1 e"},
      {c::SprintPrint(7, std::chrono::system_clock::time_point(std::chrono::seconds(1557223384))),
       "7 2019-05-07 10:03:04 +0000 UTC"},  // a time is not a text operand
  });
}

// Fractional seconds lose their trailing zeros: 500ms shows as ".5" and 52ns as ".000000052". A
// whole second shows no fraction.
TEST(Fmt, Times) {
  using namespace std::chrono;
  auto at = system_clock::time_point(seconds(1557223384));
  Check({
      {c::V(at), "2019-05-07 10:03:04 +0000 UTC"},
      {c::V(at + nanoseconds(52)), "2019-05-07 10:03:04.000000052 +0000 UTC"},
      {c::V(at + milliseconds(500)), "2019-05-07 10:03:04.5 +0000 UTC"},
      {c::Sprintf("t=%v", at + microseconds(123456)), "t=2019-05-07 10:03:04.123456 +0000 UTC"},
      {c::V(system_clock::time_point(seconds(-1))), "1969-12-31 23:59:59 +0000 UTC"},
  });
  // a zone with a negative offset
  setenv("TZ", "EST5", 1);
  // tzset makes the new TZ take effect. EST5 is five hours behind, so 10:03:04 UTC prints as
  // 05:03:04 -0500.
  tzset();
  EXPECT_EQ(c::V(at), "2019-05-07 05:03:04 -0500 EST");
  // An EXPECT does not abort the test, so this reset always runs and later tests in the process
  // keep UTC texts.
  setenv("TZ", "UTC0", 1);
  tzset();
}

}  // namespace
