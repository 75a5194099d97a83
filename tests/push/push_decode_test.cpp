// Decoding of push bodies a record at a time: the same answers as decoding
// the whole tree first (checked against that decoding on many generated
// bodies), at a memory cost near the body's size.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "agent/http/push_check.h"
#include "agent/http/push_io.h"
#include "agent/http/push_routes.h"
#include "agent/toolkits/sys/sanitizer.h"
#include "common/json/json.h"
#include "message/proto3/vigil3/json_form.h"
#include "tests/support/proc_counts.h"
#include "tests/support/repeat_body.h"
#include "vigil3.pb.h"

namespace agent::http {
namespace {

namespace jf = message::jsonform;
using google::protobuf::RepeatedPtrField;

// ---- the decoding the routes did before: whole tree, then the checks

template <class List>
bool HasEmptyName(const List& records) {
  // Returns at the first record whose metric or endpoint is empty; an empty list yields false.
  for (const auto& r : records)
    if (r.metric().empty() || r.endpoint().empty()) return true;
  return false;
}

// Reference decoder for update bodies. It first reads the whole body as numeric records. It
// retries as text records only when that fails with a type error whose first offending field is
// the string Value of a MetricValue; any other failure is kBadType. A failed text retry is
// kNotUnique. A decoded list is emptied when any record lacks a metric or endpoint.
UpdateBody WholeTreeUpdate(const std::string& body) {
  UpdateBody out;
  jf::TypeError first;
  size_t used = 0;
  // `first` receives the first type error, which alone decides whether the text retry is allowed.
  auto st = jf::JsonToList(body, &out.numeric, &first, true, &used);
  if (!st.ok()) {
    // Cleared because the test compares both lists by wire form, so a half-filled list would count
    // as an answer.
    out.numeric.Clear();
    if (!st.Is(common::json::kTypeError) ||
        !first.IsStringIn("vigil3.TransferRequest.MetricValue", "Value")) {
      out.verdict = UpdateVerdict::kBadType;
      return out;
    }
    // No type-error detail is wanted here: any failure of the text pass is final.
    if (!jf::JsonToList(body, &out.text, nullptr, true, &used).ok()) {
      out.text.Clear();
      out.verdict = UpdateVerdict::kNotUnique;
      return out;
    }
    // For example, two text records where the second has an empty endpoint give kEmptyName and an
    // empty text list.
    out.verdict = HasEmptyName(out.text) ? UpdateVerdict::kEmptyName : UpdateVerdict::kText;
    if (out.verdict == UpdateVerdict::kEmptyName) out.text.Clear();
    return out;
  }
  out.verdict = HasEmptyName(out.numeric) ? UpdateVerdict::kEmptyName : UpdateVerdict::kNumeric;
  if (out.verdict == UpdateVerdict::kEmptyName) out.numeric.Clear();
  return out;
}

// Reference decoder for upload bodies. On a decode failure the request is cleared and total keeps
// its default. Otherwise total counts every value. The first value CheckPushedValue refuses is
// kept with its refusal, all values are dropped, and later values go unchecked.
UploadBody WholeTreeUpload(const std::string& body, bool full) {
  UploadBody out;
  out.decode = jf::JsonToMessage(body, &out.request);
  if (!out.decode.ok()) {
    out.request.Clear();
    return out;
  }
  out.total = out.request.metricvalues_size();
  for (const auto& v : out.request.metricvalues()) {
    // `full` is passed through untouched; the tests run every body with both settings.
    if (auto bad = CheckPushedValue(v, full)) {
      out.refusal = bad;
      out.refused = v;
      out.request.clear_metricvalues();
      break;
    }
  }
  return out;
}

// Serialized records compare as plain strings, in order, so a gtest failure shows exactly where
// two lists part.
template <class R>
std::vector<std::string> Wire(const RepeatedPtrField<R>& list) {
  std::vector<std::string> out;
  for (const auto& r : list) out.push_back(r.SerializeAsString());
  return out;
}

// ---- generated bodies

class Gen {
 public:
  // All generators draw from one engine, so a seed together with the order of calls fixes every
  // body and a failure can be replayed.
  explicit Gen(uint32_t seed) : rng_(seed) {}
  template <size_t N>
  const char* Pick(const char* const (&from)[N]) {
    // N comes from the array type, so each entry is equally likely.
    return from[std::uniform_int_distribution<size_t>(0, N - 1)(rng_)];
  }
  // Yields 0 to n-1; Below(1) is always 0, and n must be positive.
  int Below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

