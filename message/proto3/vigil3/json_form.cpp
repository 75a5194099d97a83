// The JSON form of the protocol messages, by reflection: one writer and one
// reader for every message of the schema.
#include "message/proto3/vigil3/json_form.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/reflection.h>

#include <algorithm>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <utility>

#include "common/json/json.h"

namespace message::jsonform {

namespace {

using basekit::common::Status;
using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;
namespace cj = common::json;

// ---- base64, standard alphabet with padding -------------------------------

const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Writes the bytes as a quoted base64 string: each 3 input bytes become 4 characters, and a last 1
// or 2 bytes are padded with '='. Example: "M" (0x4D) gives v = 0x4D0000, indices 19 and 16, so
// the output is "TQ==".
void AppendBase64(std::string& out, std::string_view in) {
  out.push_back('"');
  size_t i = 0;
  const auto* s = reinterpret_cast<const unsigned char*>(in.data());
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = (uint32_t{s[i]} << 16) | (uint32_t{s[i + 1]} << 8) | s[i + 2];
    out.push_back(kB64[v >> 18]);
    out.push_back(kB64[(v >> 12) & 63]);
    out.push_back(kB64[(v >> 6) & 63]);
    out.push_back(kB64[v & 63]);
  }
  size_t rest = in.size() - i;
  if (rest > 0) {
    uint32_t v = uint32_t{s[i]} << 16;
    if (rest == 2) v |= uint32_t{s[i + 1]} << 8;
    out.push_back(kB64[v >> 18]);
    out.push_back(kB64[(v >> 12) & 63]);
    // With only one byte left the third character is padding too.
    out.push_back(rest == 2 ? kB64[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  out.push_back('"');
}

// Returns -1 for every character outside the alphabet, '=' included, so callers must test for
// padding before calling.
int B64Index(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Strict padded decoding; line breaks inside the text are ignored.
bool DecodeBase64(std::string_view in, std::string* out) {
  // Only CR and LF are dropped; any other whitespace stays and then fails the length or alphabet
  // check.
  std::string clean;
  clean.reserve(in.size());
  for (char c : in) {
    if (c != '\r' && c != '\n') clean.push_back(c);
  }
  // Unpadded input is rejected here; empty input passes and decodes to an empty string.
  if (clean.size() % 4 != 0) return false;
  out->clear();
  out->reserve(clean.size() / 4 * 3);
  for (size_t i = 0; i < clean.size(); i += 4) {
    int a = B64Index(clean[i]), b = B64Index(clean[i + 1]);
    if (a < 0 || b < 0) return false;
    bool last = i + 4 == clean.size();
    char c3 = clean[i + 2], c4 = clean[i + 3];
    // One '=' in third place needs a second '=' after it, must end the text, and the unused low 4
    // bits of b must be zero. Example: "TR==" has b = 17, 17 & 15 = 1, so it fails although "TQ=="
    // decodes.
    if (c3 == '=') {
      if (!last || c4 != '=' || (b & 15) != 0) return false;
      out->push_back(static_cast<char>((a << 2) | (b >> 4)));
      break;
    }
    int c = B64Index(c3);
    if (c < 0) return false;
    // With a single '=' the unused low 2 bits of c must be zero, for the same reason.
    if (c4 == '=') {
      if (!last || (c & 3) != 0) return false;
      out->push_back(static_cast<char>((a << 2) | (b >> 4)));
      out->push_back(static_cast<char>(((b & 15) << 4) | (c >> 2)));
      break;
    }
    int d = B64Index(c4);
    if (d < 0) return false;
    out->push_back(static_cast<char>((a << 2) | (b >> 4)));
    out->push_back(static_cast<char>(((b & 15) << 4) | (c >> 2)));
    out->push_back(static_cast<char>(((c & 3) << 6) | d));
  }
  return true;
}

// ---- writing --------------------------------------------------------------

Status Unsupported(double d) {
  // NaN and the infinities have no JSON number form; the error names which one was met.
  return Status::Error(std::string("json: unsupported value: ") + (std::isnan(d) ? "NaN"
                                                                   : d > 0       ? "+Inf"
                                                                                 : "-Inf"),
                       cj::kUnsupportedValue);
}

// Declared ahead because WriteValue and WriteMessage call each other for nested messages.
Status WriteMessage(const Message& m, std::string& out);

// One value of a field (a single field, a list element or a map value).
Status WriteValue(const Message& m, const Reflection* r, const FieldDescriptor* f, int index,
                  std::string& out) {
  // index -1 reads a singular field, 0 or more reads that list element; a map value is read as a
  // singular field of its entry message.
  const bool rep = index >= 0;
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      cj::AppendInt(out, rep ? r->GetRepeatedInt32(m, f, index) : r->GetInt32(m, f));
      break;
    case FieldDescriptor::CPPTYPE_INT64:
      cj::AppendInt(out, rep ? r->GetRepeatedInt64(m, f, index) : r->GetInt64(m, f));
      break;
    case FieldDescriptor::CPPTYPE_UINT32:
      cj::AppendUint(out, rep ? r->GetRepeatedUInt32(m, f, index) : r->GetUInt32(m, f));
      break;
    case FieldDescriptor::CPPTYPE_UINT64:
      cj::AppendUint(out, rep ? r->GetRepeatedUInt64(m, f, index) : r->GetUInt64(m, f));
      break;
    case FieldDescriptor::CPPTYPE_DOUBLE: {
      double d = rep ? r->GetRepeatedDouble(m, f, index) : r->GetDouble(m, f);
      if (!cj::AppendDouble(out, d)) return Unsupported(d);
      break;
    }
    case FieldDescriptor::CPPTYPE_FLOAT: {
      // A float is written as the shortest text of the float itself.
      float fl = rep ? r->GetRepeatedFloat(m, f, index) : r->GetFloat(m, f);
      // Non-finite floats fail before formatting, the same as doubles.
      if (!std::isfinite(fl)) return Unsupported(fl);
      char buf[32];
      // to_chars gives the shortest text that reads back as the same float, e.g. "0.1" for 0.1f;
      // parsing that as a double gives 0.1, where a plain widening would give 0.10000000149011612.
      auto res = std::to_chars(buf, buf + sizeof buf, fl);
      double back = 0;
      cj::NumberToDouble(std::string_view(buf, static_cast<size_t>(res.ptr - buf)), &back);
      cj::AppendDouble(out, back);
      break;
    }
    case FieldDescriptor::CPPTYPE_BOOL:
      out.append((rep ? r->GetRepeatedBool(m, f, index) : r->GetBool(m, f)) ? "true" : "false");
      break;
    case FieldDescriptor::CPPTYPE_ENUM:
      // Enums are written as their number, not their name, which is also the only form the reader
      // accepts.
      cj::AppendInt(out, rep ? r->GetRepeatedEnumValue(m, f, index) : r->GetEnumValue(m, f));
      break;
    case FieldDescriptor::CPPTYPE_STRING: {
      // GetStringReference may return a reference into scratch, so scratch must live as long as s.
      std::string scratch;
      const std::string& s =
          rep ? r->GetRepeatedStringReference(m, f, index, &scratch) : r->GetStringReference(m, f, &scratch);
      if (f->type() == FieldDescriptor::TYPE_BYTES)
        AppendBase64(out, s);
      else
        cj::AppendString(out, s);
      break;
    }
    case FieldDescriptor::CPPTYPE_MESSAGE:
      return WriteMessage(rep ? r->GetRepeatedMessage(m, f, index) : r->GetMessage(m, f), out);
  }
  return Status();
}

// The key of a map entry as its JSON text.
std::string MapKeyText(const Message& entry) {
  const Reflection* r = entry.GetReflection();
  const FieldDescriptor* k = entry.GetDescriptor()->map_key();
  std::string t;
  switch (k->cpp_type()) {
    case FieldDescriptor::CPPTYPE_STRING:
      return r->GetString(entry, k);
    case FieldDescriptor::CPPTYPE_INT32:
      cj::AppendInt(t, r->GetInt32(entry, k));
      break;
    case FieldDescriptor::CPPTYPE_INT64:
      cj::AppendInt(t, r->GetInt64(entry, k));
      break;
    case FieldDescriptor::CPPTYPE_UINT32:
      cj::AppendUint(t, r->GetUInt32(entry, k));
      break;
    case FieldDescriptor::CPPTYPE_UINT64:
      cj::AppendUint(t, r->GetUInt64(entry, k));
      break;
    case FieldDescriptor::CPPTYPE_BOOL:
      t = r->GetBool(entry, k) ? "true" : "false";
      break;
    default:
      break;
  }
  return t;
}

// Entries are ordered by key text so the output does not depend on the order they are stored in.
// The order is byte-wise on the text, so integer keys 10 and 9 come out as "10" then "9".
Status WriteMap(const Message& m, const Reflection* r, const FieldDescriptor* f, int n, std::string& out) {
  std::vector<std::pair<std::string, const Message*>> entries;
  entries.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    const Message& e = r->GetRepeatedMessage(m, f, i);
    entries.emplace_back(MapKeyText(e), &e);
  }
  // A stable sort keeps entries with the same key in stored order, so the last of such a run is
  // the one the next loop keeps.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  const FieldDescriptor* vf = f->message_type()->map_value();
  out.push_back('{');
  // Kept apart from i because skipped duplicates must not write a comma.
  bool firstEntry = true;
  for (size_t i = 0; i < entries.size(); ++i) {
    // The repeated view of a map may hold a key twice; the map keeps the last.
    if (i + 1 < entries.size() && entries[i + 1].first == entries[i].first) continue;
    if (!firstEntry) out.push_back(',');
    firstEntry = false;
    cj::AppendString(out, entries[i].first);
    out.push_back(':');
    const Message& e = *entries[i].second;
    if (Status st = WriteValue(e, e.GetReflection(), vf, -1, out); !st.ok()) return st;
  }
  out.push_back('}');
  return Status();
}

// A singular field equal to its default is left out of the output. -0.0 compares equal to 0 and is
// left out too; a set submessage is written even when all its fields are zero.
bool IsZero(const Message& m, const Reflection* r, const FieldDescriptor* f) {
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      return r->GetInt32(m, f) == 0;
    case FieldDescriptor::CPPTYPE_INT64:
      return r->GetInt64(m, f) == 0;
    case FieldDescriptor::CPPTYPE_UINT32:
      return r->GetUInt32(m, f) == 0;
    case FieldDescriptor::CPPTYPE_UINT64:
      return r->GetUInt64(m, f) == 0;
    case FieldDescriptor::CPPTYPE_DOUBLE:
      return r->GetDouble(m, f) == 0;  // -0 too
    case FieldDescriptor::CPPTYPE_FLOAT:
      return r->GetFloat(m, f) == 0;
    case FieldDescriptor::CPPTYPE_BOOL:
      return !r->GetBool(m, f);
    case FieldDescriptor::CPPTYPE_ENUM:
      return r->GetEnumValue(m, f) == 0;
    case FieldDescriptor::CPPTYPE_STRING: {
      std::string scratch;
      return r->GetStringReference(m, f, &scratch).empty();
    }
    case FieldDescriptor::CPPTYPE_MESSAGE:
      return !r->HasField(m, f);
  }
  return true;
}

// Fields go out under their schema names in declaration order, skipping empty lists and zero
// singular fields, so a message with nothing set writes {}. On an error it returns at once and
// leaves partial text in out, which the public writers trim.
Status WriteMessage(const Message& m, std::string& out) {
  const Descriptor* d = m.GetDescriptor();
  const Reflection* r = m.GetReflection();
  out.push_back('{');
  bool first = true;
  const int nf = d->field_count();
  for (int i = 0; i < nf; ++i) {  // declaration order
    const FieldDescriptor* f = d->field(i);
    int n = 0;
    if (f->is_repeated()) {
      n = r->FieldSize(m, f);
      // n is kept for WriteMap and the list loop below.
      if (n == 0) continue;
    } else if (IsZero(m, r, f)) {
      continue;
    }
    if (!first) out.push_back(',');
    first = false;
    cj::AppendString(out, f->name());
    out.push_back(':');
    if (f->is_map()) {
      if (Status st = WriteMap(m, r, f, n, out); !st.ok()) return st;
    } else if (f->is_repeated()) {
      out.push_back('[');
      for (int j = 0; j < n; ++j) {
        if (j > 0) out.push_back(',');
        if (Status st = WriteValue(m, r, f, j, out); !st.ok()) return st;
      }
      out.push_back(']');
    } else {
      if (Status st = WriteValue(m, r, f, -1, out); !st.ok()) return st;
    }
  }
  out.push_back('}');
  return Status();
}

// ---- reading --------------------------------------------------------------

class Reader {
 public:
  // Reads JSON values into messages, keeping only the first type error while reading on, so the
  // message ends up with every value that could be read. first_ may be null; Result turns the
  // first error into a Status with kTypeError.
  explicit Reader(TypeError* first) : first_(first) {}

