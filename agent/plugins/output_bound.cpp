#include "agent/plugins/output_bound.h"

#include <string>

#include "common/json/json.h"

namespace agent::plugins {

basekit::common::Status CheckOutputBound(std::string_view text) {
  const common::json::JsonCounts c = common::json::CountJson(text, kMaxPluginValues + 1);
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
