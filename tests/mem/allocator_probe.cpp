// Starts as the agent does (ChooseAllocator first) and prints what it ended
// up with: "pid=<pid> tcmalloc=<0|1> preload=<LD_PRELOAD or (unset)>
// sample=<bytes of a heap sample, or -1>".
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "agent/toolkits/sys/allocator.h"

int main(int, char** argv) {
  agent::sys::ChooseAllocator(argv);
  std::string sample;
  long bytes = agent::sys::HeapSample(&sample) ? static_cast<long>(sample.size()) : -1;
  const char* pre = std::getenv("LD_PRELOAD");
  std::printf("pid=%d tcmalloc=%d preload=%s sample=%ld\n", static_cast<int>(::getpid()),
              agent::sys::TcmallocLoaded() ? 1 : 0, pre ? pre : "(unset)", bytes);
  return 0;
}
