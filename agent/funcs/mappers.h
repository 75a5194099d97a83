#pragma once
// The collector contract and the table of collector groups.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agent/funcs/metric_value.h"

namespace agent::funcs {

// What a collector returns: a list of records (possibly empty), or no list
// after it logged a failure. The collection task logs the two differently.
using MetricList = std::vector<MetricValue>;
using CollectorResult = std::optional<MetricList>;

// A collector with its qualified name (module path, a point, its name), the
// text the collection task logs, e.g. "agent/funcs.CpuMetrics".
struct Collector {
  std::string name;
  std::function<CollectorResult()> fn;
};

// One collector group: its collectors in call order and its period.
struct FuncsAndInterval {
  std::vector<Collector> Fs;
  int64_t Interval = 0;  // seconds
};

// The process-wide table, written once by BuildMappers before any task
// reads it and read-only afterwards.
extern std::vector<FuncsAndInterval> Mappers;

// Rebuilds Mappers from the current configuration record: the 15 groups in
// their fixed order. A key of the interval section below 1 enters as 60;
// transfer.interval below 1 enters as 60 too, with one WARN.
void BuildMappers();

// The table BuildMappers would build from the given intervals (tests).
std::vector<FuncsAndInterval> MakeMappers(int64_t transferInterval, int64_t diskio, int64_t load, int64_t mem,
                                          int64_t cpu, int64_t net, int64_t agent);

}  // namespace agent::funcs
