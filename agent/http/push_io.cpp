#include "agent/http/push_io.h"

#include <google/protobuf/descriptor.h>

#include <cstdint>

#include "common/json/json.h"
#include "message/proto3/vigil3/json_form.h"

namespace agent::http {

using basekit::common::Status;

namespace {

namespace cj = common::json;
namespace jf = message::jsonform;
using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::RepeatedPtrField;

// The first value of a wrong kind met by a decode.
struct FirstTypeError {
  Status status;  // ok while none was met
  jf::TypeError what;
  jf::TypeError* Slot() { return status.ok() ? &what : nullptr; }
  void Note(Status st) {
    if (status.ok() && !st.ok()) status = std::move(st);
  }
};

// Stands in for a value that was stepped over: where a single value was
// wanted, the type error names only the kind of what came.
cj::Value KindOnly(cj::Kind k) {
  cj::Value v;
  v.kind = k;
  return v;
}

bool HoldsOneValue(const FieldDescriptor* f) {
  return !f->is_repeated() && f->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE;
}

// The value that comes next into field f of m. An array or an object where
// f holds one value is checked and stepped over, not built.
Status ReadMember(cj::Cursor& c, const FieldDescriptor* f, Message* m, FirstTypeError* te) {
  cj::Kind k = cj::Kind::Null;
  if (Status st = c.Peek(&k); !st.ok()) return st;
  cj::Value v;
  if (HoldsOneValue(f) && (k == cj::Kind::Array || k == cj::Kind::Object)) {
    if (Status st = c.Skip(); !st.ok()) return st;
    v = KindOnly(k);
  } else if (Status st = c.Read(&v); !st.ok()) {
    return st;
  }
  te->Note(jf::ValueToField(v, f, m, te->Slot()));
  return Status();
}

// The object that comes next into m, a member at a time; members whose key
// selects no field are stepped over unread. Returns syntax errors only; the
// first type error goes to *te and the object is read to its end.
Status ReadObject(cj::Cursor& c, Message* m, FirstTypeError* te) {
  const Descriptor* d = m->GetDescriptor();
  if (Status st = c.Enter(); !st.ok()) return st;
  std::string key;
  for (;;) {
    bool more = false;
    if (Status st = c.NextMember(&key, &more); !st.ok()) return st;
    if (!more) return Status();
    const FieldDescriptor* f = jf::FieldForKey(d, key);
    Status st = f ? ReadMember(c, f, m, te) : c.Skip();
    if (!st.ok()) return st;
  }
}

// The type error of a list element, or of a whole body, that is no object.
Status NotAnObject(cj::Kind k, Message* scratch, FirstTypeError* te) {
  te->Note(jf::ValueToMessage(KindOnly(k), scratch, te->Slot()));
  return te->status;
}

// Frees the records at once (Clear keeps them for reuse).
template <class R>
void Drop(RepeatedPtrField<R>* list) {
  RepeatedPtrField<R> none;
  list->Swap(&none);
}

bool StringValue(const jf::TypeError& t) {
  return t.IsStringIn("vigil3.TransferRequest.MetricValue", "Value");
}

struct ListPass {
  Status syntax;  // not ok: the first value is no JSON
  FirstTypeError type;
  bool empty_name = false;  // a record lacks Metric or Endpoint
};

// One pass over the first value of body as a list of records R. Records are
// kept in *kept until one lacks a name. At the first type error the pass
// ends when stop says so; otherwise it drops what it kept and only checks the
// rest of the text.
template <class R>
ListPass DecodeList(std::string_view body, RepeatedPtrField<R>* kept, bool (*stop)(const jf::TypeError&)) {
  ListPass r;
  cj::Cursor c(body);
  cj::Kind k = cj::Kind::Null;
  if (r.syntax = c.Peek(&k); !r.syntax.ok()) return r;
  if (k == cj::Kind::Null) {  // a null body is an empty list
    r.syntax = c.Skip();
    return r;
  }
  R scratch;
  if (k != cj::Kind::Array) {  // no element to blame: the type error names the list
    r.type.Note(Status::Error(std::string("json: cannot read ") + cj::KindName(k) + " into a list of " +
                                  scratch.GetDescriptor()->full_name(),
                              cj::kTypeError));
    return r;
  }
  if (r.syntax = c.Enter(); !r.syntax.ok()) return r;
  bool keep = true;
  for (;;) {
    bool more = false;
    if (r.syntax = c.NextItem(&more); !r.syntax.ok() || !more) break;
    if (r.syntax = c.Peek(&k); !r.syntax.ok()) break;
    // Nulls are dropped; after a type error only the text is checked.
    if (k == cj::Kind::Null || !r.type.status.ok()) {
      if (r.syntax = c.Skip(); !r.syntax.ok()) break;
      continue;
    }
    R* rec = &scratch;
    if (k != cj::Kind::Object) {
      NotAnObject(k, &scratch, &r.type);
      if (r.syntax = c.Skip(); !r.syntax.ok()) break;
    } else {
      if (keep) rec = kept->Add();
      rec->Clear();
      if (r.syntax = ReadObject(c, rec, &r.type); !r.syntax.ok()) break;
    }
    if (!r.type.status.ok()) {
      keep = false;
      Drop(kept);
      if (stop(r.type.what)) break;
      continue;
    }
    if (rec->metric().empty() || rec->endpoint().empty()) {
      r.empty_name = true;
      keep = false;
      Drop(kept);
    }
  }
  if (!r.syntax.ok()) Drop(kept);
  return r;
}

bool StopUnlessStringValue(const jf::TypeError& t) { return !StringValue(t); }
bool StopAlways(const jf::TypeError&) { return true; }

}  // namespace

UpdateBody DecodeUpdateBody(std::string_view body) {
  UpdateBody out;
  ListPass numeric = DecodeList(body, &out.numeric, StopUnlessStringValue);
  if (!numeric.syntax.ok()) return out;  // kBadType
  if (!numeric.type.status.ok()) {
    if (!StringValue(numeric.type.what)) return out;  // kBadType
    ListPass text = DecodeList(body, &out.text, StopAlways);
    if (!text.syntax.ok() || !text.type.status.ok()) {
      Drop(&out.text);
      out.verdict = UpdateVerdict::kNotUnique;
    } else {
      out.verdict = text.empty_name ? UpdateVerdict::kEmptyName : UpdateVerdict::kText;
    }
    return out;
  }
  out.verdict = numeric.empty_name ? UpdateVerdict::kEmptyName : UpdateVerdict::kNumeric;
  return out;
}

UploadBody DecodeUploadBody(std::string_view body, bool full) {
  UploadBody out;
  auto fail = [&out](Status st) {
    out.decode = std::move(st);
    out.request.Clear();
    out.total = 0;
    out.refusal.reset();
    out.refused.Clear();
    return std::move(out);
  };
  cj::Cursor c(body);
  cj::Kind k = cj::Kind::Null;
  if (Status st = c.Peek(&k); !st.ok()) return fail(st);
  if (k != cj::Kind::Object) {
    // Null is an empty request; anything else a type error once it has
    // proved to be JSON.
    if (Status st = c.Skip(); !st.ok()) return fail(st);
    if (Status st = c.End(); !st.ok()) return fail(st);
    FirstTypeError te;
    if (k != cj::Kind::Null) return fail(NotAnObject(k, &out.request, &te));
    return out;
  }
  const Descriptor* d = out.request.GetDescriptor();
  const FieldDescriptor* values = d->FindFieldByName("MetricValues");
  vigil3::TransferRequest_MetricValue scratch;
  FirstTypeError te;
  bool keep = true;
  if (Status st = c.Enter(); !st.ok()) return fail(st);
  std::string key;
  for (;;) {
    bool more = false;
    if (Status st = c.NextMember(&key, &more); !st.ok()) return fail(st);
    if (!more) break;
    const FieldDescriptor* f = jf::FieldForKey(d, key);
    if (!f) {
      if (Status st = c.Skip(); !st.ok()) return fail(st);
      continue;
    }
    if (f != values) {
      if (Status st = ReadMember(c, f, &out.request, &te); !st.ok()) return fail(st);
      if (!te.status.ok()) return fail(te.status);
      continue;
    }
    // A later list of values replaces an earlier one whole.
    Drop(out.request.mutable_metricvalues());
    out.total = 0;
    out.refusal.reset();
    keep = true;
    if (Status st = c.Peek(&k); !st.ok()) return fail(st);
    if (k == cj::Kind::Null) {
      if (Status st = c.Skip(); !st.ok()) return fail(st);
      continue;
    }
    if (k != cj::Kind::Array) {
      te.Note(jf::ValueToField(KindOnly(k), f, &out.request, te.Slot()));
      return fail(te.status);
    }
    if (Status st = c.Enter(); !st.ok()) return fail(st);
    for (;;) {
      if (Status st = c.NextItem(&more); !st.ok()) return fail(st);
      if (!more) break;
      if (Status st = c.Peek(&k); !st.ok()) return fail(st);
      if (k == cj::Kind::Null) {
        if (Status st = c.Skip(); !st.ok()) return fail(st);
        continue;
      }
      if (k != cj::Kind::Object) return fail(NotAnObject(k, &scratch, &te));
      auto* v = keep ? out.request.add_metricvalues() : &scratch;
      v->Clear();
      if (Status st = ReadObject(c, v, &te); !st.ok()) return fail(st);
      if (!te.status.ok()) return fail(te.status);
      ++out.total;
      if (!keep) continue;
      if (auto bad = CheckPushedValue(*v, full)) {
        out.refusal = bad;
        out.refused = *v;
        Drop(out.request.mutable_metricvalues());
        keep = false;
      }
    }
  }
  if (Status st = c.End(); !st.ok()) return fail(st);
  return out;
}

void AnswerJson(httplib::Response& res, int status, const std::string& json) {
  res.status = status;
  res.set_content(json, "application/json; charset=utf-8");
}

void AnswerText(httplib::Response& res, int status, const std::string& text) {
  res.status = status;
  res.set_content(text, "text/plain; charset=utf-8");
}

void AnswerResult(httplib::Response& res, int status, const agent::rpc::ResultMap& m) {
  AnswerJson(res, status, agent::rpc::ResultMapJson(m));
}

}  // namespace agent::http
