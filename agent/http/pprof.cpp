// The profiling route group: CPU profiles from gperftools' profiler, heap
// samples from tcmalloc, the thread list, the command line and symbol
// lookup. What this platform cannot give is answered 501 with the reason.
#include "agent/http/pprof.h"

#include <cxxabi.h>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gperftools/profiler.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/http/http.h"
#include "agent/toolkits/sys/allocator.h"

namespace agent::http {

namespace {

constexpr const char* kTextType = "text/plain; charset=utf-8";
constexpr const char* kBinaryType = "application/octet-stream";

std::mutex cpuProfileMu;  // one CPU profile at a time: the profiler is process-wide

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void NotAvailable(httplib::Response& res, const std::string& what) {
  res.status = 501;
  res.set_content(what + " is not available on this platform\n", kTextType);
}

void Attachment(httplib::Response& res, std::string body, const std::string& name) {
  res.set_header("Content-Disposition", "attachment; filename=\"" + name + "\"");
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_content(std::move(body), kBinaryType);
}

void Index(httplib::Response& res) {
  static const char* kProfiles[][2] = {
      {"heap", "a sampling of live allocations (tcmalloc; needs TCMALLOC_SAMPLE_PARAMETER at start)"},
      {"goroutine", "the tasks (threads) running now, with their names and states"},
      {"block", "not available on this platform"},
      {"threadcreate", "not available on this platform"},
      {"cmdline", "the command line of this process, arguments separated by NUL bytes"},
      {"profile", "a CPU profile; ?seconds=N, 1 to 300 (default 30)"},
      {"symbol", "symbol lookup: POST hexadecimal addresses joined by '+'"},
      {"trace", "not available on this platform"},
      {"mutex", "not available on this platform"},
  };
  std::string out = "<html><head><title>/debug/pprof/</title></head><body>\n/debug/pprof/<br>\n<br>\n";
  for (const auto& p : kProfiles) {
    out += std::string("<a href=\"/debug/pprof/") + p[0] + "\">" + p[0] + "</a>: " + p[1] + "<br>\n";
  }
  out += "</body></html>\n";
  res.set_content(out, "text/html; charset=utf-8");
}

// tcmalloc samples nothing unless the process was started with a sampling
// interval.
bool HeapSamplingOn() {
  const char* v = std::getenv("TCMALLOC_SAMPLE_PARAMETER");
  if (!v) return false;
  std::string_view s(v);
  int64_t n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  return ec == std::errc() && p == s.data() + s.size() && n > 0;
}

void Heap(httplib::Response& res) {
  std::string sample;
  if (!HeapSamplingOn() || !agent::sys::HeapSample(&sample)) {
    res.status = 501;
    res.set_content(
        "heap sampling is off: start the agent with TCMALLOC_SAMPLE_PARAMETER set (for example 524288) to "
        "take "
        "heap profiles\n",
        kTextType);
    return;
  }
  Attachment(res, std::move(sample), "heap");
}

void Tasks(httplib::Response& res) {
  std::string out;
  std::vector<std::string> ids;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ids.push_back(e->d_name);
    }
    ::closedir(d);
  }
  out += "tasks: " + std::to_string(ids.size()) + "\n";
  for (const auto& id : ids) {
    std::string dir = "/proc/self/task/" + id;
    std::string name = ReadFile(dir + "/comm");
    while (!name.empty() && name.back() == '\n') name.pop_back();
    std::string stat = ReadFile(dir + "/stat");
    // The state follows the name's closing parenthesis.
    std::string state = "?";
    auto rp = stat.rfind(')');
    if (rp != std::string::npos && rp + 2 < stat.size()) state = stat.substr(rp + 2, 1);
    out += id + "\t" + state + "\t" + name + "\n";
  }
  res.set_content(out, kTextType);
}

void Cmdline(httplib::Response& res) {
  std::string raw = ReadFile("/proc/self/cmdline");
  // The kernel ends every argument with NUL; the answer separates them.
  if (!raw.empty() && raw.back() == '\0') raw.pop_back();
  res.set_content(raw, kTextType);
}

constexpr int64_t kDefaultProfileSeconds = 30;
constexpr int64_t kMaxProfileSeconds = 300;

// The profile's file has no name: it is made unnamed (or unlinked at once)
// and handed to the profiler through /proc/self/fd, so a stop or a crash
// during a profile leaves nothing behind.
// In TMPDIR when it is set, else /tmp.
int UnnamedTempFile() {
  const char* env = std::getenv("TMPDIR");
  const std::string dir = env && *env ? env : "/tmp";
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  // A file system without unnamed files: a named one, unlinked right away.
  std::string path = dir + "/agent-cpu-profile-XXXXXX";
  fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd >= 0) ::unlink(path.c_str());
  return fd;
}

