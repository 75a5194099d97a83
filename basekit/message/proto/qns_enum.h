#pragma once
// Text and JSON forms of the name-service enumeration ZEVENT.
#include <string>
#include <string_view>

#include "basekit/common/status.h"
#include "qns.55000.56000.pb.h"

namespace zephra::qns {

// The value's name, or the number in decimal when it has none.
std::string ZEVENTString(int v);
// Reads the JSON form: the name in double quotes or the number. An unknown
// name fails with "unrecognized enum ZEVENT value \"NAME\"".
basekit::common::Result<int> ZEVENTFromJson(std::string_view json);

}  // namespace zephra::qns
