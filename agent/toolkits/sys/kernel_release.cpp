/*
 * Turns a kernel release text into major.minor and checks a /proc/diskstats field count against
 * the count that release uses. GeneKernelVersion parses the text, Compare picks the expected
 * count, and CheckKernelRelease chains the two, turning a parse failure into false.
 */
#include "agent/toolkits/sys/kernel_release.h"

#include <string>

#include "agent/toolkits/sys/number_text.h"
#include "basekit/common/fmt.h"
#include "basekit/log/log.h"

namespace agent::sys {

using basekit::common::Result;
using basekit::common::Sprintf;
using basekit::common::Status;

std::string KernelVersion::String() const { return Sprintf("%d.%d", Major, Minor); }

bool KernelVersion::Compare(int size) const {
  int want;
  // Three bands: below 4.18 wants 14, 4.18 through 5.4 wants 18, anything newer 20. Example: 5.4
  // fails the first test, then Major == 5 with Minor <= 4 gives 18; 4.19 is caught by Major == 4
  // and also gives 18; 5.10 falls through to 20.
  if (Major < 4 || (Major == 4 && Minor < 18))
    want = 14;
  else if (Major == 4 || (Major == 5 && Minor <= 4))
    want = 18;
  else
    want = 20;
  if (size == want) return true;
  basekit::log::ERRORF(
      "[util][KernelVersion][Compare] compare kernel version got false, version: %s, size: %d", String(),
      size);
  return false;
}

Result<KernelVersion> GeneKernelVersion(std::string_view v) {
  std::string text(v);
  size_t dot = v.find('.');
  if (dot == std::string_view::npos) {
    basekit::log::ERRORF("[sys][CheckKernelRelease] InValid kernel version: %s, Parse failed when split\n",
                         text);
    return Status::Error(Sprintf("InValid kernel version: %s", text));
  }
  // Only the first two parts are read: for "3.10.0-1160" the minor stops at the second dot and is
  // "10". Without a second dot, the minor runs to the end of the text.
  size_t end = v.find('.', dot + 1);
  std::string_view major = v.substr(0, dot);
  std::string_view minor =
      v.substr(dot + 1, end == std::string_view::npos ? std::string_view::npos : end - dot - 1);
  KernelVersion kv;
  if (Status st = ParseDecimal(major, &kv.Major); !st.ok())
    return Status::Error(Sprintf("parse major version: %s failed, err: %s", text, st.message()));
  if (Status st = ParseDecimal(minor, &kv.Minor); !st.ok())
    return Status::Error(Sprintf("parse minor version: %s failed, err: %s", text, st.message()));
  return kv;
}

bool CheckKernelRelease(int size, std::string_view release) {
  auto kv = GeneKernelVersion(release);
  // A text that does not parse counts as a mismatch; only a text without a dot is logged on the
  // way.
  if (!kv.ok()) return false;
  return kv->Compare(size);
}

}  // namespace agent::sys
