// Writes a configuration from the example file with chosen keys replaced:
//   demo_config <example.json> <out.json> key.path=<json value> ...
// e.g. demo_config etc/cfg.example.json /tmp/cfg.json 'zk="127.0.0.1:2181"' interval.cpu=5
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/demo/config_patch.h"

int main(int argc, char** argv) {
  // With no key sets given, the example is written back as parsed.
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <example.json> <out.json> key.path=<json value> ...\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 1;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  std::vector<tests::demo::ConfigSet> sets;
  for (int i = 3; i < argc; ++i) {
    std::string a = argv[i];
    size_t eq = a.find('=');
    // Splitting at the first '=' lets the value text hold '=' itself, and eq == 0 rejects an empty
    // key path.
    if (eq == std::string::npos || eq == 0) {
      std::fprintf(stderr, "not key.path=value: %s\n", argv[i]);
      return 2;
    }
    sets.emplace_back(a.substr(0, eq), a.substr(eq + 1));
  }
  std::string out;
  if (auto st = tests::demo::PatchConfig(ss.str(), sets, &out); !st.ok()) {
    std::fprintf(stderr, "%s\n", st.message().c_str());
    return 1;
  }
  std::ofstream o(argv[2], std::ios::binary | std::ios::trunc);
  o << out;
  o.close();
  // Checked after close, so a failed open or a write error that surfaces at flush also gives
  // status 1.
  if (!o) {
    std::fprintf(stderr, "cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
