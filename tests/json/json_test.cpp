/*
 * Checks common::json. AppendDouble writes shortest round-trip doubles, and AppendString escapes
 * text and replaces invalid UTF-8. The streaming Writer places commas and colons itself. Parse and
 * ParseFirst build a Value tree that keeps duplicates in document order and numbers as their
 * original text, and they reject nesting beyond kMaxDepth without deep recursion. Also covered are
 * case-folded key matching, number conversions, a pull Cursor that must give the same verdict and
 * message as Parse for every text, and CountJson.
 */
#include "common/json/json.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace cj = common::json;

namespace {

// AppendDouble returns false for non-finite input, so this helper is only for finite values.
std::string Dbl(double d) {
  std::string s;
  EXPECT_TRUE(cj::AppendDouble(s, d));
  return s;
}

std::string Str(std::string_view in) {
  std::string s;
  cj::AppendString(s, in);
  return s;
}

// In this table, magnitudes from 1e-6 up to below 1e21 are written plainly, as
// 999999999999999900000 and 1e20 show. Smaller or larger values use an exponent with an explicit
// "+" for positive powers and no padding, as in "1e-7". -0 keeps its sign.
TEST(JsonWriter, Doubles) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {60, "60"},
      {37.5, "37.5"},
      {0.1, "0.1"},
      {1e21, "1e+21"},
      {999999999999999900000.0, "999999999999999900000"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {-2.5e-10, "-2.5e-10"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {123456789012.5, "123456789012.5"},
      {1e20, "100000000000000000000"},
      {-1234.5678, "-1234.5678"},
  };
  for (const auto& c : cases) EXPECT_EQ(Dbl(c.in), c.want) << c.want;
}

TEST(JsonWriter, DoublesRoundTrip) {
  // Each written text must read back through NumberToDouble to exactly the same double.
  for (double d : {0.1, 1.0 / 3, 2.0 / 3 * 1e-9, 6.02214076e23, 123.456e-300, 9007199254740993.0}) {
    double back = 0;
    ASSERT_TRUE(cj::NumberToDouble(Dbl(d), &back)) << Dbl(d);
    EXPECT_EQ(back, d);
  }
}

// A non-finite value appends nothing. Inside a Writer, Double returns false and emits neither a
// value nor a separator, so the array stays "[]".
TEST(JsonWriter, NonFiniteDoublesAppendNothing) {
  for (double d :
       {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    std::string s = "x";
    EXPECT_FALSE(cj::AppendDouble(s, d));
    EXPECT_EQ(s, "x");
    std::string w;
    cj::Writer wr(w);
    wr.BeginArray();
    EXPECT_FALSE(wr.Double(d));
    wr.EndArray();
    EXPECT_EQ(w, "[]");
  }
}

TEST(JsonWriter, Escapes) {
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\n\r\t", "\"\\n\\r\\t\""},
      {std::string("\x01\x1f\b\f", 4), "\"\\u0001\\u001f\\u0008\\u000c\""},
      {std::string("\0", 1), "\"\\u0000\""},
      {"<a>&", "\"\\u003ca\\u003e\\u0026\""},
      {"\xE2\x80\xA8\xE2\x80\xA9", "\"\\u2028\\u2029\""},
      {"h\xC3\xA9llo \xE4\xB8\xAD \xF0\x9F\x98\x80", "\"h\xC3\xA9llo \xE4\xB8\xAD \xF0\x9F\x98\x80\""},
      {"/ \x7f", "\"/ \x7f\""},
      {"a\xffz", "\"a\\ufffdz\""},
      {"\xC3", "\"\\ufffd\""},  // cut short
      {"\xE2\x82"
       "a",
       "\"\\ufffd\\ufffda\""},                                   // each stray byte on its own
      {"\xC0\xAF", "\"\\ufffd\\ufffd\""},                        // overlong
      {"\xED\xA0\x80", "\"\\ufffd\\ufffd\\ufffd\""},             // encoded surrogate
      {"\xF4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},  // above U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(Str(c.in), c.want) << c.want;
}

// The Writer itself tracks where commas go in each container and puts the colon after Key. Raw
// inserts text verbatim as one value, and Uint covers the full 64-bit range.
TEST(JsonWriter, StreamingSeparators) {
  std::string out;
  cj::Writer w(out);
  w.BeginObject();
  w.Key("a");
  w.Int(-5);
  w.Key("b");
  w.BeginArray();
  w.Uint(18446744073709551615ull);
  w.Bool(true);
  w.Null();
  w.BeginObject();
  w.EndObject();
  w.String("x");
  w.EndArray();
  w.Key("c");
  w.Raw("{\"k\":1}");
  w.Key("d");
  EXPECT_TRUE(w.Double(1.5));
  w.EndObject();
  EXPECT_EQ(out, "{\"a\":-5,\"b\":[18446744073709551615,true,null,{},\"x\"],\"c\":{\"k\":1},\"d\":1.5}");
}

// Both "a" members are kept in order. FindMember matches keys regardless of case and returns the
// last match, which is why "A" finds the second member. AppendValue writes numbers from their
// stored text, so "-2.5e3" is not rewritten.
TEST(JsonReader, ValuesAndTree) {
  cj::Value v;
  ASSERT_TRUE(cj::Parse(" {\"a\" : [1, -2.5e3, true, false, null, \"s\"], \"a\":{}, \"\":0} \n", &v).ok());
  ASSERT_EQ(v.kind, cj::Kind::Object);
  ASSERT_EQ(v.members.size(), 3u);  // duplicates kept in document order
  EXPECT_EQ(v.members[0].first, "a");
  const auto& arr = v.members[0].second;
  ASSERT_EQ(arr.kind, cj::Kind::Array);
  ASSERT_EQ(arr.items.size(), 6u);
  EXPECT_EQ(arr.items[0].text, "1");
  EXPECT_EQ(arr.items[1].text, "-2.5e3");  // numbers keep their text
  EXPECT_EQ(arr.items[2].kind, cj::Kind::Bool);
  EXPECT_TRUE(arr.items[2].boolean);
  EXPECT_FALSE(arr.items[3].boolean);
  EXPECT_EQ(arr.items[4].kind, cj::Kind::Null);
  EXPECT_EQ(arr.items[5].text, "s");
  EXPECT_EQ(v.members[1].second.kind, cj::Kind::Object);
  EXPECT_EQ(cj::FindMember(v, "A"), &v.members[1].second);  // later wins
  EXPECT_EQ(cj::FindMember(v, "b"), nullptr);

  std::string back;
  cj::AppendValue(back, v);
  EXPECT_EQ(back, "{\"a\":[1,-2.5e3,true,false,null,\"s\"],\"a\":{},\"\":0}");
}

// A surrogate-pair escape becomes one four-byte UTF-8 character. A lone or unpaired surrogate
// becomes U+FFFD, and each invalid raw byte inside a string is replaced on its own.
TEST(JsonReader, StringDecoding) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {R"("a\"\\\/\b\f\n\r\t")", "a\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u4e2d")", "A\xC3\xA9\xE4\xB8\xAD"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\ud83dx")", "\xEF\xBF\xBDx"},  // lone high surrogate
      {R"("\ude00")", "\xEF\xBF\xBD"},    // lone low surrogate
      {R"("\ud83d\u0041")",
       "\xEF\xBF\xBD"
       "A"},  // high then no low
      {"\"a\xffz\"", "a\xEF\xBF\xBDz"},
      {"\"\xE2\x82\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\"\xC3\xA9\"", "\xC3\xA9"},
  };
  for (const auto& c : cases) {
    cj::Value v;
    ASSERT_TRUE(cj::Parse(c.in, &v).ok()) << c.in;
    EXPECT_EQ(v.kind, cj::Kind::String);
    EXPECT_EQ(v.text, c.want) << c.in;
  }
}

