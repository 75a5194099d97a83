#include "agent/options.h"

#include <unistd.h>

#include <memory>
#include <mutex>

#include "basekit/common/cmdline.h"
#include "basekit/common/exit.h"
#include "common/file/path.h"

namespace agent {

namespace bc = basekit::common;

std::string DefaultConfigPath(std::string_view argv0) {
  std::string up2 = common::file::Dir(common::file::Dir(argv0));
  auto abs = common::file::Abs(up2);
  if (!abs.ok()) return "etc/cfg.json";
  return *abs + "/etc/cfg.json";
}

namespace {

struct Declared {
  std::unique_ptr<bc::FlagSet> fs;
  std::string* c;
  bool* v;
  bool* u;
  std::string* d;
};

Declared Declare(std::string_view argv0) {
  Declared d;
  d.fs = std::make_unique<bc::FlagSet>(std::string(argv0));
  d.c = d.fs->String("c", DefaultConfigPath(argv0), "configuration file, json format");
  d.v = d.fs->Bool("v", false, "show version");
  d.u = d.fs->Bool("u", false, "upload data");
  d.d = d.fs->String("d", "", "post data");
  return d;
}

Options Collect(const Declared& d) {
  Options o;
  o.config = *d.c;
  o.version = *d.v;
  o.upload = *d.u;
  o.data = *d.d;
  return o;
}

}  // namespace

bc::Result<Options> ParseOptions(std::string_view argv0, const std::vector<std::string>& args,
                                 std::string* usage) {
  Declared d = Declare(argv0);
  if (usage) *usage = d.fs->Usage();
  bc::Status st = d.fs->Parse(args);
  if (!st.ok()) return st;
  return Collect(d);
}

const Options& ProcessOptions(int argc, char** argv) {
  static std::once_flag once;
  static Options parsed;
  std::call_once(once, [&] {
    std::string argv0 = argc > 0 && argv[0] ? argv[0] : "agent";
    Declared d = Declare(argv0);
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    d.fs->ParseOrExit(args);
    parsed = Collect(d);
  });
  return parsed;
}

std::string MaskProxyPassword(std::string_view proxy) {
  size_t start = 0;
  if (auto scheme = proxy.find("://"); scheme != std::string_view::npos) start = scheme + 3;
  size_t end = proxy.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = proxy.size();
  std::string_view authority = proxy.substr(start, end - start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(proxy);
  size_t colon = authority.find(':');
  if (colon == std::string_view::npos || colon > at) return std::string(proxy);
  std::string out(proxy.substr(0, start + colon + 1));
  out += "xxxxx";
  out.append(proxy.substr(start + at));
  return out;
}

}  // namespace agent
