#include "agent/toolkits/sys/allocator.h"

#include <dlfcn.h>
#include <gperftools/malloc_extension.h>
#include <malloc.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <string_view>

#include "agent/toolkits/sys/sanitizer.h"

namespace agent::sys {

namespace {

constexpr const char* kSampleVar = "TCMALLOC_SAMPLE_PARAMETER";
// Set only between the two images: LD_PRELOAD as the agent found it,
// "=<value>" when it was set and "" when it was not.
constexpr const char* kPreloadWas = "AGENT_LD_PRELOAD_WAS";

void PutPreloadBack(const char* was) {
  std::string_view w(was);
  if (!w.empty() && w.front() == '=')
    ::setenv("LD_PRELOAD", std::string(w.substr(1)).c_str(), 1);
  else
    ::unsetenv("LD_PRELOAD");
  ::unsetenv(kPreloadWas);
}

}  // namespace

bool HeapSamplingAsked() {
  const char* v = std::getenv(kSampleVar);
  if (!v) return false;
  std::string_view s(v);
  int64_t n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  return ec == std::errc() && p == s.data() + s.size() && n > 0;
}

bool TcmallocLoaded() { return ::dlsym(RTLD_DEFAULT, "MallocExtension_GetStats") != nullptr; }

void ChooseAllocator(char** argv) {
#if AGENT_SANITIZER_ALLOCATOR
  // The sanitizer's allocator must stay the only one: no heap sampling here.
  (void)argv;
  return;
#endif
  if (const char* was = std::getenv(kPreloadWas)) {
    PutPreloadBack(was);
  } else if (HeapSamplingAsked() && !TcmallocLoaded()) {
    const char* pre = std::getenv("LD_PRELOAD");
    const std::string was = pre ? std::string("=") + pre : std::string();
    const std::string preload =
        std::string(kHeapSamplingAllocator) + (pre && *pre ? std::string(":") + pre : std::string());
    ::setenv(kPreloadWas, was.c_str(), 1);
    ::setenv("LD_PRELOAD", preload.c_str(), 1);
    ::execv("/proc/self/exe", argv);
    // Not executed again: the agent runs on, and heap profiles stay off.
    PutPreloadBack(was.c_str());
  }
  LimitArenas();
}

void LimitArenas() {
  // Arenas serve threads that allocate at the same moment; the agent's
  // threads mostly wait, and each further arena keeps memory of its own.
  if (!TcmallocLoaded()) ::mallopt(M_ARENA_MAX, 2);
}

// The undefined-behaviour sanitizer's dynamic type check would need the
// class's type information, which only the preloaded allocator has.
__attribute__((no_sanitize("vptr"))) bool HeapSample(std::string* out) {
  // Looked up, not linked: the agent links no allocator.
  using Instance = MallocExtension* (*)();
  auto instance = reinterpret_cast<Instance>(::dlsym(RTLD_DEFAULT, "_ZN15MallocExtension8instanceEv"));
  if (!instance) return false;
  MallocExtension* ext = instance();
  if (!ext) return false;
  ext->GetHeapSample(out);
  return true;
}

}  // namespace agent::sys