TEST(JsonReader, SyntaxErrors) {
  const char* bad[] = {
      "",        "   ",         "{",    "[1,]",  "[1 2]", "{\"a\":1,}", "{\"a\" 1}", "{a:1}",  "tru",
      "nul",     "01",          "1.",   ".5",    "-",     "1e",         "+1",        "\"abc",  "\"a\x01\"",
      "\"\\x\"", "\"\\u12g4\"", "[1]]", "{} {}", "1 2",   "'a'",        "NaN",       "[\"a\"",
  };
  for (const char* in : bad) {
    cj::Value v;
    // Setting the kind to Bool beforehand shows that a failed Parse resets the output to Null.
    v.kind = cj::Kind::Bool;
    auto st = cj::Parse(in, &v);
    EXPECT_FALSE(st.ok()) << in;
    EXPECT_TRUE(st.Is(cj::kSyntaxError)) << in;
    EXPECT_EQ(v.kind, cj::Kind::Null) << in;  // nothing filled
  }
}

// Exactly kMaxDepth nested arrays are accepted and one more is rejected. The two million open
// braces are rejected as a syntax error rather than exhausting the stack, and objects count toward
// the depth just as arrays do.
TEST(JsonReader, NestingLimit) {
  std::string ok(cj::kMaxDepth, '[');
  ok += std::string(cj::kMaxDepth, ']');
  cj::Value v;
  EXPECT_TRUE(cj::Parse(ok, &v).ok());
  std::string deep(cj::kMaxDepth + 1, '[');
  deep += std::string(cj::kMaxDepth + 1, ']');
  auto st = cj::Parse(deep, &v);
  EXPECT_TRUE(st.Is(cj::kSyntaxError));
  // Far deeper than any stack would take with recursion.
  std::string huge(2000000, '{');
  EXPECT_TRUE(cj::Parse(huge, &v).Is(cj::kSyntaxError));
  std::string objs;
  for (int i = 0; i < cj::kMaxDepth + 1; ++i) objs += "{\"a\":";
  EXPECT_TRUE(cj::Parse(objs, &v).Is(cj::kSyntaxError));
}

