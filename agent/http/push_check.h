#pragma once
// Checks of pushed metric values and the result codes of the push routes.
#include <cstdint>
#include <optional>
#include <string_view>

#include "vigil3.pb.h"

namespace agent::http {

inline constexpr int64_t kRetOK = 0;
inline constexpr int64_t kRetErrorData = 110101;       // "Error data"
inline constexpr int64_t kRetInvalidFormat = 110102;   // "Invalid data Format"
inline constexpr int64_t kRetEmptyName = 110103;       // "metric or endpoint is null"
inline constexpr int64_t kRetBadEndpoint = 110110;     // "Endpoint contains invalid character, /n or |"
inline constexpr int64_t kRetBadMetric = 110111;       // "metric invalid"
inline constexpr int64_t kRetBadTimestamp = 110112;    // "timestamp invalid, less than or equal zero"
inline constexpr int64_t kRetBadTags = 110113;         // "tags invalid, not in a=b format"
inline constexpr int64_t kRetUpstreamFailed = 110114;  // "Invalid data Format" (heartbeat relay)

struct Refusal {
  const char* message;
  int64_t code;
};

// At least three groups of [a-z0-9], each joined to the next by one "." or "_".
bool ValidMetricName(std::string_view m);
// No ":", an "=", and the first "=" neither the first nor the last character.
bool ValidTags(std::string_view tags);

// The first failing check of a value, in the order: names present, endpoint
// characters, [metric name], timestamp, [tags]. full adds the bracketed ones
// ("/api/upload"); the mini-host relay checks without them.
std::optional<Refusal> CheckPushedValue(const vigil3::TransferRequest_MetricValue& v, bool full);

}  // namespace agent::http
