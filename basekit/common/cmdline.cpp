/*
 * Parses command-line flags written with one or two dashes. Each flag is defined by name and kind
 * (string, bool or 64-bit integer), and the caller keeps the returned pointer, which Parse later
 * writes through. Parse calls ParseOne once per flag until it meets a plain argument, "--" or the
 * end, keeps what follows as the rest, and stops at the first error. ParseOrExit turns an error
 * into its message plus Usage on standard error and exits with status 2; a help request prints
 * only the usage.
 */
#include "basekit/common/cmdline.h"

#include <unistd.h>

#include <charconv>

#include "basekit/common/exit.h"
#include "basekit/common/fmt.h"

namespace basekit::common {
namespace {

// A short write resumes at the new offset; an error or a zero-byte result ends the loop without a
// report.
void WriteAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
}

// Accepts an optional '+' or '-' followed by base-10 digits that fill the whole text; "+", "-",
// "12x" and values beyond int64 fail.
bool ParseInt64Text(const std::string& text, int64_t* out) {
  if (text.empty()) return false;
  const char* b = text.data();
  const char* e = b + text.size();
  if (*b == '+') ++b;  // from_chars takes "-" but not "+"
  auto r = std::from_chars(b, e, *out, 10);
  return r.ec == std::errc() && r.ptr == e && b != e;
}

}  // namespace

// Only these exact spellings are accepted; "yes" or "TrUe" return false and leave *out as it was.
bool ParseBoolText(const std::string& t, bool* out) {
  if (t == "1" || t == "t" || t == "T" || t == "TRUE" || t == "true" || t == "True") {
    *out = true;
    return true;
  }
  if (t == "0" || t == "f" || t == "F" || t == "FALSE" || t == "false" || t == "False") {
    *out = false;
    return true;
  }
  return false;
}

FlagSet::FlagSet(std::string program) : program_(std::move(program)) {}

FlagSet::Flag& FlagSet::Define(const std::string& name, Kind kind, const std::string& usage) {
  Flag& f = flags_[name];  // a second definition of a name replaces the first
  // The reset clears set and any storage of another kind left by an earlier definition of the
  // name.
  f = Flag{};
  f.kind = kind;
  f.usage = usage;
  return f;
}

std::string* FlagSet::String(const std::string& name, const std::string& def, const std::string& usage) {
  Flag& f = Define(name, Kind::String, usage);
  f.s = std::make_unique<std::string>(def);
  // Usage compares def_text to each kind's zero value to decide whether to show a default.
  f.def_text = def;
  return f.s.get();
}

bool* FlagSet::Bool(const std::string& name, bool def, const std::string& usage) {
  Flag& f = Define(name, Kind::Bool, usage);
  f.b = std::make_unique<bool>(def);
  f.def_text = def ? "true" : "false";
  return f.b.get();
}

int64_t* FlagSet::Int64(const std::string& name, int64_t def, const std::string& usage) {
  Flag& f = Define(name, Kind::Int64, usage);
  f.i = std::make_unique<int64_t>(def);
  f.def_text = std::to_string(def);
  return f.i.get();
}

bool FlagSet::IsSet(const std::string& name) const {
  auto it = flags_.find(name);
  return it != flags_.end() && it->second.set;
}

// On a parse failure set stays false and the error names the flag; a flag given twice takes the
// later value and stays set.
Status FlagSet::SetValue(const std::string& name, Flag& f, const std::string& value) {
  switch (f.kind) {
    case Kind::String:
      *f.s = value;
      break;
    case Kind::Bool:
      if (!ParseBoolText(value, f.b.get())) {
        return Status::Error(Sprintf("invalid boolean value %q for -%s: parse error", value, name));
      }
      break;
    case Kind::Int64:
      if (!ParseInt64Text(value, f.i.get())) {
        return Status::Error(Sprintf("invalid value %q for flag -%s: parse error", value, name));
      }
      break;
  }
  f.set = true;
  return Status();
}