// The deepest tree the reader accepts is built, written and freed on a thread
// whose stack is far smaller than a recursive walk of it would need.
TEST(JsonReader, DeepestTreeOnASmallStack) {
  struct Run {
    static void* Body(void* arg) {
      std::string s;
      // Alternates objects and arrays around a single 1. The closing loop runs the same indices in
      // reverse, so each closer matches what that index opened.
      for (int i = 0; i < cj::kMaxDepth - 1; ++i) s += i % 2 ? "[" : "{\"k\":";
      s += "1";
      for (int i = cj::kMaxDepth - 2; i >= 0; --i) s += i % 2 ? "]" : "}";
      bool ok = false;
      {
        cj::Value v;
        ok = cj::Parse(s, &v).ok();
        std::string back;
        cj::AppendValue(back, v);
        ok = ok && back == s;
      }
      *static_cast<bool*>(arg) = ok;
      return nullptr;
    }
  };
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  // A 128 KiB stack is the constraint the walk must fit into.
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 128 * 1024), 0);
  bool ok = false;
  pthread_t t;
  ASSERT_EQ(pthread_create(&t, &attr, &Run::Body, &ok), 0);
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_TRUE(ok);
}

TEST(JsonReader, FirstValue) {
  cj::Value v;
  size_t used = 0;
  // ParseFirst skips leading whitespace and reports the offset just past the first value: 2 spaces
  // plus "[1,2]" gives 7.
  ASSERT_TRUE(cj::ParseFirst("  [1,2] trailing", &v, &used).ok());
  EXPECT_EQ(used, 7u);
  EXPECT_EQ(v.items.size(), 2u);
  ASSERT_TRUE(cj::ParseFirst("{}{}", &v, &used).ok());
  EXPECT_EQ(used, 2u);
  // A bare number runs to the end of its digits, so "12" uses both bytes.
  ASSERT_TRUE(cj::ParseFirst("12", &v, &used).ok());
  EXPECT_EQ(used, 2u);
  EXPECT_FALSE(cj::ParseFirst("  ", &v, &used).ok());
  EXPECT_FALSE(cj::ParseFirst("[1,", &v, &used).ok());
  // Parse, unlike ParseFirst, rejects text after the value.
  EXPECT_FALSE(cj::Parse("[1,2] trailing", &v).ok());
}

