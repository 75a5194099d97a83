#pragma once
// The record builder every collector uses, and the shell-output helper.
#include <string>
#include <string_view>
#include <vector>

#include "basekit/common/status.h"
#include "vigil3.pb.h"

namespace agent::funcs {

using MetricValue = ::vigil3::TransferRequest_MetricValue;

// val as fixed-point text with one decimal (correct rounding of the double's
// exact value, ties to even), read back; NaN and infinities pass unchanged.
double RoundOneDecimal(double val);

// s with every byte that is not part of valid UTF-8 replaced by U+FFFD.
// Tags are built from host data (process names, mount points, interfaces):
// one bad name must not make a whole upload batch fail to encode.
std::string ValidUtf8(std::string_view s);

// A record with Metric, the rounded Value, MetricType and the tags joined by
// "," (empty when there are none); Endpoint, Timestamp and Frequency are left
// to the collection task.
MetricValue NewMetricValue(std::string_view metric, double val, std::string_view metricType,
                           const std::vector<std::string>& tags = {});
// NewMetricValue with the type "gauge": every built-in value is a gauge.
MetricValue GaugeValue(std::string_view metric, double val, const std::vector<std::string>& tags = {});

// Runs cmdStr through "sh -c" in a process group of its own with a 3-second
// limit and returns its standard output unchanged; a time-out and a failed
// command are two distinct errors, each logged first.
basekit::common::Result<std::string> getCmdOutBytes(const std::string& cmdStr);

inline constexpr const char* kCmdTimeoutError = "[sys][getCmdOutBytes] exec cmd timeout, killed.";
inline constexpr const char* kCmdFailedError = "[sys][getCmdOutBytes] exec cmd failed, error.";

}  // namespace agent::funcs
