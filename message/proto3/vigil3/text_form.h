#pragma once
// One-line text form of a message for log lines; the Token field is never
// printed.
#include <string>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

namespace message::textform {

std::string String(const google::protobuf::Message* m);  // "<nil>" for nullptr

// An enumeration value's name, or its number in decimal when the number is
// none of the enumeration's values: EnumString(vigil3::SECTION_descriptor(), 12) == "12".
std::string EnumString(const google::protobuf::EnumDescriptor* d, int number);

}  // namespace message::textform