  Status Result() const {
    if (!has_error_) return Status();
    return Status::Error(error_, cj::kTypeError);
  }

  void TypeErr(const Descriptor* d, const FieldDescriptor* f, const cj::Value& v, const std::string& want) {
    // Later errors are ignored so the report names the earliest problem.
    if (has_error_) return;
    has_error_ = true;
    std::string kind = cj::KindName(v.kind);
    // A null f means the value was wanted as a whole message, and the field name stays empty.
    if (first_) *first_ = TypeError{d->full_name(), f ? f->name() : std::string(), kind};
    std::string met = kind;
    // The number itself only where a number was wanted (an out-of-range or
    // fractional value): a text field may be the upload token.
    if (v.kind == cj::Kind::Number && f && f->cpp_type() != FieldDescriptor::CPPTYPE_STRING &&
        f->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE && f->cpp_type() != FieldDescriptor::CPPTYPE_BOOL)
      met += " " + v.text;
    if (f) {
      error_ = "json: cannot read " + met + " into field " + f->name() + " of " + d->full_name() + " (" +
               want + ")";
    } else {
      error_ = "json: cannot read " + met + " into message " + d->full_name();
    }
  }

  // Changes only field f; the rest of m keeps its values.
  void ReadOneField(const cj::Value& v, Message* m, const FieldDescriptor* f) {
    ReadField(v, m, m->GetReflection(), f);
  }

