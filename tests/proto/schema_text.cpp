/*
 * Renders a compiled protobuf file descriptor as text, one item per line, and compares two such
 * texts item by item. RenderFile walks the descriptor tree in declaration order: imports,
 * enumerations, messages with their nested items, extensions, then services. Each line holds a
 * kind, a full name and attributes. CompareSchema parses both texts into Entry records keyed by
 * kind and name, and folds enumerations the protocol marks names-free into one summary entry. It
 * then reports items that are missing, extra or different, and members out of order in containers
 * whose order is fixed. Parsing takes the current file from the last file line, so every other
 * item must follow one.
 */
#include "tests/proto/schema_text.h"

#include <google/protobuf/descriptor.pb.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <set>
#include <sstream>

namespace tests::proto {

namespace {

using google::protobuf::Descriptor;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::ServiceDescriptor;

// ---- rendering

std::string TypeText(const FieldDescriptor* f) {
  // A map field is rendered from its entry type's key and value fields, recursively. For example,
  // a map from string to int64 renders as map<string,int64>, since type_name gives the lowercase
  // proto type name.
  if (f->is_map()) {
    const Descriptor* entry = f->message_type();
    return "map<" + TypeText(entry->map_key()) + "," + TypeText(entry->map_value()) + ">";
  }
  // Message, group and enum types carry the referenced type's full name, so pointing a field at
  // another type shows up as a different type string. Scalars use the proto type name.
  switch (f->type()) {
    case FieldDescriptor::TYPE_MESSAGE:
      return "message:" + f->message_type()->full_name();
    case FieldDescriptor::TYPE_GROUP:
      return "group:" + f->message_type()->full_name();
    case FieldDescriptor::TYPE_ENUM:
      return "enum:" + f->enum_type()->full_name();
    default:
      return f->type_name();
  }
}

std::string LabelText(const FieldDescriptor* f) {
  // A proto3 field without the optional keyword is "singular". A proto3 optional field, like a
  // proto2 optional one, falls through to "optional".
  if (f->is_repeated()) return "repeated";
  if (f->is_required()) return "required";
  if (f->file()->syntax() == FileDescriptor::SYNTAX_PROTO3 && !f->has_optional_keyword()) return "singular";
  return "optional";
}

// An explicit default that differs from the type's zero; a declared default
// of zero means the same as none.
std::string DefaultText(const FieldDescriptor* f) {
  // Returns "" when no default is declared, and also for zero, false, an empty string and any
  // other C++ type, so such fields print no default attribute.
  if (!f->has_default_value()) return "";
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      return f->default_value_int32() ? std::to_string(f->default_value_int32()) : "";
    case FieldDescriptor::CPPTYPE_INT64:
      return f->default_value_int64() ? std::to_string(f->default_value_int64()) : "";
    case FieldDescriptor::CPPTYPE_UINT32:
      return f->default_value_uint32() ? std::to_string(f->default_value_uint32()) : "";
    case FieldDescriptor::CPPTYPE_UINT64:
      return f->default_value_uint64() ? std::to_string(f->default_value_uint64()) : "";
    case FieldDescriptor::CPPTYPE_DOUBLE: {
      if (f->default_value_double() == 0) return "";
      char buf[64];
      // to_chars without a precision writes the shortest form that reads back to the same value,
      // for example 1.5 gives "1.5". 64 bytes is ample for that form.
      auto r = std::to_chars(buf, buf + sizeof buf, f->default_value_double());
      return std::string(buf, r.ptr);
    }
    case FieldDescriptor::CPPTYPE_FLOAT: {
      if (f->default_value_float() == 0) return "";
      char buf[64];
      auto r = std::to_chars(buf, buf + sizeof buf, f->default_value_float());
      return std::string(buf, r.ptr);
    }
    case FieldDescriptor::CPPTYPE_BOOL:
      return f->default_value_bool() ? "true" : "";
    case FieldDescriptor::CPPTYPE_ENUM:
      // Enum defaults have no zero check, so a declared default naming the zero-numbered value
      // still renders.
      return f->default_value_enum()->name();
    case FieldDescriptor::CPPTYPE_STRING:
      return f->default_value_string().empty() ? "" : "\"" + f->default_value_string() + "\"";
    default:
      return "";
  }
}

// Builds "number label type", then optional " packed", " default=…" and " oneof=…" parts. For
// example, a packed repeated uint32 field numbered 11 gives "11 repeated uint32 packed".
// real_containing_oneof skips the synthetic oneof of a proto3 optional field, so such fields carry
// no oneof attribute.
std::string FieldAttrs(const FieldDescriptor* f) {
  std::string s = std::to_string(f->number()) + " " + LabelText(f) + " " + TypeText(f);
  if (f->is_repeated() && f->is_packed()) s += " packed";
  if (std::string d = DefaultText(f); !d.empty()) s += " default=" + d;
  if (const auto* o = f->real_containing_oneof()) s += " oneof=" + o->name();
  return s;
}

// Value keys are built as the enum's full name plus the value name, so SummariseFreeEnums can
// select one enum's values by prefix.
void RenderEnum(const EnumDescriptor* e, std::string& out) {
  out += "enum " + e->full_name() + "\n";
  for (int i = 0; i < e->value_count(); ++i) {
    out += "value " + e->full_name() + "." + e->value(i)->name() + " " +
           std::to_string(e->value(i)->number()) + "\n";
  }
}

void RenderExtension(const FieldDescriptor* x, std::string& out) {
  out += "extension " + x->full_name() + " " + std::to_string(x->number()) + " " + LabelText(x) + " " +
         TypeText(x) + " extendee=" + x->containing_type()->full_name() + "\n";
}

void RenderMessage(const Descriptor* d, std::string& out) {
  out += "message " + d->full_name() + "\n";
  for (int i = 0; i < d->field_count(); ++i) {
    out += "field " + d->full_name() + "." + d->field(i)->name() + " " + FieldAttrs(d->field(i)) + "\n";
  }
  for (int i = 0; i < d->extension_range_count(); ++i) {
    const auto* r = d->extension_range(i);
    // The descriptor's range end is exclusive, so end - 1 prints the last number included. A range
    // from 100 to 200 exclusive prints "100 199".
    out += "extensions " + d->full_name() + " " + std::to_string(r->start) + " " +
           std::to_string(r->end - 1) + "\n";
  }
  // Order within a message: fields, extension ranges, enums, extensions, then nested messages. The
  // recursion puts each nested message's lines after all of its parent's own items.
  for (int i = 0; i < d->enum_type_count(); ++i) RenderEnum(d->enum_type(i), out);
  for (int i = 0; i < d->extension_count(); ++i) RenderExtension(d->extension(i), out);
  // Map entries are described by their map field.
  for (int i = 0; i < d->nested_type_count(); ++i) {
    if (!d->nested_type(i)->options().map_entry()) RenderMessage(d->nested_type(i), out);
  }
}

// A streaming side is marked with a "stream:" prefix on its type name, so switching a method to or
// from streaming changes its attributes.
void RenderService(const ServiceDescriptor* s, std::string& out) {
  out += "service " + s->full_name() + "\n";
  for (int i = 0; i < s->method_count(); ++i) {
    const auto* m = s->method(i);
    out += "method " + s->full_name() + "." + m->name() + " " + (m->client_streaming() ? "stream:" : "") +
           m->input_type()->full_name() + " " + (m->server_streaming() ? "stream:" : "") +
           m->output_type()->full_name() + "\n";
  }
}

// ---- parsing

struct Entry {
  // The line's first word, for example "field" or "message". Together with key it forms the lookup
  // key "kind key".
  std::string kind;
  std::string key;    // the item's full name (for an import: the imported file)
  std::string attrs;  // the rest of the line
  std::string file;   // the file it belongs to
  // The 1-based text line, used in problem messages and carried into enum summaries.
  int line = 0;
};

struct FileInfo {
  // Taken from the fourth word of a file line; empty when the line has fewer than four words.
  std::string package;
  // Set when "ordered" appears after the file name. It makes the file's top-level messages
  // order-checked.
  bool ordered = false;
};

struct Parsed {
  std::vector<Entry> entries;
  std::map<std::string, FileInfo> files;
  // Lines that could not be read as items. CompareSchema reports them before any differences.
  std::vector<std::string> problems;
};

// Splits on whitespace, so runs of spaces or tabs collapse and attributes compare regardless of
// spacing.
std::vector<std::string> Words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> w;
  for (std::string s; in >> s;) w.push_back(s);
  return w;
}

