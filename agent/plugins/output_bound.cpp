#include "agent/plugins/output_bound.h"

#include <string>

namespace agent::plugins {

basekit::common::Status CheckOutputBound(std::string_view text) {
  JsonCounts c = CountJson(text);
  if (c.values > kMaxPluginValues) {
    return basekit::common::Status::Error("output holds more than " + std::to_string(kMaxPluginValues) +
                                          " JSON values");
  }
  if (c.records > kMaxPluginRecords) {
    return basekit::common::Status::Error("output holds " + std::to_string(c.records) +
                                          " records, more than " + std::to_string(kMaxPluginRecords));
  }
  return basekit::common::Status();
}

}  // namespace agent::plugins