  // An exact schema-name match wins; otherwise the first field in declaration order that
  // KeyEqualFold matches is used.
  static const FieldDescriptor* FindField(const Descriptor* d, const std::string& key) {
    if (const FieldDescriptor* f = d->FindFieldByName(key)) return f;
    const int n = d->field_count();
    for (int i = 0; i < n; ++i) {
      const FieldDescriptor* f = d->field(i);
      if (cj::KeyEqualFold(f->name(), key)) return f;
    }
    return nullptr;
  }

  // An object into a message; anything else but null is a type error.
  void ReadMessage(const cj::Value& v, Message* m) {
    const Descriptor* d = m->GetDescriptor();
    // A null leaves the message as it is; ReadInto has already cleared it.
    if (v.kind == cj::Kind::Null) return;
    if (v.kind != cj::Kind::Object) return TypeErr(d, nullptr, v, "");
    const Reflection* r = m->GetReflection();
    for (const auto& [key, val] : v.members) {
      const FieldDescriptor* f = FindField(d, key);
      if (!f) continue;  // unknown keys are skipped with their value
      ReadField(val, m, r, f);
    }
  }

 private:
  static const char* TypeName(const FieldDescriptor* f) {
    if (f->is_map()) return "map";
    if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE)
      return f->is_repeated() ? "list of messages" : "message";
    return f->type_name();
  }