// MatchKey returns the index of an exact match if there is one, otherwise the first case-folded
// match, otherwise -1. "IP" picks index 1 exactly, while "Ip" has no exact match and folds to
// index 0. KeyEqualFold also folds Latin-1 letters and the Kelvin sign, and a key with an invalid
// byte matches nothing.
TEST(JsonKeys, MatchPrefersExactThenFold) {
  std::vector<std::string_view> names = {"Metric", "Value", "value2", "Endpoint"};
  EXPECT_EQ(cj::MatchKey("Metric", names), 0);
  EXPECT_EQ(cj::MatchKey("metric", names), 0);
  EXPECT_EQ(cj::MatchKey("METRIC", names), 0);
  EXPECT_EQ(cj::MatchKey("Value2", names), 2);
  EXPECT_EQ(cj::MatchKey("Metrics", names), -1);
  EXPECT_EQ(cj::MatchKey("", names), -1);
  std::vector<std::string_view> twins = {"ip", "IP"};
  EXPECT_EQ(cj::MatchKey("IP", twins), 1);
  EXPECT_EQ(cj::MatchKey("Ip", twins), 0);
  EXPECT_TRUE(cj::KeyEqualFold("Ba\xC3\x89", "bA\xC3\xA9"));  // Latin-1 letters
  EXPECT_TRUE(
      cj::KeyEqualFold("\xE2\x84\xAA"
                       "ey",
                       "key"));  // Kelvin sign
  EXPECT_FALSE(cj::KeyEqualFold("ke", "key"));
  EXPECT_FALSE(cj::KeyEqualFold("k\xff", "k"));
}

// NumberToInt64 accepts only plain integer text within range, so "1.0" and "1e2" fail, and "-0"
// gives 0. NumberToUint64 rejects any minus sign, even "-0". NumberToDouble keeps the sign of -0,
// reads underflow as zero and rejects overflow.
TEST(JsonNumbers, Conversions) {
  struct IntCase {
    const char* in;
    bool ok;
    int64_t want;
  } ints[] = {
      {"0", true, 0},
      {"-0", true, 0},
      {"60", true, 60},
      {"-9223372036854775808", true, INT64_MIN},
      {"9223372036854775807", true, INT64_MAX},
      {"9223372036854775808", false, 0},
      {"1.5", false, 0},
      {"1e2", false, 0},
      {"1.0", false, 0},
      {"", false, 0},
      {"--1", false, 0},
      {"1-", false, 0},
  };
  for (const auto& c : ints) {
    int64_t v = 0;
    EXPECT_EQ(cj::NumberToInt64(c.in, &v), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(v, c.want) << c.in;
    }
  }
  uint64_t u = 0;
  EXPECT_TRUE(cj::NumberToUint64("18446744073709551615", &u));
  EXPECT_EQ(u, UINT64_MAX);
  EXPECT_FALSE(cj::NumberToUint64("18446744073709551616", &u));
  EXPECT_FALSE(cj::NumberToUint64("-1", &u));
  EXPECT_FALSE(cj::NumberToUint64("-0", &u));

  double d = 0;
  EXPECT_TRUE(cj::NumberToDouble("1.5e3", &d));
  EXPECT_EQ(d, 1500);
  EXPECT_TRUE(cj::NumberToDouble("-0", &d));
  EXPECT_TRUE(std::signbit(d));
  EXPECT_TRUE(cj::NumberToDouble("5e-324", &d));
  EXPECT_EQ(d, 5e-324);
  EXPECT_TRUE(cj::NumberToDouble("1e-400", &d));  // underflow reads as zero
  EXPECT_EQ(d, 0);
  EXPECT_FALSE(cj::NumberToDouble("1e400", &d));
  EXPECT_FALSE(cj::NumberToDouble("-1e400", &d));
}

}  // namespace

