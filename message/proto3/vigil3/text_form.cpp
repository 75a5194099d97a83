#include "message/proto3/vigil3/text_form.h"

#include <mutex>
#include <string_view>
#include <unordered_map>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/text_format.h>

namespace message::textform {

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// The upload token is a secret of the deployment: it never reaches a log line.
constexpr std::string_view kSecretField = "Token";

bool HoldsSecretUncached(const Descriptor* d, std::unordered_map<const Descriptor*, bool>& seen) {
  auto [it, inserted] = seen.emplace(d, false);
  if (!inserted) return it->second;  // a cycle or already known
  bool found = false;
  for (int i = 0; i < d->field_count() && !found; ++i) {
    const FieldDescriptor* f = d->field(i);
    if (f->name() == kSecretField) found = true;
    if (!found && f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) found = HoldsSecretUncached(f->message_type(), seen);
  }
  seen[d] = found;
  return found;
}

// Whether a message type can hold the secret field, at any depth; cached per
// type since log lines print the same few types again and again.
bool HoldsSecret(const Descriptor* d) {
  static std::mutex mu;
  static std::unordered_map<const Descriptor*, bool> cache;
  std::lock_guard<std::mutex> lk(mu);
  auto it = cache.find(d);
  if (it != cache.end()) return it->second;
  std::unordered_map<const Descriptor*, bool> seen;
  bool found = HoldsSecretUncached(d, seen);
  cache[d] = found;
  return found;
}

void ClearSecrets(Message* m) {
  const Descriptor* d = m->GetDescriptor();
  if (!HoldsSecret(d)) return;
  const Reflection* r = m->GetReflection();
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    if (f->name() == kSecretField) {
      r->ClearField(m, f);
      continue;
    }
    if (f->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE || !HoldsSecret(f->message_type())) continue;
    if (f->is_repeated()) {
      for (int j = 0; j < r->FieldSize(*m, f); ++j) ClearSecrets(r->MutableRepeatedMessage(m, f, j));
    } else if (r->HasField(*m, f)) {
      ClearSecrets(r->MutableMessage(m, f));
    }
  }
}

std::string Print(const Message& m) {
  google::protobuf::TextFormat::Printer p;
  p.SetSingleLineMode(true);
  p.SetUseUtf8StringEscaping(true);
  std::string out;
  p.PrintToString(m, &out);
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

}  // namespace

std::string String(const google::protobuf::Message* m) {
  if (m == nullptr) return "<nil>";
  if (!HoldsSecret(m->GetDescriptor())) return Print(*m);
  // Print a copy without the secret; the caller's message stays untouched.
  std::unique_ptr<Message> copy(m->New());
  copy->CopyFrom(*m);
  ClearSecrets(copy.get());
  return Print(*copy);
}

std::string EnumString(const google::protobuf::EnumDescriptor* d, int number) {
  const google::protobuf::EnumValueDescriptor* v = d == nullptr ? nullptr : d->FindValueByNumber(number);
  return v != nullptr ? v->name() : std::to_string(number);
}

}  // namespace message::textform