  void ReadField(const cj::Value& v, Message* m, const Reflection* r, const FieldDescriptor* f) {
    const Descriptor* d = m->GetDescriptor();
    // An explicit null resets any field kind, list and map fields included.
    if (v.kind == cj::Kind::Null) {
      r->ClearField(m, f);
      return;
    }
    if (f->is_map()) {
      // Cleared before the kind check, so a wrongly typed map ends empty rather than keeping older
      // entries.
      r->ClearField(m, f);
      if (v.kind != cj::Kind::Object) return TypeErr(d, f, v, "map");
      const Descriptor* ed = f->message_type();
      const FieldDescriptor* kf = ed->map_key();
      const FieldDescriptor* vf = ed->map_value();
      for (const auto& [key, val] : v.members) {
        std::unique_ptr<Message> entry(r->GetMessageFactory()->GetPrototype(ed)->New());
        const Reflection* er = entry->GetReflection();
        // A key that cannot be converted drops only its entry; the rest of the map is still read.
        if (!SetMapKey(entry.get(), er, kf, key)) {
          cj::Value k;
          k.kind = cj::Kind::String;
          // The key is reported as a string, the kind every JSON key has.
          TypeErr(d, f, k, std::string("map key ") + kf->type_name());
          continue;
        }
        // A null value still adds the entry, holding the value's default.
        if (val.kind != cj::Kind::Null) ReadScalarOrMessage(val, entry.get(), er, vf, -1, d, f);
        r->AddAllocatedMessage(m, f, entry.release());
      }
      return;
    }
    if (f->is_repeated()) {
      // Cleared first, so a later occurrence of the same key replaces the list instead of
      // extending it.
      r->ClearField(m, f);
      if (v.kind != cj::Kind::Array) return TypeErr(d, f, v, std::string("list of ") + TypeName(f));
      for (const cj::Value& item : v.items) {
        if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
          if (item.kind == cj::Kind::Null) continue;  // no absent records in a list
          if (item.kind != cj::Kind::Object) {
            // Reported against the element's message type with no field, and the element is
            // skipped, unlike scalar lists that keep a zero in its place.
            TypeErr(f->message_type(), nullptr, item, "");
            continue;
          }
          ReadMessage(item, r->AddMessage(m, f));
        } else {
          ReadScalarOrMessage(item, m, r, f, 0, d, f);
        }
      }
      return;
    }
    ReadScalarOrMessage(v, m, r, f, -1, d, f);
  }