// ---- pull reader

// Walks a value the way a record decoder does: containers through the
// cursor, scalars (and whatever lies below `levels` containers) read whole
// or stepped over. Returns the first error, as Parse would.
basekit::common::Status Walk(cj::Cursor& c, int levels, bool skip_scalars) {
  cj::Kind k = cj::Kind::Null;
  if (auto st = c.Peek(&k); !st.ok()) return st;
  if ((k != cj::Kind::Array && k != cj::Kind::Object) || levels == 0) {
    // At levels 0 even a container is stepped over whole with Skip.
    if (skip_scalars || levels == 0) return c.Skip();
    cj::Value v;
    return c.Read(&v);
  }
  if (auto st = c.Enter(); !st.ok()) return st;
  for (;;) {
    bool more = false;
    std::string key;
    // NextItem and NextMember report through more whether another element follows; once it is
    // false the container has been closed.
    auto st = k == cj::Kind::Array ? c.NextItem(&more) : c.NextMember(&key, &more);
    if (!st.ok()) return st;
    if (!more) return basekit::common::Status();
    if (st = Walk(c, levels - 1, skip_scalars); !st.ok()) return st;
  }
}

// Every way of walking a text meets the same verdict, message and offset as
// Parse: the cursor is one reader, not a second opinion.
TEST(JsonCursor, AgreesWithParseOnEveryText) {
  std::string deep_ok = std::string(cj::kMaxDepth, '[') + std::string(cj::kMaxDepth, ']');
  std::string deep_bad = std::string(cj::kMaxDepth + 1, '[') + std::string(cj::kMaxDepth + 1, ']');
  std::string deep_objs;
  for (int i = 0; i < cj::kMaxDepth; ++i) deep_objs += "{\"a\":";
  const std::string texts[] = {
      "",
      "   ",
      "{",
      "[1,]",
      "[1 2]",
      "{\"a\":1,}",
      "{\"a\" 1}",
      "{a:1}",
      "{,}",
      "[,1]",
      "tru",
      "nul",
      "01",
      "1.",
      "-",
      "1e",
      "\"abc",
      "\"a\x01\"",
      "\"\\x\"",
      "\"\\u12g4\"",
      "[1]]",
      "{} {}",
      "'a'",
      "[\"a\"",
      "[[[[]]]",
      "{\"k\":[{\"x\":tru}]}",
      "{\"k\":{\"x\":[1,{\"y\":\"\xff\"}]}}",
      "[1,2,{\"a\":[],\"b\":{}},null,true,false,-0.5e3,\"s\\u00e9\\ud83d\\ude00\"]",
      " {\"\\u004detric\" : \"a\" , \"x\":[[],{}] } ",
      deep_ok,
      deep_bad,
      deep_objs,
  };
  for (const auto& t : texts) {
    cj::Value v;
    const auto want = cj::Parse(t, &v);
    // Every mix of cursor depth and scalar read or skip must produce the same ok flag, status kind
    // and message as Parse. End is called after a successful walk so that trailing text is caught
    // just as Parse catches it.
    for (int levels : {0, 1, 2, 64}) {
      for (bool skip : {false, true}) {
        cj::Cursor c(t);
        auto got = Walk(c, levels, skip);
        if (got.ok()) got = c.End();
        SCOPED_TRACE(t.substr(0, 60) + " levels " + std::to_string(levels) + (skip ? " skip" : " read"));
        EXPECT_EQ(got.ok(), want.ok());
        EXPECT_EQ(got.kind(), want.kind());
        EXPECT_EQ(got.message(), want.message());
      }
    }
  }
}

