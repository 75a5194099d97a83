/*
 * Builds the metric records every collector emits and runs shell commands for them. A value is
 * rounded to one decimal by printing it as fixed-point text and reading it back. Tags are joined
 * with commas and then scrubbed of invalid UTF-8 one position at a time. A shell command runs
 * under a 3-second limit, and a killed run and a failed run come back as two distinct error
 * statuses.
 */
#include "agent/funcs/metric_value.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>

#include "basekit/common/cmd.h"
#include "basekit/common/random.h"
#include "basekit/log/log.h"

namespace agent::funcs {

namespace blog = basekit::log;
using basekit::common::Status;

double RoundOneDecimal(double val) {
  if (!std::isfinite(val)) return val;
  // The largest double has 309 integer digits; sign, point and one decimal fit.
  char buf[400];
  // to_chars rounds the double's exact binary value: 2.25 is exact and ties to even, giving "2.2";
  // 2.35 is stored slightly below, giving "2.3".
  auto res = std::to_chars(buf, buf + sizeof buf, val, std::chars_format::fixed, 1);
  if (res.ec != std::errc()) return val;
  double out = val;
  auto back = std::from_chars(buf, res.ptr, out, std::chars_format::fixed);
  if (back.ec != std::errc() || back.ptr != res.ptr) return val;  // cannot happen; keep the value
  return out;
}

namespace {

// Length of the valid UTF-8 sequence starting at s[i], or 0.
size_t Utf8SeqLen(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  size_t n;
  unsigned char lo = 0x80, hi = 0xBF;
  // Lead bytes C0 and C1 could only start overlong two-byte forms, and F5 to FF would encode past
  // U+10FFFF, so all of them reach the final branch and yield 0.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;  // overlong
    if (c == 0xED) hi = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;  // overlong
    if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  // A sequence cut off by the end of s is invalid; this is checked before any continuation byte is
  // read, so b never indexes past the end.
  if (i + n > s.size()) return 0;
  // Only the second byte has a narrowed range: E0 followed by 9F is rejected because 9F is below
  // A0.
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; ++k)
    if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
  return n;
}

}  // namespace

std::string ValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n = Utf8SeqLen(s, i);
    // Only the first byte of an invalid position is replaced, and the scan resumes at the next
    // byte: a trailing E2 82 gives two U+FFFD, one for E2 (too short) and one for the lone
    // continuation 82.
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

MetricValue NewMetricValue(std::string_view metric, double val, std::string_view metricType,
                           const std::vector<std::string>& tags) {
  MetricValue mv;
  mv.set_metric(std::string(metric));
  mv.set_value(RoundOneDecimal(val));
  mv.set_metrictype(std::string(metricType));
  if (!tags.empty()) {
    std::string joined;
    for (size_t i = 0; i < tags.size(); ++i) {
      if (i) joined += ',';
      joined += tags[i];
    }
    // The scrub runs after joining; the ',' separators are ASCII and pass through unchanged.
    mv.set_tags(ValidUtf8(joined));
  }
  return mv;
}

MetricValue GaugeValue(std::string_view metric, double val, const std::vector<std::string>& tags) {
  return NewMetricValue(metric, val, "gauge", tags);
}

basekit::common::Result<std::string> getCmdOutBytes(const std::string& cmdStr) {
  // The job number only labels the runner's log lines.
  int64_t job = basekit::common::RandIntn(1000);
  basekit::common::CmdResult r = basekit::common::RunShell(cmdStr, std::chrono::seconds(3), job);
  // killed is tested before err, so a command that ran out of time always reports the time-out
  // error.
  if (r.killed) {
    blog::ERRORF("[sys][getCmdOutBytes] exec cmd:%s timeout, killed", cmdStr);
    return Status::Error(kCmdTimeoutError);
  }
  if (!r.err.ok()) {
    blog::ERRORF("[sys][getCmdOutBytes] exec cmd:%s failed, error:%s", cmdStr, r.err.message());
    return Status::Error(kCmdFailedError);
  }
  // Output is returned only when the command neither timed out nor failed.
  return std::move(r.out);
}

}  // namespace agent::funcs