  // Parses the key text by the key's type; 32-bit types are range checked, e.g. "4294967296"
  // exceeds UINT32_MAX for a uint32 key and fails. A bool key must be exactly "true" or "false".
  static bool SetMapKey(Message* e, const Reflection* r, const FieldDescriptor* k, const std::string& key) {
    int64_t i = 0;
    uint64_t u = 0;
    switch (k->cpp_type()) {
      case FieldDescriptor::CPPTYPE_STRING:
        r->SetString(e, k, key);
        return true;
      case FieldDescriptor::CPPTYPE_INT32:
        if (!cj::NumberToInt64(key, &i) || i < INT32_MIN || i > INT32_MAX) return false;
        r->SetInt32(e, k, static_cast<int32_t>(i));
        return true;
      case FieldDescriptor::CPPTYPE_INT64:
        if (!cj::NumberToInt64(key, &i)) return false;
        r->SetInt64(e, k, i);
        return true;
      case FieldDescriptor::CPPTYPE_UINT32:
        if (!cj::NumberToUint64(key, &u) || u > UINT32_MAX) return false;
        r->SetUInt32(e, k, static_cast<uint32_t>(u));
        return true;
      case FieldDescriptor::CPPTYPE_UINT64:
        if (!cj::NumberToUint64(key, &u)) return false;
        r->SetUInt64(e, k, u);
        return true;
      case FieldDescriptor::CPPTYPE_BOOL:
        if (key != "true" && key != "false") return false;
        r->SetBool(e, k, key == "true");
        return true;
      default:
        return false;
    }
  }