  // An object of 0 to 5 members with key and value drawn independently. Duplicate keys, case
  // variants, wrong kinds and the empty object "{}" all occur.
  std::string Record() {
    // Keys mix field names in several spellings with names no field has.
    static const char* const kKeys[] = {"Metric", "metric",     "METRIC",      "Endpoint",  "endpoint",
                                        "Value",  "value",      "\\u0056alue", "Timestamp", "timestamp",
                                        "Tags",   "MetricType", "Frequency",   "x",         "Metrics"};
    // Values cover every JSON kind, numbers beyond the fields' ranges, and strings with escapes
    // and raw bytes.
    static const char* const kValues[] = {"\"a.b.c\"",
                                          "\"\"",
                                          "\"h\"",
                                          "1",
                                          "1.5",
                                          "-3",
                                          "\"up\"",
                                          "true",
                                          "null",
                                          "[]",
                                          "{}",
                                          "[1,{\"a\":2}]",
                                          "{\"k\":[\"v\"]}",
                                          "1e400",
                                          "9223372036854775808",
                                          "12.5",
                                          "\"\\u00e9\\ud800\"",
                                          "\"\xff\"",
                                          "\"a:b=c\"",
                                          "\"h|x\"",
                                          "0"};
    std::string out = "{";
    for (int i = 0, n = Below(6); i < n; ++i) {
      if (i) out += ",";
      out += std::string("\"") + Pick(kKeys) + "\":" + Pick(kValues);
    }
    return out + "}";
  }
  // A record that can be sent, with a Value of the list's kind, now and
  // then with one more member of any kind.
  std::string Plausible(bool text) {
    // The prefix alone is a record the routes accept, apart from the Value that follows.
    std::string out = R"({"Metric":"a.b.c","endpoint":"h","Value":)";
    // Seven times in eight the Value has the list's kind; otherwise it is null.
    out += text ? (Below(8) ? "\"up\"" : "null") : (Below(8) ? "2.5" : "null");
    const std::string extra = Below(4) == 0 ? Record() : "{}";
    // substr(1) drops the extra record's opening brace so its members join this object. For
    // example, {"x":1} becomes ,"x":1}. An empty extra ("{}", size 2) adds nothing.
    return extra.size() > 2 ? out + "," + extra.substr(1) : out + "}";
  }
  std::string Element(bool text) {
    static const char* const kOthers[] = {"null", "1", "\"s\"", "[]", "true"};
    // 0 to 3 (half) give a plausible record, 4 to 6 an arbitrary one, and 7 a non-object.
    int what = Below(8);
    return what < 4 ? Plausible(text) : what < 7 ? Record() : Pick(kOthers);
  }
  std::string List() {
    // Chosen once per list, so every plausible element in it agrees on the kind of Value.
    const bool text = Below(2);
    std::string out = "[";
    // Lists have 0 to 6 elements, so the empty list is generated too.
    for (int i = 0, n = Below(7); i < n; ++i) out += (i ? "," : "") + Element(text);
    return out + "]";
  }
  // A body, now and then damaged at a random place.
  std::string Damage(std::string body) {
    // Seven bodies in eight pass untouched; an empty body has no byte to damage.
    if (Below(8) != 0 || body.empty()) return body;
    size_t at = std::uniform_int_distribution<size_t>(0, body.size() - 1)(rng_);
    static const char* const kChars[] = {",", ":", "[", "]", "{", "}", "\"", "x", " "};
    // Half of the damaged bodies are cut at `at`, possibly to nothing when `at` is 0; the other
    // half have one byte overwritten.
    if (Below(2)) return body.substr(0, at);
    body[at] = Pick(kChars)[0];
    return body;
  }
  std::string UpdateBody() {
    static const char* const kTops[] = {"null", "\"x\"", "", "7"};
    static const char* const kTails[] = {"", " trailing", "]", " {}"};
    // One in twelve is a bare scalar or nothing, one in twelve a lone object, and the rest lists.
    // Any of them can get trailing text or a stray bracket.
    int top = Below(12);
    std::string body = top == 0 ? Pick(kTops) : top == 1 ? Record() : List();
    return Damage(body + Pick(kTails));
  }
  std::string UploadBody() {
    static const char* const kHeaderKeys[] = {"SessionId", "sessionid", "Ip", "Token", "x"};
    static const char* const kHeaderValues[] = {"\"s-1\"", "\"\"", "null", "3", "[\"a\"]", "{}"};
    static const char* const kListKeys[] = {"MetricValues", "metricvalues"};
    static const char* const kOtherLists[] = {"null", "{}", "\"v\"", "[1]", "[null]"};
    // One in fourteen bodies is not an object at all.
    int top = Below(14);
    if (top == 0) return Damage(Pick(kOtherLists));
    std::string body = "{";
    // Up to four members with repeatable keys, so MetricValues can appear twice or in another
    // case.
    for (int i = 0, n = Below(5); i < n; ++i) {
      if (i) body += ",";
      if (Below(2)) {
        body += std::string("\"") + Pick(kHeaderKeys) + "\":" + Pick(kHeaderValues);
      } else {
        // Seven times in eight the list comes from UploadList; otherwise the member holds a
        // non-list value.
        body += std::string("\"") + Pick(kListKeys) + "\":" + (Below(8) ? UploadList() : Pick(kOtherLists));
      }
    }
    body += "}";
    // One in ten objects gets trailing text after the closing brace.
    if (Below(10) == 0) body += " x";
    return Damage(body);
  }

