// Discovery of the cgroup root from a mount table.
#include <string>
#include <string_view>
#include <vector>

#include "agent/cgroup/cgroup.h"
#include "basekit/log/log.h"
#include "common/file/file.h"

namespace agent::cgroup {

std::string CGroupDir;
std::string CGroupDirCpu;
std::string CGroupDirMem;

namespace {
namespace blog = basekit::log;
using basekit::common::Status;

// Fields split at single blanks: two blanks in a row give an empty field.
std::vector<std::string_view> SplitBlank(std::string_view line) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t sp = line.find(' ', start);
    if (sp == std::string_view::npos) {
      out.push_back(line.substr(start));
      return out;
    }
    out.push_back(line.substr(start, sp - start));
    start = sp + 1;
  }
}
}  // namespace

Status findCGroupsMountPoint(const std::string& mountsPath) {
  std::string text;
  Status st = common::file::ToString(mountsPath, &text);
  if (!st.ok()) {
    blog::ERROR("[cgroup][findCGroupsMountPoint] read /proc/self/mounts failed:", st);
    return st;
  }
  auto reader = common::file::BufReader::FromString(std::move(text));
  while (true) {
    std::string line;
    st = common::file::ReadLine(reader, &line);
    if (st.Is(basekit::common::kErrEOF)) break;
    if (!st.ok()) {
      blog::ERROR("[cgroup][findCGroupsMountPoint] readline /proc/self/mounts failed:", st);
      return st;
    }
    auto fields = SplitBlank(line);
    if (fields.size() < 3 || fields[2] != "cgroup") continue;
    std::string_view mountPoint = fields[1];
    size_t slash = mountPoint.rfind('/');
    if (slash == std::string_view::npos) {
      // Not an absolute path: there is no parent to take as the root.
      return Status::Error("cgroup mount point has no parent: " + std::string(mountPoint));
    }
    CGroupDir = std::string(mountPoint.substr(0, slash));
    CGroupDirCpu = CGroupDir + "/cpu/vigil3_agent";
    CGroupDirMem = CGroupDir + "/memory/vigil3_agent";
    return Status();
  }
  return Status::Error("cgroup is not mount");
}

}  // namespace agent::cgroup
