#pragma once
// Writes a demo or test configuration from the example file: the example is
// read as JSON, chosen keys are replaced (or added) and the whole is written
// back, so the result keeps every section the example has.
//
//   std::string out;
//   auto st = tests::demo::PatchConfig(example_text,
//       {{"zk", "\"127.0.0.1:2181\""}, {"interval.cpu", "2"}}, &out);
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "basekit/common/status.h"

namespace tests::demo {

// A dotted key path ("transfer.enabled"; names matched as the agent matches
// them, so "plugin.dir" finds "Plugin") and the JSON text of its new value.
using ConfigSet = std::pair<std::string, std::string>;

basekit::common::Status PatchConfig(std::string_view example, const std::vector<ConfigSet>& sets,
                                    std::string* out);

// A JSON string literal for a text ("/tmp/x" -> "\"/tmp/x\"").
std::string JsonString(std::string_view s);

}  // namespace tests::demo