 private:
  // Values that reach every check of the upload routes, in every order.
  std::string UploadList() {
    // Each field keeps its valid default three times in four, so many records pass every check and
    // refusals come from varied fields.
    static const char* const kMetrics[] = {"\"a.b.c\"", "\"a.b\"", "\"\"", "\"A.b.c\"", "1"};
    static const char* const kEndpoints[] = {"\"h\"", "\"h|x\"", "\"\"", "\"h\\n\""};
    static const char* const kStamps[] = {"1700000000", "0", "-5", "\"1\"", "null"};
    static const char* const kTags[] = {"\"\"", "\"a=b\"", "\"a:b=c\"", "\"=b\"", "\"a=b,c\""};
    std::string out = "[";
    for (int i = 0, n = Below(5); i < n; ++i) {
      if (i) out += ",";
      // One element in twelve is not an object.
      if (Below(12) == 0) {
        out += Below(2) ? "null" : "7";
        continue;
      }
      out += std::string("{\"Metric\":") + (Below(4) ? "\"a.b.c\"" : Pick(kMetrics)) +
             ",\"Endpoint\":" + (Below(4) ? "\"h\"" : Pick(kEndpoints)) +
             ",\"Timestamp\":" + (Below(4) ? "1700000000" : Pick(kStamps)) + ",\"Tags\":" + Pick(kTags) +
             ",\"Value\":2" + (Below(6) ? "" : ",\"junk\":[{},[[]]]") + "}";
    }
    return out + "]";
  }