Status FlagSet::ParseOne(const std::vector<std::string>& args, size_t* pos, bool* more) {
  *more = false;
  if (*pos >= args.size()) return Status();
  const std::string& a = args[*pos];
  // A lone "-" is a plain argument, like anything that does not start with a dash; it and
  // everything after it go to rest_.
  if (a.size() < 2 || a[0] != '-') return Status();  // a plain argument ends the options
  size_t dashes = 1;
  if (a[1] == '-') {
    dashes = 2;
    if (a.size() == 2) {  // "--" ends the options and is consumed
      ++*pos;
      return Status();
    }
  }
  std::string name = a.substr(dashes);
  // A third dash, or an empty name as in "-=x", is a syntax error.
  if (name.empty() || name[0] == '-' || name[0] == '=') return Status::Error("bad flag syntax: " + a);
  ++*pos;
  bool has_value = false;
  std::string value;
  if (auto eq = name.find('='); eq != std::string::npos) {
    value = name.substr(eq + 1);
    name.resize(eq);
    has_value = true;
  }
  auto it = flags_.find(name);
  if (it == flags_.end()) {
    // help and h count as a help request only when no flag of that name was defined.
    if (name == "help" || name == "h") return Status::Error("", kErrHelp);
    return Status::Error("flag provided but not defined: -" + name);
  }
  Flag& f = it->second;
  // A bool never takes the next argument: "-v false" sets v to true and leaves "false" as a plain
  // argument that ends the options.
  if (f.kind == Kind::Bool) {
    Status st = SetValue(name, f, has_value ? value : "true");
    if (!st.ok()) return st;
  } else {
    // Other kinds take the next argument as their value even when it starts with a dash, e.g.
    // "-name -x" sets name to "-x".
    if (!has_value) {
      if (*pos >= args.size()) return Status::Error("flag needs an argument: -" + name);
      value = args[*pos];
      ++*pos;
    }
    Status st = SetValue(name, f, value);
    if (!st.ok()) return st;
  }
  *more = true;
  return Status();
}

Status FlagSet::Parse(const std::vector<std::string>& args) {
  // rest_ is cleared first, so a parse that fails leaves it empty.
  parsed_ = true;
  rest_.clear();
  size_t pos = 0;
  for (;;) {
    bool more = false;
    Status st = ParseOne(args, &pos, &more);
    if (!st.ok()) return st;
    if (!more) break;
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(pos), args.end());
  return Status();
}

void FlagSet::ParseOrExit(const std::vector<std::string>& args) {
  Status st = Parse(args);
  if (st.ok()) return;
  std::string out;
  // A help request carries an empty message, so only the usage is printed.
  if (!st.Is(kErrHelp)) out = st.message() + "\n";
  out += Usage();
  WriteAll(2, out);
  Exit(2);
}

std::string FlagSet::Usage() const {
  std::string out = "Usage of " + program_ + ":\n";
  for (const auto& [name, f] : flags_) {
    std::string line = "  -" + name;
    // A back-quoted word in the usage names the value; otherwise the type does.
    std::string usage = f.usage;
    std::string type;
    // E.g. the usage "load `file` now" gives the type word file and the text "load file now".
    if (auto q1 = usage.find('`'); q1 != std::string::npos) {
      if (auto q2 = usage.find('`', q1 + 1); q2 != std::string::npos) {
        type = usage.substr(q1 + 1, q2 - q1 - 1);
        usage = usage.substr(0, q1) + type + usage.substr(q2 + 1);
      }
    }
    // Bools get no type word, so a bool is listed as its name alone.
    if (type.empty()) type = f.kind == Kind::String ? "string" : (f.kind == Kind::Int64 ? "int" : "");
    if (!type.empty()) line += " " + type;
    // Switches of one letter keep their text on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : usage) {
      if (c == '\n')
        line += "\n    \t";
      else
        line += c;
    }
    // A default equal to the kind's zero value (empty, false, 0) is not shown; a string default is
    // quoted with %q.
    bool zero = (f.kind == Kind::String && f.def_text.empty()) ||
                (f.kind == Kind::Bool && f.def_text == "false") ||
                (f.kind == Kind::Int64 && f.def_text == "0");
    if (!zero) {
      if (f.kind == Kind::String)
        line += Sprintf(" (default %q)", f.def_text);
      else
        line += " (default " + f.def_text + ")";
    }
    out += line + "\n";
  }
  return out;
}

}  // namespace basekit::common
