// Sanitizer builds only: the top-level CMakeLists.txt links this into every
// executable. Beside the address sanitizer, GCC's undefined-behaviour runtime
// never applies the log_path of UBSAN_OPTIONS and writes its reports to
// standard error, which the agent turns into fatal.log and tests often drop.
// This hands it that path at start, so the sanitizer pass finds every report
// in its directory.
#include <dlfcn.h>

#include <cstdlib>
#include <string>
#include <string_view>

namespace {

// The last log_path of a sanitizer option text (options are separated by
// ':', ',' or white space).
std::string LogPath(std::string_view opts) {
  std::string path;
  size_t pos = 0;
  while (pos < opts.size()) {
    size_t end = opts.find_first_of(":, \t\n", pos);
    if (end == std::string_view::npos) end = opts.size();
    std::string_view item = opts.substr(pos, end - pos);
    if (item.substr(0, 9) == "log_path=") path = std::string(item.substr(9));
    pos = end + 1;
  }
  return path;
}

__attribute__((constructor)) void UbsanLogPath() {
  const char* opts = std::getenv("UBSAN_OPTIONS");
  if (!opts) return;
  const std::string path = LogPath(opts);
  if (path.empty()) return;
  void* ubsan = ::dlopen("libubsan.so.1", RTLD_NOLOAD | RTLD_NOW);
  if (!ubsan) return;
  auto set = reinterpret_cast<void (*)(const char*)>(::dlsym(ubsan, "__sanitizer_set_report_path"));
  if (set) set(path.c_str());  // the runtime copies the text
}

}  // namespace