  std::mt19937 rng_;
};

// Generates 40000 update bodies and compares each answer with the reference. Both lists are
// compared whatever the verdict, so the decoder must leave them empty in the same cases.
TEST(PushDecode, UpdateBodiesAnswerAsTheWholeTreeDecodingDid) {
  Gen gen(20240611);
  // Indexed by the verdict's integer value, one slot per answer.
  int verdicts[5] = {};
  for (int i = 0; i < 40000; ++i) {
    const std::string body = gen.UpdateBody();
    SCOPED_TRACE(body);
    const UpdateBody want = WholeTreeUpdate(body);
    const UpdateBody got = DecodeUpdateBody(body);
    // Compared as integers so gtest can print them.
    ASSERT_EQ(static_cast<int>(got.verdict), static_cast<int>(want.verdict));
    ASSERT_EQ(Wire(got.numeric), Wire(want.numeric));
    ASSERT_EQ(Wire(got.text), Wire(want.text));
    ++verdicts[static_cast<int>(want.verdict)];
  }
  // The generator reaches every answer often enough to mean something.
  for (int n : verdicts) EXPECT_GT(n, 1000);
}

// Each body is decoded twice, once for each `full` setting. On a decode failure only that failure
// itself must agree.
TEST(PushDecode, UploadBodiesAnswerAsTheWholeTreeDecodingDid) {
  Gen gen(77);
  int decoded = 0, refused = 0, sent = 0;
  for (int i = 0; i < 40000; ++i) {
    const std::string body = gen.UploadBody();
    SCOPED_TRACE(body);
    for (bool full : {true, false}) {
      const UploadBody want = WholeTreeUpload(body, full);
      const UploadBody got = DecodeUploadBody(body, full);
      ASSERT_EQ(got.decode.ok(), want.decode.ok()) << got.decode.message() << " / " << want.decode.message();
      if (!want.decode.ok())
        continue;  // which fault is named may differ: the first met, not the syntax first
      // Counts (body, setting) pairs, so up to 80000.
      ++decoded;
      ASSERT_EQ(got.total, want.total);
      ASSERT_EQ(got.refusal.has_value(), want.refusal.has_value());
      if (want.refusal) {
        ++refused;
        EXPECT_EQ(got.refusal->code, want.refusal->code);
        EXPECT_EQ(got.refused.SerializeAsString(), want.refused.SerializeAsString());
        // After a refusal the request must keep no values at all.
        EXPECT_EQ(got.request.metricvalues_size(), 0);
      } else {
        ++sent;
      }
      // The whole request is compared, headers included, in every decoded case.
      EXPECT_EQ(got.request.SerializeAsString(), want.request.SerializeAsString());
    }
  }
  // These floors confirm the generator reaches each outcome often.
  EXPECT_GT(decoded, 4000);
  EXPECT_GT(refused, 2000);
  EXPECT_GT(sent, 2000);
}

// A decisive fault is answered where it stands: what follows it is not read,
// so its own faults are not the ones reported.
TEST(PushDecode, AFaultThatDecidesTheAnswerEndsTheDecoding) {
  const std::string abyss(200000, '[');  // past the nesting limit: a syntax error once reached
  // The string Timestamp fails before the deep nesting is reached. A type error naming Timestamp,
  // rather than a syntax error, shows that decoding stopped there.
  UploadBody up = DecodeUploadBody(R"({"SessionId":"s","MetricValues":[{"Timestamp":"x"},)" + abyss, true);
  ASSERT_FALSE(up.decode.ok());
  EXPECT_TRUE(up.decode.Is(common::json::kTypeError)) << up.decode.message();
  EXPECT_NE(up.decode.message().find("Timestamp"), std::string::npos) << up.decode.message();

  // A boolean Value fits neither list, so the answer is final at the first record.
  EXPECT_EQ(DecodeUpdateBody(R"([{"Metric":"a.b.c","Endpoint":"h","Value":true},)" + abyss).verdict,
            UpdateVerdict::kBadType);
  // A text Value decides nothing yet: the rest is checked, then read again
  // as text records.
  EXPECT_EQ(DecodeUpdateBody(R"([{"Metric":"a.b.c","Endpoint":"h","Value":"up"},)" + abyss).verdict,
            UpdateVerdict::kBadType);
  // Traced through the reference: the numeric pass fails on the text Value, the text pass then
  // fails on the numeric Value of the second record, so kNotUnique.
  EXPECT_EQ(DecodeUpdateBody(R"([{"Metric":"a.b.c","Endpoint":"h","Value":"up"},{"Value":2}])").verdict,
            UpdateVerdict::kNotUnique);
}

// ---- memory

using tests::support::RepeatBody;

// Peak resident growth in KiB while `work` runs on `threads` threads at
// once, in a child process of its own: memory this process freed before
// cannot hide it. The body is made in the child before the measurement.
// `work` answers what went wrong, or nothing.
int64_t PeakGrowthKiB(const std::function<std::string()>& make, int threads,
                      const std::function<std::string(const std::string&)>& work, std::string* failed) {
  // The child writes the peak growth on the first line, then any failure text.
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // Built before the reset so the body's own memory is part of the baseline, not the growth.
    const std::string body = make();
    tests::support::ResetPeakRss();  // the peak starts from here
    const int64_t before = tests::support::RssKb();
    std::vector<std::string> wrong(static_cast<size_t>(threads));
    std::vector<std::thread> workers;
    for (int i = 0; i < threads; ++i)
      workers.emplace_back([&, i] { wrong[static_cast<size_t>(i)] = work(body); });
    for (auto& w : workers) w.join();
    // _exit below ends the child without running the forked copy's exit handlers or destructors.
    std::string out = std::to_string(tests::support::PeakRssKb() - before) + "\n";
    for (const auto& w : wrong) out += w;
    (void)!::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string got;
  char buf[512];
  // Reads until end of file, which comes only after the child exits. The parent closed its own
  // write end first, or this read would never end.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  size_t nl = got.find('\n');
  // -1 when the child died abnormally or wrote nothing; the caller's ASSERT_GE catches it.
  if (!WIFEXITED(st) || nl == std::string::npos) return -1;
  *failed = got.substr(nl + 1);
  return std::stoll(got.substr(0, nl));
}

// The bodies that cost most as trees: millions of empty records, one record
// with a huge member that fills no field, a field given a huge container.
TEST(PushDecode, MaximalBodiesCostAboutWhatTheyWeigh) {
#if AGENT_SANITIZER_ALLOCATOR
  GTEST_SKIP() << "the address sanitizer's own bookkeeping dwarfs the figures";
#endif
  // 8388607 bytes, one byte under 8 MiB.
  constexpr size_t kBody = (8u << 20) - 1;
  // Builds a checker that answers empty when the verdict matches, or names the verdict number it
  // got.
  auto update = [](UpdateVerdict want) {
    return [want](const std::string& body) -> std::string {
      UpdateVerdict got = DecodeUpdateBody(body).verdict;
      return got == want ? "" : "verdict " + std::to_string(static_cast<int>(got)) + "\n";
    };
  };
  auto upload = [](const std::string& body) -> std::string {
    UploadBody got = DecodeUploadBody(body, true);
    if (!got.decode.ok()) return got.decode.message() + "\n";
    // Empty values must be refused for an empty name, and the count must show that all two million
    // or more were read.
    if (!got.refusal || got.refusal->code != kRetEmptyName || got.total < 2000000) return "refusal, total\n";
    return "";
  };
  // limit_mib is peak growth allowed for the case: 64 MiB is eight times the body, and four
  // threads on one body get 64 each.
  struct Case {
    std::string name, head, item, tail;
    std::function<std::string(const std::string&)> work;
    int threads;
    int64_t limit_mib;
  } cases[] = {
      {"empty records", "[", "{}", "]", update(UpdateVerdict::kEmptyName), 1, 64},
      {"empty records, four at once", "[", "{}", "]", update(UpdateVerdict::kEmptyName), 4, 256},
      {"empty upload values", R"({"MetricValues":[)", "{}", "]}", upload, 1, 64},
      {"huge unknown member", R"([{"Metric":"a.b.c","Endpoint":"h","x":[)", "{}", "]}]",
       update(UpdateVerdict::kNumeric), 1, 64},
      {"container for a text field", R"([{"Endpoint":"h","Metric":[)", "[]", "]}]",
       update(UpdateVerdict::kBadType), 1, 64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string failed;
    const int64_t grew =
        PeakGrowthKiB([&] { return RepeatBody(c.head, c.item, c.tail, kBody); }, c.threads, c.work, &failed);
    ASSERT_GE(grew, 0);
    EXPECT_EQ(failed, "");
    // Printed so the figures can be watched even when the test passes.
    std::printf("%-28s peak resident growth %6.1f MiB\n", c.name.c_str(), static_cast<double>(grew) / 1024);
    EXPECT_LT(grew, c.limit_mib * 1024);
  }
}

// The densest bodies the routes accept and send on: each record costs its
// decoded message and its part of the request sent upstream (here the
// records' wire form), and all of it stays within what the server charges
// a push while its handler runs (kPushBodyCost per byte of body).
TEST(PushDecode, ValidBodiesCostWithinTheRoutesCharge) {
#if AGENT_SANITIZER_ALLOCATOR
  GTEST_SKIP() << "the address sanitizer's own bookkeeping dwarfs the figures";
#endif
  constexpr size_t kBody = (8u << 20) - 1;
  // Total wire bytes of the records, built the way they would be sent on.
  auto sent = [](const auto& records) {
    std::string wire;
    for (const auto& r : records) r.AppendToString(&wire);
    return wire.size();
  };
  auto update = [&](UpdateVerdict want) {
    return [want, sent](const std::string& body) -> std::string {
      UpdateBody got = DecodeUpdateBody(body);
      if (got.verdict != want) return "verdict " + std::to_string(static_cast<int>(got.verdict)) + "\n";
      // Counts the list that matches the verdict; the other list stays empty.
      const size_t n = want == UpdateVerdict::kNumeric ? got.numeric.size() : got.text.size();
      const size_t wire = want == UpdateVerdict::kNumeric ? sent(got.numeric) : sent(got.text);
      // Over 100000 records and a nonzero wire size make sure the measured peak includes really
      // decoded and serialized records.
      return n > 100000 && wire > 0 ? "" : "records\n";
    };
  };
  auto upload = [&](const std::string& body) -> std::string {
    UploadBody got = DecodeUploadBody(body, true);
    if (!got.decode.ok()) return got.decode.message() + "\n";
    // A refusal or a short list means the densest valid body was not fully accepted.
    if (got.refusal || got.request.metricvalues_size() < 100000) return "refusal, total\n";
    return got.request.SerializeAsString().empty() ? "wire\n" : "";
  };
  struct Case {
    std::string name, head, item, tail;
    std::function<std::string(const std::string&)> work;
  } cases[] = {
      {"numeric records", "[", R"({"Metric":"a","Endpoint":"h","Value":1})", "]",
       update(UpdateVerdict::kNumeric)},
      {"text records", "[", R"({"Metric":"a","Endpoint":"h","Value":"u"})", "]", update(UpdateVerdict::kText)},
      {"upload values", R"({"MetricValues":[)", R"({"Metric":"a.b.c","Endpoint":"h","Timestamp":1})", "]}",
       upload},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string failed;
    const int64_t grew =
        PeakGrowthKiB([&] { return RepeatBody(c.head, c.item, c.tail, kBody); }, 1, c.work, &failed);
    ASSERT_GE(grew, 0);
    EXPECT_EQ(failed, "");
    std::printf("%-16s peak resident growth %6.1f MiB, %.1f times the body\n", c.name.c_str(),
                static_cast<double>(grew) / 1024, static_cast<double>(grew) * 1024 / kBody);
    // grew is in KiB, so it is multiplied by 1024 to compare bytes with kPushBodyCost bytes per
    // byte of body.
    EXPECT_LT(grew * 1024, static_cast<int64_t>(kPushBodyCost * kBody));
  }
}

}  // namespace
}  // namespace agent::http
