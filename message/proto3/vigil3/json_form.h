#pragma once
// The JSON form of every protocol message, by reflection over the generated
// descriptors: keys are the field names in declaration order, zero fields
// left out on writing, keys matched without regard to case on reading.
#include <cstddef>
#include <string>
#include <string_view>

#include <google/protobuf/message.h>

#include "basekit/common/status.h"

namespace message::jsonform {

// Appends the JSON form of m to *out. Fails (and appends nothing) when a
// double is NaN or infinite.
basekit::common::Status MessageToJson(const google::protobuf::Message& m, std::string* out);
// Reads one whole JSON value into m (cleared first). A syntax error fills
// nothing; a type error fills what it can and reports the first one.
basekit::common::Status JsonToMessage(std::string_view text, google::protobuf::Message* m);
// Reads the first JSON value of text into m; *consumed gets the bytes used.
basekit::common::Status JsonFirstToMessage(std::string_view text, google::protobuf::Message* m, size_t* consumed);

}  // namespace message::jsonform