  // One value into field f of m: a single field (mode -1) or a new list
  // element (mode 0). A value of the wrong kind leaves a single field at zero
  // (even when an earlier duplicate key had set it) and adds a zero element
  // to a list, so the list keeps its positions.
  // (ed, ef) name the field in the type error: for a map value they are the
  // message holding the map and the map field.
  void ReadScalarOrMessage(const cj::Value& v, Message* m, const Reflection* r, const FieldDescriptor* f,
                           int mode, const Descriptor* ed, const FieldDescriptor* ef) {
    const bool add = mode == 0;
    if (v.kind == cj::Kind::Null) {
      if (add)
        AddZero(m, r, f);
      else
        r->ClearField(m, f);
      return;
    }
    // Records the error and then zeroes the target, giving the behaviour described above.
    auto bad = [&]() {
      TypeErr(ed, ef, v, f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE ? "message" : f->type_name());
      if (add)
        AddZero(m, r, f);
      else
        r->ClearField(m, f);
    };
    int64_t i = 0;
    uint64_t u = 0;
    double dv = 0;
    const bool num = v.kind == cj::Kind::Number;
    switch (f->cpp_type()) {
      case FieldDescriptor::CPPTYPE_INT32:
        // Read as int64 and then range checked, so 3000000000 into an int32 is a type error and
        // the field ends at zero.
        if (!num || !cj::NumberToInt64(v.text, &i) || i < INT32_MIN || i > INT32_MAX) return bad();
        add ? r->AddInt32(m, f, static_cast<int32_t>(i)) : r->SetInt32(m, f, static_cast<int32_t>(i));
        return;
      case FieldDescriptor::CPPTYPE_INT64:
        if (!num || !cj::NumberToInt64(v.text, &i)) return bad();
        add ? r->AddInt64(m, f, i) : r->SetInt64(m, f, i);
        return;
      case FieldDescriptor::CPPTYPE_UINT32:
        if (!num || !cj::NumberToUint64(v.text, &u) || u > UINT32_MAX) return bad();
        add ? r->AddUInt32(m, f, static_cast<uint32_t>(u)) : r->SetUInt32(m, f, static_cast<uint32_t>(u));
        return;
      case FieldDescriptor::CPPTYPE_UINT64:
        if (!num || !cj::NumberToUint64(v.text, &u)) return bad();
        add ? r->AddUInt64(m, f, u) : r->SetUInt64(m, f, u);
        return;
      case FieldDescriptor::CPPTYPE_ENUM:
        // The number is not checked against the values the enum defines, only against the int32
        // range.
        if (!num || !cj::NumberToInt64(v.text, &i) || i < INT32_MIN || i > INT32_MAX) return bad();
        add ? r->AddEnumValue(m, f, static_cast<int>(i)) : r->SetEnumValue(m, f, static_cast<int>(i));
        return;
      case FieldDescriptor::CPPTYPE_DOUBLE:
        if (!num || !cj::NumberToDouble(v.text, &dv)) return bad();
        add ? r->AddDouble(m, f, dv) : r->SetDouble(m, f, dv);
        return;
      case FieldDescriptor::CPPTYPE_FLOAT:
        // A magnitude above FLT_MAX, e.g. 1e39, is rejected rather than becoming infinity; smaller
        // values are rounded to the nearest float.
        if (!num || !cj::NumberToDouble(v.text, &dv) || std::fabs(dv) > FLT_MAX) return bad();
        add ? r->AddFloat(m, f, static_cast<float>(dv)) : r->SetFloat(m, f, static_cast<float>(dv));
        return;
      case FieldDescriptor::CPPTYPE_BOOL:
        if (v.kind != cj::Kind::Bool) return bad();
        add ? r->AddBool(m, f, v.boolean) : r->SetBool(m, f, v.boolean);
        return;
      case FieldDescriptor::CPPTYPE_STRING: {
        if (v.kind != cj::Kind::String) return bad();
        if (f->type() == FieldDescriptor::TYPE_BYTES) {
          std::string raw;
          // Bytes must be strict padded base64 (see DecodeBase64); bad text is a type error.
          if (!DecodeBase64(v.text, &raw)) return bad();
          add ? r->AddString(m, f, std::move(raw)) : r->SetString(m, f, std::move(raw));
        } else {
          add ? r->AddString(m, f, v.text) : r->SetString(m, f, v.text);
        }
        return;
      }
      case FieldDescriptor::CPPTYPE_MESSAGE:
        if (v.kind != cj::Kind::Object) return bad();
        // A later occurrence replaces an earlier one whole.
        r->ClearField(m, f);
        ReadMessage(v, r->MutableMessage(m, f));
        return;
    }
  }

  // Appends a default element to keep list positions after a null or bad scalar.
  static void AddZero(Message* m, const Reflection* r, const FieldDescriptor* f) {
    switch (f->cpp_type()) {
      case FieldDescriptor::CPPTYPE_INT32:
        r->AddInt32(m, f, 0);
        break;
      case FieldDescriptor::CPPTYPE_INT64:
        r->AddInt64(m, f, 0);
        break;
      case FieldDescriptor::CPPTYPE_UINT32:
        r->AddUInt32(m, f, 0);
        break;
      case FieldDescriptor::CPPTYPE_UINT64:
        r->AddUInt64(m, f, 0);
        break;
      case FieldDescriptor::CPPTYPE_ENUM:
        r->AddEnumValue(m, f, 0);
        break;
      case FieldDescriptor::CPPTYPE_DOUBLE:
        r->AddDouble(m, f, 0);
        break;
      case FieldDescriptor::CPPTYPE_FLOAT:
        r->AddFloat(m, f, 0);
        break;
      case FieldDescriptor::CPPTYPE_BOOL:
        r->AddBool(m, f, false);
        break;
      case FieldDescriptor::CPPTYPE_STRING:
        r->AddString(m, f, std::string());
        break;
      case FieldDescriptor::CPPTYPE_MESSAGE:
        break;  // list elements of messages are dropped instead
    }
  }

  TypeError* first_;
  bool has_error_ = false;
  std::string error_;
};