// side only labels problem messages. Entries keep their text order, which the order check relies
// on.
Parsed Parse(std::string_view text, const char* side) {
  Parsed p;
  std::istringstream in{std::string(text)};
  std::string line, file;
  int n = 0;
  while (std::getline(in, line)) {
    ++n;
    std::vector<std::string> w = Words(line);
    // Blank lines and lines whose first word starts with '#' are skipped.
    if (w.empty() || w[0][0] == '#') continue;
    if (w.size() < 2) {
      p.problems.push_back(std::string(side) + " line " + std::to_string(n) + ": not an item: " + line);
      continue;
    }
    // The file captured here is the one before this line, so a file line's own file is set just
    // below.
    Entry e{w[0], w[1], "", file, n};
    for (size_t i = 2; i < w.size(); ++i) {
      // "ordered" is dropped from a file line's attributes, so "file a.proto proto3 pkg ordered"
      // gets attrs "proto3 pkg" and still matches the rendered line.
      if (e.kind == "file" && w[i] == "ordered") continue;  // a directive, not an attribute
      e.attrs += (e.attrs.empty() ? "" : " ") + w[i];
    }
    if (e.kind == "file") {
      file = e.key;
      e.file = file;
      FileInfo fi;
      if (w.size() > 3) fi.package = w[3];
      fi.ordered = std::find(w.begin() + 2, w.end(), "ordered") != w.end();
      p.files[file] = fi;
    } else if (file.empty()) {
      p.problems.push_back(std::string(side) + " line " + std::to_string(n) + ": item before any file line");
      continue;
    }
    // Imports are keyed by the importing file, so the same import in two files gives two distinct
    // keys.
    if (e.kind == "import") e.key = file + " imports " + e.key;
    p.entries.push_back(std::move(e));
  }
  return p;
}

