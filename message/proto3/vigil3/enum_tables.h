#pragma once
// Number-to-name and name-to-number tables of the schema's enumerations,
// for callers that want a plain map rather than the generated functions.
#include <cstdint>
#include <map>
#include <string>

namespace vigil3 {

const std::map<int32_t, std::string>& ReceivingMoudle_name();
const std::map<std::string, int32_t>& ReceivingMoudle_value();
const std::map<int32_t, std::string>& SECTION_name();
const std::map<std::string, int32_t>& SECTION_value();
const std::map<int32_t, std::string>& METHOD_name();
const std::map<std::string, int32_t>& METHOD_value();

}  // namespace vigil3
