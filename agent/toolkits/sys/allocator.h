#pragma once
// Which allocator the agent runs on.
//
// The system allocator, held to two arenas, keeps the agent's heap near what
// it uses. tcmalloc costs about 5 MB more resident for the agent's few
// megabytes of live data (its page map alone is 1.7 MB, its caches hold
// freed memory per thread and per size), and the agent needs it only for
// sampled heap profiles, which tcmalloc takes only when
// TCMALLOC_SAMPLE_PARAMETER is set at start. So tcmalloc is loaded exactly
// then: the agent starts itself again with the library preloaded.
#include <string>

namespace agent::sys {

// The library preloaded for heap sampling.
inline constexpr const char* kHeapSamplingAllocator = "libtcmalloc.so.4";

// Whether the environment asks for sampled heap profiles: a positive
// decimal TCMALLOC_SAMPLE_PARAMETER.
bool HeapSamplingAsked();

// Whether tcmalloc is the allocator of this process.
bool TcmallocLoaded();

// Called first thing in main, before any thread starts. When heap sampling
// is asked for and tcmalloc is not loaded, executes this program again with
// tcmalloc preloaded (once; if that fails the agent goes on as it is). The
// second image puts LD_PRELOAD back as the agent found it, so that commands
// and plugins start with the environment the agent was given. Under the
// system allocator, limits it to two arenas (LimitArenas).
void ChooseAllocator(char** argv);
// Under the system allocator, at most two arenas.
void LimitArenas();

// A heap sample in tcmalloc's text form; false when tcmalloc is not the
// allocator.
bool HeapSample(std::string* out);

}  // namespace agent::sys