// In first-value mode one leading JSON value is parsed and consumed reports how much text it used;
// otherwise the whole text must be one value and consumed, when given, is its full length.
Status ParseInput(std::string_view text, cj::Value* v, bool first_value, size_t* consumed) {
  if (first_value) return cj::ParseFirst(text, v, consumed);
  Status st = cj::Parse(text, v);
  if (st.ok() && consumed) *consumed = text.size();
  return st;
}

Status ReadInto(std::string_view text, Message* m, bool first_value, size_t* consumed, TypeError* first) {
  // Cleared before parsing, so on a syntax error m is left empty and fields missing from the JSON
  // end at their defaults.
  m->Clear();
  cj::Value v;
  if (Status st = ParseInput(text, &v, first_value, consumed); !st.ok()) return st;
  Reader reader(first);
  reader.ReadMessage(v, m);
  return reader.Result();
}

}  // namespace

// Appends to out; on failure out is cut back to mark, keeping what it held before and no partial
// JSON.
Status MessageToJson(const Message& m, std::string* out) {
  const size_t mark = out->size();
  Status st = WriteMessage(m, *out);
  if (!st.ok()) out->resize(mark);
  return st;
}

// Whole-text read with no TypeError report; the overloads below differ only in first-value mode
// and in filling first.
Status JsonToMessage(std::string_view text, Message* m) { return ReadInto(text, m, false, nullptr, nullptr); }

Status JsonFirstToMessage(std::string_view text, Message* m, size_t* consumed) {
  return ReadInto(text, m, true, consumed, nullptr);
}

Status JsonToMessage(std::string_view text, Message* m, TypeError* first) {
  return ReadInto(text, m, false, nullptr, first);
}

Status JsonFirstToMessage(std::string_view text, Message* m, size_t* consumed, TypeError* first) {
  return ReadInto(text, m, true, consumed, first);
}

// Gives callers the same key lookup that reading uses.
const FieldDescriptor* FieldForKey(const Descriptor* d, std::string_view key) {
  return Reader::FindField(d, std::string(key));
}

// Unlike the text readers, m is not cleared; only field f changes.
Status ValueToField(const cj::Value& v, const FieldDescriptor* f, Message* m, TypeError* first) {
  Reader reader(first);
  reader.ReadOneField(v, m, f);
  return reader.Result();
}

// m is not cleared first, so fields absent from v keep their current values.
Status ValueToMessage(const cj::Value& v, Message* m, TypeError* first) {
  Reader reader(first);
  reader.ReadMessage(v, m);
  return reader.Result();
}

Status MessagesToJson(const std::vector<const Message*>& list, std::string* out) {
  const size_t mark = out->size();
  out->push_back('[');
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out->push_back(',');
    // A null pointer is written as null and cannot fail.
    Status st = list[i] ? WriteMessage(*list[i], *out) : Status();
    if (!list[i]) out->append("null");
    if (!st.ok()) {
      out->resize(mark);
      return st;
    }
  }
  out->push_back(']');
  return Status();
}

// Reads a JSON array into new messages made by prototype.New(). A top-level null gives an empty
// list with no error; any other non-array is a type error.
Status JsonToMessages(std::string_view text, const Message& prototype,
                      std::vector<std::unique_ptr<Message>>* out, TypeError* first, bool first_value,
                      size_t* consumed) {
  out->clear();
  cj::Value v;
  if (Status st = ParseInput(text, &v, first_value, consumed); !st.ok()) return st;
  Reader reader(first);
  if (v.kind == cj::Kind::Null) return Status();
  if (v.kind != cj::Kind::Array) {
    reader.TypeErr(prototype.GetDescriptor(), nullptr, v, "");
    return reader.Result();
  }
  out->reserve(v.items.size());
  for (const cj::Value& item : v.items) {
    // Null elements are skipped, so output positions need not match array positions.
    if (item.kind == cj::Kind::Null) continue;
    if (item.kind != cj::Kind::Object) {
      reader.TypeErr(prototype.GetDescriptor(), nullptr, item, "");
      continue;
    }
    std::unique_ptr<Message> m(prototype.New());
    reader.ReadMessage(item, m.get());
    // A message with type errors is still kept, holding what could be read.
    out->push_back(std::move(m));
  }
  return reader.Result();
}

}  // namespace message::jsonform
