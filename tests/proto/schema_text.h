#pragma once
// The schema as lines of text, one item a line (file, import, enumeration,
// value, message, field, extension range, extension, service, method), and a
// comparison of two such texts that names every item that differs. The line
// form is described at the top of tests/proto/protocol_schema.txt.
#include <google/protobuf/descriptor.h>

#include <string>
#include <string_view>
#include <vector>

namespace tests::proto {

// The compiled descriptors of one file in the line form, in declaration order.
std::string RenderFile(const google::protobuf::FileDescriptor* file);

// What differs between the protocol's schema text and the compiled one: items
// missing on either side, items whose number, label or type differ, and
// members out of order. Each problem begins with the item's full name.
std::vector<std::string> CompareSchema(std::string_view protocol, std::string_view compiled);

// The names of the files the schema text describes, in text order.
std::vector<std::string> FilesOf(std::string_view schema);

}  // namespace tests::proto
