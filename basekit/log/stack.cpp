// Stack dump for Logger::Stack: the calling thread's frames, then every other
// thread of the process by id and name (another thread's stack cannot be
// unwound portably from here).
#include <cxxabi.h>
#include <dirent.h>
#include <execinfo.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "basekit/log/logger.h"

namespace basekit::log {
namespace {

// Reads the name from the thread's comm file; a thread that has exited since listing, or a file
// that cannot be read, gives an empty name.
std::string ThreadName(const std::string& tid) {
  std::ifstream in("/proc/self/task/" + tid + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// One-letter scheduler state ("R", "S", "D", ...) from the task's stat line.
std::string ThreadState(const std::string& tid) {
  std::ifstream in("/proc/self/task/" + tid + "/stat");
  std::string line;
  std::getline(in, line);
  // The name in parentheses may itself hold ')' or spaces, so the last ')' is searched; the state
  // is two characters past it, as "42 (a) b) S 1" gives "S".
  auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return "?";
  return line.substr(close + 2, 1);
}

// "binary(_ZN3foo3barEv+0x1c) [0x4005d0]" -> "binary(foo::bar()+0x1c) [0x4005d0]"
std::string Demangle(const char* sym) {
  std::string s(sym);
  // Only the text between '(' and the first '+' after it is demangled; with no '(' or '+', or
  // nothing between them as in "bin(+0x1c)", the line is returned as given.
  auto open = s.find('(');
  auto plus = s.find('+', open == std::string::npos ? 0 : open);
  if (open == std::string::npos || plus == std::string::npos || plus <= open + 1) return s;
  std::string mangled = s.substr(open + 1, plus - open - 1);
  int status = 0;
  char* d = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
  // A nonzero status means the name did not demangle, and the line is kept as backtrace_symbols
  // gave it.
  if (status != 0 || !d) {
    std::free(d);
    return s;
  }
  std::string out = s.substr(0, open + 1) + d + s.substr(plus);
  std::free(d);
  return out;
}

}  // namespace

std::string StackDump(size_t limit) {
  std::string out;
  // The kernel thread id is the number that names this thread's entry under /proc/self/task, which
  // lets the listing below skip it.
  std::string self = std::to_string(static_cast<long>(::syscall(SYS_gettid)));
  out += "thread " + self + " [" + ThreadName(self) + "] (calling thread):\n";
  void* frames[128];
  int n = ::backtrace(frames, 128);
  char** syms = ::backtrace_symbols(frames, n);
  // The limit is checked before each frame, so the text can pass it by one line until the resize
  // at the end; a null symbol array prints each frame as "?".
  for (int i = 1; i < n && out.size() < limit; ++i) {  // frame 0 is this function
    out += "  ";
    out += syms ? Demangle(syms[i]) : "?";
    out += '\n';
  }
  std::free(syms);

  std::vector<std::string> tids;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) {
      std::string t = e->d_name;
      if (t == "." || t == ".." || t == self) continue;
      tids.push_back(t);
    }
    ::closedir(d);
  }
  // Ids sort numerically by length first, so "99" comes before "100", which plain string order
  // would reverse.
  std::sort(tids.begin(), tids.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() < b.size() : a < b;
  });
  for (const auto& t : tids) {
    if (out.size() >= limit) break;
    out += "\nthread " + t + " [" + ThreadName(t) + "] state " + ThreadState(t) +
           ": stack not available from another thread\n";
  }
  if (out.size() > limit) out.resize(limit);
  // The final newline is dropped, also when the cut at the limit happens to end on one.
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace basekit::log
