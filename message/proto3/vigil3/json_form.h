#pragma once
// The JSON form of every protocol message, by reflection over the generated
// descriptors: keys are the field names in declaration order, zero fields
// left out on writing, keys matched without regard to case on reading.
#include <google/protobuf/message.h>
#include <google/protobuf/repeated_ptr_field.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "basekit/common/status.h"

namespace common::json {
struct Value;
}

namespace message::jsonform {

// Status kinds (the values of common::json): kSyntaxError (2) for malformed
// or empty input, kTypeError (3) for a value of the wrong kind, and
// kUnsupportedValue (4) for a NaN or infinite double met while writing, whose
// message is "json: unsupported value: NaN" (or "+Inf", "-Inf").
//
// The first type error of a read, for callers that tell them apart (the push
// route looks for a JSON string in Value of vigil3.TransferRequest.MetricValue).
struct TypeError {
  std::string message_type;  // full name, e.g. "vigil3.TransferRequest.MetricValue"
  std::string field;         // field name as declared, e.g. "Value"; empty for the message itself
  std::string json_kind;     // "string", "number", "bool", "array", "object"
  bool IsStringIn(std::string_view type, std::string_view name) const {
    return json_kind == "string" && message_type == type && field == name;
  }
};

// Appends the JSON form of m to *out. Fails (and appends nothing) when a
// double is NaN or infinite.
basekit::common::Status MessageToJson(const google::protobuf::Message& m, std::string* out);
// Reads one whole JSON value into m (cleared first). A syntax error fills
// nothing; a type error fills what it can and reports the first one.
basekit::common::Status JsonToMessage(std::string_view text, google::protobuf::Message* m);
// Reads the first JSON value of text into m; *consumed gets the bytes used.
basekit::common::Status JsonFirstToMessage(std::string_view text, google::protobuf::Message* m,
                                           size_t* consumed);
// The same, also giving the first type error (untouched when there is none).
basekit::common::Status JsonToMessage(std::string_view text, google::protobuf::Message* m, TypeError* first);
basekit::common::Status JsonFirstToMessage(std::string_view text, google::protobuf::Message* m,
                                           size_t* consumed, TypeError* first);

// The pieces of the reader for decoders that walk a large text a member at a
// time (common::json::Cursor) instead of building its tree, under the same
// rules: FieldForKey is the field a key selects in messages of type d (exact
// name first, then without regard to case), nullptr for none; ValueToField
// fills that field of m from one value; ValueToMessage reads one value into m
// without clearing it first. Each gives the value's first type error.
const google::protobuf::FieldDescriptor* FieldForKey(const google::protobuf::Descriptor* d,
                                                     std::string_view key);
basekit::common::Status ValueToField(const common::json::Value& v, const google::protobuf::FieldDescriptor* f,
                                     google::protobuf::Message* m, TypeError* first = nullptr);
basekit::common::Status ValueToMessage(const common::json::Value& v, google::protobuf::Message* m,
                                       TypeError* first = nullptr);

// Lists of messages (plugin output, pushed bodies): a JSON array of objects.
// Writing fails as a whole when any element fails. Reading clears *out; null
// as the whole input gives an empty list; null elements are dropped (every
// user needs present records); an element that is not an object is a type
// error and is dropped too. The JSON form of an empty list is "[]".
basekit::common::Status MessagesToJson(const std::vector<const google::protobuf::Message*>& list,
                                       std::string* out);
basekit::common::Status JsonToMessages(std::string_view text, const google::protobuf::Message& prototype,
                                       std::vector<std::unique_ptr<google::protobuf::Message>>* out,
                                       TypeError* first = nullptr, bool first_value = false,
                                       size_t* consumed = nullptr);

template <class T>
basekit::common::Status ListToJson(const google::protobuf::RepeatedPtrField<T>& list, std::string* out) {
  std::vector<const google::protobuf::Message*> v;
  v.reserve(static_cast<size_t>(list.size()));
  for (const auto& m : list) v.push_back(&m);
  return MessagesToJson(v, out);
}
template <class T>
basekit::common::Status ListToJson(const std::vector<T>& list, std::string* out) {
  std::vector<const google::protobuf::Message*> v;
  v.reserve(list.size());
  for (const auto& m : list) v.push_back(&m);
  return MessagesToJson(v, out);
}
// Reads a JSON array of T into *out (cleared first); first_value reads only
// the first JSON value of text (trailing text left, *consumed gets its size).
template <class T>
basekit::common::Status JsonToList(std::string_view text, google::protobuf::RepeatedPtrField<T>* out,
                                   TypeError* first = nullptr, bool first_value = false,
                                   size_t* consumed = nullptr) {
  std::vector<std::unique_ptr<google::protobuf::Message>> got;
  basekit::common::Status st =
      JsonToMessages(text, T::default_instance(), &got, first, first_value, consumed);
  out->Clear();
  out->Reserve(static_cast<int>(got.size()));
  for (auto& m : got) out->AddAllocated(static_cast<T*>(m.release()));
  return st;
}

}  // namespace message::jsonform