TEST(JsonCursor, DecodesKeysAndReadsWhatTheCallerKeeps) {
  // The escaped key decodes to "Metric". Depth counts the containers entered, and Skip steps over
  // the whole nested "skip" value. The number is returned as its text "1.50", not normalized.
  cj::Cursor c(R"( [ {"\u004detric":"a.b","skip":[{"deep":[1,2,3]}],"Value":1.50}, null ] tail)");
  cj::Kind k = cj::Kind::Null;
  ASSERT_TRUE(c.Peek(&k).ok());
  ASSERT_EQ(k, cj::Kind::Array);
  ASSERT_TRUE(c.Enter().ok());
  bool more = false;
  ASSERT_TRUE(c.NextItem(&more).ok());
  ASSERT_TRUE(more);
  ASSERT_TRUE(c.Enter().ok());
  EXPECT_EQ(c.Depth(), 2u);
  std::vector<std::string> keys, values;
  std::string key;
  while (c.NextMember(&key, &more).ok() && more) {
    keys.push_back(key);
    if (key == "skip") {
      ASSERT_TRUE(c.Skip().ok());
      continue;
    }
    cj::Value v;
    ASSERT_TRUE(c.Read(&v).ok());
    values.push_back(v.text);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"Metric", "skip", "Value"}));
  EXPECT_EQ(values, (std::vector<std::string>{"a.b", "1.50"}));
  ASSERT_TRUE(c.NextItem(&more).ok());
  ASSERT_TRUE(more);
  ASSERT_TRUE(c.Peek(&k).ok());
  EXPECT_EQ(k, cj::Kind::Null);
  ASSERT_TRUE(c.Skip().ok());
  ASSERT_TRUE(c.NextItem(&more).ok());
  EXPECT_FALSE(more);
  EXPECT_EQ(c.Depth(), 0u);
  // Only the first value was asked for; the caller decides about the rest.
  auto end = c.End();
  EXPECT_TRUE(end.Is(cj::kSyntaxError));
  EXPECT_NE(end.message().find("after top-level value"), std::string::npos) << end.message();
}

// Counting what a text holds without decoding it: any text, valid or not.
TEST(JsonCount, CountsRecordsAndValuesOfAnyText) {
  struct Case {
    std::string text;
    size_t records, values;
  };
  for (const Case& c : std::vector<Case>{
           {"[]", 0, 1},
           {" [ 1 , 2,3 ] ", 3, 4},
           {"[{\"Value\":1,\"Tags\":\"a=b\"},null]", 2, 7},
           // Brackets, commas and escaped quotes inside strings are text.
           {"[\"a,]\\\"[b\", {\"k\":\"}{\"}]", 2, 5},
           {"{\"a\":[1,2]}", 0, 5},
           {"\"[1,2]\"", 0, 1},
           {"null", 0, 1},
           {"not json at all", 0, 4},
           {"", 0, 0},
       }) {
    // CountJson counts without validating. records counts the elements of a top-level array, and
    // values counts every container, key and scalar: the object with two members plus null inside
    // the array gives 7. Quoted brackets and commas stay inside one string, and the four plain
    // words count as four values.
    cj::JsonCounts got = cj::CountJson(c.text, 1000);
    EXPECT_EQ(got.records, c.records) << c.text;
    EXPECT_EQ(got.values, c.values) << c.text;
  }
  // The second argument caps the count, so only 3 of the 7 values are reported.
  EXPECT_EQ(cj::CountJson("[1,2,3,4,5,6]", 3).values, 3u) << "counting stops at the bound";
}