std::string Parent(const std::string& key) {
  // Returns the text before the last dot, or "" when there is none. "vigil3.Transfer.Send" gives
  // "vigil3.Transfer".
  size_t dot = key.rfind('.');
  return dot == std::string::npos ? "" : key.substr(0, dot);
}

// A type declared at file level: its name below the package holds no dot.
bool TopLevel(const Entry& e, const std::map<std::string, FileInfo>& files) {
  // Strips the package and its dot before looking for a further dot. With package "vigil3",
  // "vigil3.TopInfo" leaves "TopInfo" and is top-level, while "vigil3.TopInfo.X" is not. std::min
  // keeps the substr in range when the key is shorter than the package. A file missing from the
  // map counts as having no package.
  auto it = files.find(e.file);
  std::string pkg = it == files.end() ? "" : it->second.package;
  std::string rest = pkg.empty() ? e.key : e.key.substr(std::min(e.key.size(), pkg.size() + 1));
  return rest.find('.') == std::string::npos;
}

// Replaces the values of each enumeration whose names are free by one
// summary entry (count, smallest and largest number).
void SummariseFreeEnums(Parsed& compiled, const Parsed& protocol) {
  // For each enum-names-free line in the protocol, takes out the compiled value lines directly
  // under that enum and tracks their count, smallest and largest number. A prefix match with no
  // further dot selects them. Values 0, 3 and 7 become one entry with attrs "3 0 7", appended last
  // with the file and line of the last value taken.
  for (const Entry& g : protocol.entries) {
    if (g.kind != "enum-names-free") continue;
    const std::string prefix = g.key + ".";
    long count = 0, lo = 0, hi = 0;
    std::vector<Entry> kept;
    int line = 0;
    std::string file;
    for (Entry& e : compiled.entries) {
      if (e.kind == "value" && e.key.rfind(prefix, 0) == 0 &&
          e.key.find('.', prefix.size()) == std::string::npos) {
        // stol reads the number at the start of the value's attributes.
        long v = std::stol(e.attrs);
        lo = count == 0 ? v : std::min(lo, v);
        hi = count == 0 ? v : std::max(hi, v);
        ++count;
        line = e.line;
        file = e.file;
        continue;
      }
      kept.push_back(std::move(e));
    }
    // When no value matched, nothing is appended, so the protocol's line is later reported as
    // missing.
    if (count > 0) {
      kept.push_back(Entry{"enum-names-free", g.key,
                           std::to_string(count) + " " + std::to_string(lo) + " " + std::to_string(hi), file,
                           line});
    }
    compiled.entries = std::move(kept);
  }
}

std::string Quote(const Entry& e) {
  // Renders an entry back in its line form, in backquotes, for problem messages.
  return "`" + e.kind + " " + e.key + (e.attrs.empty() ? "" : " " + e.attrs) + "`";
}

std::string Join(const std::vector<std::string>& v) {
  std::string s;
  // Keeps only the part after the last dot of each name: "vigil3.A.x vigil3.A.y" joins to "x y".
  for (const auto& x : v) s += (s.empty() ? "" : " ") + x.substr(x.rfind('.') + 1);
  return s;
}

