/*
 * Checks one pushed metric value in a fixed order and returns the message and code of the first
 * failure, or nothing if all pass. The metric-name and tag shape checks run only when full is set.
 */
#include "agent/http/push_check.h"

namespace agent::http {

namespace {

// Only lowercase letters and digits count, so "CPU.idle.avg" or "a-b.c.d" fails.
bool GroupChar(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

}  // namespace

bool ValidMetricName(std::string_view m) {
  int groups = 0;
  size_t len = 0;  // length of the group being read
  for (char c : m) {
    if (GroupChar(c)) {
      ++len;
    } else if (c == '.' || c == '_') {
      // An empty group comes from a leading separator or from two in a row, as in "a..b".
      if (len == 0) return false;
      ++groups;
      len = 0;
    } else {
      return false;
    }
  }
  if (len == 0) return false;  // empty text or a trailing separator
  // groups counts separators: "cpu.idle.avg" has two and passes as three groups, while "cpu.idle"
  // fails.
  return groups + 1 >= 3;
}

bool ValidTags(std::string_view tags) {
  if (tags.find(':') != std::string_view::npos) return false;
  size_t eq = tags.find('=');
  // "a=b" passes (eq is 1), while "=b" and "a=" fail. "a=b=c" passes because only the first "=" is
  // looked at.
  return eq != std::string_view::npos && eq != 0 && eq != tags.size() - 1;
}

std::optional<Refusal> CheckPushedValue(const vigil3::TransferRequest_MetricValue& v, bool full) {
  if (v.metric().empty() || v.endpoint().empty()) return Refusal{"metric or endpoint is null", kRetEmptyName};
  if (v.endpoint().find_first_of("\n|") != std::string::npos)
    return Refusal{"Endpoint contains invalid character, /n or |", kRetBadEndpoint};
  if (full && !ValidMetricName(v.metric())) return Refusal{"metric invalid", kRetBadMetric};
  // Zero and negative timestamps are both refused.
  if (v.timestamp() < 1) return Refusal{"timestamp invalid, less than or equal zero", kRetBadTimestamp};
  if (full && !v.tags().empty() && !ValidTags(v.tags()))
    return Refusal{"tags invalid, not in a=b format", kRetBadTags};
  return std::nullopt;
}

}  // namespace agent::http
