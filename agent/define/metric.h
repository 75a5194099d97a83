#pragma once
// The metric catalogue: the names of the built-in metrics, spelled once, with
// a display name and a short description for operators.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace agent::define {

// One catalogue entry.
struct Metric {
  const char* Name;        // the name carried by records, "sys.host.cpu.usage"
  const char* NameCHN;     // short display name
  const char* Annotation;  // short English description
};

// A catalogue category; its text form is the text itself.
class MetricType {
 public:
  constexpr explicit MetricType(std::string_view text) : text_(text) {}
  std::string String() const { return std::string(text_); }
  std::string_view View() const { return text_; }
  friend bool operator<(const MetricType& a, const MetricType& b) { return a.text_ < b.text_; }
  friend bool operator==(const MetricType& a, const MetricType& b) { return a.text_ == b.text_; }

 private:
  std::string_view text_;
};

inline constexpr MetricType CPU{"cpu"};
inline constexpr MetricType DISK{"disk"};
inline constexpr MetricType IO{"io"};
inline constexpr MetricType LOAD{"load"};
inline constexpr MetricType NET{"net"};
inline constexpr MetricType MEM{"memory"};
inline constexpr MetricType SOCKET{"socket"};
inline constexpr MetricType PROC{"process"};
inline constexpr MetricType KLOG{"kernel_log"};
inline constexpr MetricType SELF{"self_monitor"};

// cpu
extern const Metric CpuUsage, CpuIoWait, CpuIrq, CpuSoftIrq, CpuIdle, CpuUser, CpuNice, CpuSystem, CpuSteal,
    CpuGuest, CpuSoftIrqHigher50, CpuSoftIrqHigher70, CpuSoftIrqHigher85, CpuSoftIrqHigher90;
// disk
extern const Metric DiskUsed, DiskFree, DiskUsedPercent, DiskFreePercent, DiskFsReadOnly, DiskInodesFree,
    DiskInodesUsed, DiskInodesFreePercent, DiskInodesUsedPercent;
// io
extern const Metric DiskIoRead, DiskIoReadReq, DiskIoRrqm, DiskIoUtil, DiskIoWait, DiskIoWrite,
    DiskIoWriteReq, DiskIoWrqm;
// load
extern const Metric LoadAvg1Min, LoadAvg5Min, LoadAvg15Min;
// process
extern const Metric ProcETime, ProcOpenFile, ProcMemRss, ProcAlive, ProcMemUsage, ProcCpuUsage;
// no category
extern const Metric ProcTotalCount, ProcCountUsedPercent;

// Category -> entries. Every category is a key; the ones without entries map
// to no list (null in the JSON form). Keys are sorted, as the JSON form wants.
using Overview = std::map<MetricType, std::optional<std::vector<const Metric*>>>;
const Overview& MetricOverview();

// {"cpu":[{"Name":..,"NameCHN":..,"Annotation":..},...],...,"net":null,...}
std::string MetricOverviewJson();

}  // namespace agent::define