// The container whose member order is fixed, or "" when order is free.
std::string OrderedContainer(const Entry& e, const std::map<std::string, FileInfo>& files) {
  // Fields and methods keep order within their parent, services and top-level enumerations within
  // their file, and top-level messages only when the protocol marks the file ordered. The result
  // reads like "fields of vigil3.X". Nested enums and messages, and any other kind, give "", which
  // means free order.
  if (e.kind == "field" || e.kind == "method") return e.kind + "s of " + Parent(e.key);
  if (e.kind == "service") return "services of " + e.file;
  if (e.kind == "enum" && TopLevel(e, files)) return "enumerations of " + e.file;
  if (e.kind == "message" && TopLevel(e, files)) {
    auto it = files.find(e.file);
    if (it != files.end() && it->second.ordered) return "messages of " + e.file;
  }
  return "";
}

}  // namespace

std::string RenderFile(const FileDescriptor* f) {
  // The first line is "file name syntax package". An empty package leaves a trailing space, which
  // Words drops when parsing.
  std::string out =
      "file " + f->name() + " " + FileDescriptor::SyntaxName(f->syntax()) + " " + f->package() + "\n";
  for (int i = 0; i < f->dependency_count(); ++i) out += "import " + f->dependency(i)->name() + "\n";
  for (int i = 0; i < f->enum_type_count(); ++i) RenderEnum(f->enum_type(i), out);
  for (int i = 0; i < f->message_type_count(); ++i) RenderMessage(f->message_type(i), out);
  for (int i = 0; i < f->extension_count(); ++i) RenderExtension(f->extension(i), out);
  for (int i = 0; i < f->service_count(); ++i) RenderService(f->service(i), out);
  return out;
}

std::vector<std::string> FilesOf(std::string_view schema) {
  // Parse problems are ignored here; only file line names are collected.
  std::vector<std::string> names;
  for (const Entry& e : Parse(schema, "schema").entries) {
    if (e.kind == "file") names.push_back(e.key);
  }
  return names;
}

std::vector<std::string> CompareSchema(std::string_view protocol, std::string_view compiled) {
  Parsed want = Parse(protocol, "protocol schema");
  Parsed got = Parse(compiled, "compiled schema");
  // Parse problems of both sides come first in the result, protocol side first.
  std::vector<std::string> problems = want.problems;
  problems.insert(problems.end(), got.problems.begin(), got.problems.end());
  // Must run before indexing, so the summary entries take part in the key lookups below.
  SummariseFreeEnums(got, want);

  // Keys are "kind name", so a message and an enum with the same name do not collide. emplace
  // keeps the first entry for a duplicate key and reports the later one.
  auto index = [&](const Parsed& p, const char* side) {
    std::map<std::string, const Entry*> m;
    for (const Entry& e : p.entries) {
      if (!m.emplace(e.kind + " " + e.key, &e).second) {
        problems.push_back(e.key + ": listed twice in the " + side + " (line " + std::to_string(e.line) +
                           ")");
      }
    }
    return m;
  };
  const auto want_by_key = index(want, "protocol schema");
  const auto got_by_key = index(got, "compiled schema");

  for (const Entry& w : want.entries) {
    auto it = got_by_key.find(w.kind + " " + w.key);
    if (it == got_by_key.end()) {
      problems.push_back(w.key + ": " + w.kind + " missing from the compiled schema; the protocol has " +
                         Quote(w));
    } else if (it->second->attrs != w.attrs) {
      problems.push_back(w.key + ": compiled as " + Quote(*it->second) + ", the protocol has " + Quote(w));
    }
  }
  for (const Entry& g : got.entries) {
    if (!want_by_key.count(g.kind + " " + g.key)) {
      problems.push_back(g.key + ": compiled " + Quote(g) + " is not in the protocol's schema");
    }
  }

  // Member order, over the members both sides have.
  auto orders = [&](const Parsed& p, const std::map<std::string, const Entry*>& other) {
    // Only members that both sides have are listed, so an added or missing member is reported once
    // above and does not also show as an order change. Containers come from the protocol's file
    // info on both sides.
    std::map<std::string, std::vector<std::string>> by;
    for (const Entry& e : p.entries) {
      std::string c = OrderedContainer(e, want.files);
      if (!c.empty() && other.count(e.kind + " " + e.key)) by[c].push_back(e.key);
    }
    return by;
  };
  const auto want_order = orders(want, got_by_key);
  const auto got_order = orders(got, want_by_key);
  // Containers present on only one side are skipped. The message splits the container text: after
  // the last space is the owner's name, before the first space is the member kind.
  for (const auto& [container, members] : want_order) {
    auto it = got_order.find(container);
    if (it != got_order.end() && it->second != members) {
      problems.push_back(container.substr(container.rfind(' ') + 1) + ": " +
                         container.substr(0, container.find(' ')) + " compiled in the order [" +
                         Join(it->second) + "], the protocol has [" + Join(members) + "]");
    }
  }
  return problems;
}

}  // namespace tests::proto