void CpuProfile(const httplib::Request& req, httplib::Response& res) {
  int64_t sec = kDefaultProfileSeconds;
  const std::string v = req.get_param_value("seconds");
  if (!v.empty()) {
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), sec);
    if (ec != std::errc() || p != v.data() + v.size() || sec < 1 || sec > kMaxProfileSeconds) {
      res.status = 400;
      res.set_content("bad seconds: a whole number from 1 to 300\n", kTextType);
      return;
    }
  }

  std::unique_lock lk(cpuProfileMu, std::try_to_lock);
  if (!lk.owns_lock()) {
    res.status = 500;
    res.set_content("Could not enable CPU profiling: cpu profiling already in use\n", kTextType);
    return;
  }
  int fd = UnnamedTempFile();
  if (fd < 0) {
    res.status = 500;
    res.set_content("Could not enable CPU profiling: cannot create a temporary file\n", kTextType);
    return;
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  if (!ProfilerStart(path.c_str())) {
    ::close(fd);
    res.status = 500;
    res.set_content("Could not enable CPU profiling\n", kTextType);
    return;
  }
  std::this_thread::sleep_for(std::chrono::seconds(sec));
  ProfilerStop();
  // Read through the same name the profiler wrote to, while fd keeps the
  // file alive.
  std::string body = ReadFile(path);
  ::close(fd);
  Attachment(res, std::move(body), "profile");
}

std::string SymbolName(uintptr_t addr) {
  Dl_info info{};
  if (!::dladdr(reinterpret_cast<void*>(addr), &info) || !info.dli_sname) return "";
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> dem(abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status),
                                             std::free);
  return status == 0 && dem ? std::string(dem.get()) : std::string(info.dli_sname);
}

// Addresses "0x4a3b+0x4a3c" (or separated by blanks): one line per address
// that has a symbol, "0x4a3b\tname".
std::string LookUp(std::string_view list) {
  std::string out;
  size_t i = 0;
  while (i < list.size()) {
    size_t j = list.find_first_of("+ \t\r\n", i);
    if (j == std::string_view::npos) j = list.size();
    std::string_view tok = list.substr(i, j - i);
    i = j + 1;
    if (tok.size() > 2 && tok[0] == '0' && (tok[1] == 'x' || tok[1] == 'X')) tok.remove_prefix(2);
    uint64_t a = 0;
    auto [p, ec] = std::from_chars(tok.data(), tok.data() + tok.size(), a, 16);
    if (tok.empty() || ec != std::errc() || p != tok.data() + tok.size()) continue;
    std::string name = SymbolName(static_cast<uintptr_t>(a));
    if (name.empty()) continue;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%#llx", static_cast<unsigned long long>(a));
    out += std::string(buf) + "\t" + name + "\n";
  }
  return out;
}

}  // namespace

std::string LookUpSymbols(std::string_view addresses) { return LookUp(addresses); }

void RegisterPprofRoutes(Router& r) {
  // The process's insides: for the host's own callers only.
  const RouteOptions local = LocalOnly();
  const RouteOptions local_slow = LocalOnly(/*slow=*/true);

  auto index = [](const httplib::Request&, httplib::Response& res) { Index(res); };
  r.Get("/debug/pprof", index, local);
  r.Get("/debug/pprof/", index, local);
  r.Get("/debug/pprof/heap", [](const httplib::Request&, httplib::Response& res) { Heap(res); }, local);
  r.Get("/debug/pprof/goroutine", [](const httplib::Request&, httplib::Response& res) { Tasks(res); }, local);
  r.Get(
      "/debug/pprof/block",
      [](const httplib::Request&, httplib::Response& res) { NotAvailable(res, "the blocking profile"); }, local);
  r.Get(
      "/debug/pprof/threadcreate",
      [](const httplib::Request&, httplib::Response& res) { NotAvailable(res, "the thread-creation profile"); },
      local);
  r.Get("/debug/pprof/cmdline", [](const httplib::Request&, httplib::Response& res) { Cmdline(res); }, local);
  // Sleeps for the profile's length.
  r.Get(
      "/debug/pprof/profile", [](const httplib::Request& req, httplib::Response& res) { CpuProfile(req, res); },
      local_slow);
  r.Get(
      "/debug/pprof/symbol",
      [](const httplib::Request& req, httplib::Response& res) {
        // Without addresses: tells a profile viewer that lookups are served.
        auto q = req.target.find('?');
        std::string body = "num_symbols: 1\n";
        if (q != std::string::npos) body += LookUp(std::string_view(req.target).substr(q + 1));
        res.set_content(body, kTextType);
      },
      local);
  // Up to a whole body of addresses to look up.
  r.Post(
      "/debug/pprof/symbol",
      [](const httplib::Request& req, httplib::Response& res) {
        res.set_content("num_symbols: 1\n" + LookUp(req.body), kTextType);
      },
      local_slow);
  r.Get(
      "/debug/pprof/trace",
      [](const httplib::Request&, httplib::Response& res) { NotAvailable(res, "the execution trace"); }, local);
  r.Get(
      "/debug/pprof/mutex",
      [](const httplib::Request&, httplib::Response& res) { NotAvailable(res, "the lock-contention profile"); },
      local);
}

}  // namespace agent::http
