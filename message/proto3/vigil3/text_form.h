#pragma once
// One-line text form of a message for log lines; the Token field is never
// printed.
#include <string>

#include <google/protobuf/message.h>

namespace message::textform {

std::string String(const google::protobuf::Message* m);  // "<nil>" for nullptr

}  // namespace message::textform
