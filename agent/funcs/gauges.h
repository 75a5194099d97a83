#pragma once
// The collectors' exposition gauges. Every gauge is exposed as "sys_host_"
// followed by its name. They live in three registries:
//   - the start registry: exposed from start;
//   - the memory registry: exposed once the memory collector has had its first
//     successful run (RegisterMemGauges);
//   - the hidden registry: declared and set by their collectors but never
//     exposed. Its vectors keep no children: a child for every label set
//     (every busy pid, say) would pile up for ever where nobody can read it.
// Setting a gauge or a vector child is safe from any task.
#include <prometheus/collectable.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/metric_family.h>
#include <prometheus/registry.h>

#include <memory>
#include <string>
#include <vector>

namespace agent::funcs {

// A gauge family with fixed label names. In a vector that keeps its
// children, a child is made on first use and keeps its last value for the
// life of the process; a vector that keeps none hands out a scratch gauge,
// reset at every call, whose value goes nowhere.
class GaugeVec {
 public:
  struct Options {
    std::string help;
    std::vector<std::string> labelNames;
    bool keepChildren = true;
  };
  GaugeVec(prometheus::Family<prometheus::Gauge>& family, Options o)
      : family_(family),
        help_(std::move(o.help)),
        labelNames_(std::move(o.labelNames)),
        keep_(o.keepChildren) {}
  // The child for these label values, given in the order of the label names.
  // A missing value counts as empty, extra values are ignored; values are
  // made valid UTF-8.
  prometheus::Gauge& WithLabelValues(const std::vector<std::string>& values);
  const std::string& Name() const { return family_.GetName(); }
  const std::string& Help() const { return help_; }
  const std::vector<std::string>& LabelNames() const { return labelNames_; }
  prometheus::Family<prometheus::Gauge>& Family() { return family_; }
  bool KeepsChildren() const { return keep_; }
  // The children held (0 for a vector that keeps none).
  size_t ChildCount();

 private:
  prometheus::Family<prometheus::Gauge>& family_;
  std::string help_;
  std::vector<std::string> labelNames_;
  bool keep_;
};

extern GaugeVec& ProCpuUsage;
extern GaugeVec& ProCpuIowait;
extern GaugeVec& ProCpuIrq;
extern GaugeVec& ProCpuSoftIrq;
extern GaugeVec& ProCpuSoftIrqHigher50;
extern GaugeVec& ProCpuSoftIrqHigher70;
extern GaugeVec& ProCpuSoftIrqHigher85;
extern GaugeVec& ProCpuSoftIrqHigher90;
extern GaugeVec& ProcCpuIdle;
extern GaugeVec& ProcCpuUser;
extern GaugeVec& ProcCpuNice;
extern GaugeVec& ProcCpuSystem;
extern GaugeVec& ProcCpuSteal;
extern GaugeVec& ProcCpuGuest;
extern prometheus::Gauge& ProMemUsed;
extern prometheus::Gauge& ProMemFree;
extern prometheus::Gauge& ProMemUsedPercent;
extern prometheus::Gauge& ProMemFreePercent;
extern GaugeVec& ProIoReadRequests;
extern GaugeVec& ProIoWriteRequests;
extern GaugeVec& ProIoUtil;
extern GaugeVec& ProDfFree;
extern GaugeVec& ProDfUsed;
extern GaugeVec& ProDfFreePercent;
extern GaugeVec& ProDfUsedPercent;
extern GaugeVec& ProInodesFree;
extern GaugeVec& ProInodesUsed;
extern GaugeVec& ProInodesFreePercent;
extern GaugeVec& ProInodesUsedPercent;
extern GaugeVec& ProIoReadBytes;
extern GaugeVec& ProIoWriteBytes;
extern GaugeVec& ProNetInBytes;
extern GaugeVec& ProNetOutBytes;
extern GaugeVec& ProNetInPercent;
extern GaugeVec& ProNetOutPercent;
extern prometheus::Gauge& ProLoadAvg1Min;
extern prometheus::Gauge& ProLoadAvg5Min;
extern prometheus::Gauge& ProLoadAvg15Min;
extern GaugeVec& ProPluginCurrentLatency;
extern GaugeVec& ProPluginMaxLatency;
extern GaugeVec& ProPluginFailNum;
extern GaugeVec& ProProcessCpu;
extern GaugeVec& ProProcessMem;
extern GaugeVec& ProProcessOpenFile;
extern GaugeVec& ProProcessEtime;
extern GaugeVec& ProProcessRss;
extern GaugeVec& ProProcessAlive;
extern GaugeVec& ProTopProcessCpu;
extern GaugeVec& ProTopProcessMem;
extern GaugeVec& ProTopProcessOpenFile;
extern GaugeVec& ProPortAlive;
extern GaugeVec& ProTcpConnCount;
extern GaugeVec& ProAgentStatus;
extern prometheus::Gauge& ProAgentAddrResolution;
extern prometheus::Gauge& ProAgentRetry;
extern prometheus::Gauge& ProAgentRetryGray;
extern GaugeVec& ProAgentUpdateStatus;
extern GaugeVec& ProKernelLogWarn;
extern prometheus::Gauge& ProFillDataVolume;
extern prometheus::Gauge& ProOpenFileNumUsed;
extern prometheus::Gauge& ProOpenFileUsedPercent;
extern prometheus::Gauge& ProOpenFileNumMax;

// The registries (exposed for the API's exposition and for tests).
prometheus::Registry& StartRegistry();
prometheus::Registry& MemRegistry();
prometheus::Registry& HiddenRegistry();

// Exposes the four memory gauges; only the first call has an effect.
void RegisterMemGauges();
bool MemGaugesRegistered();

// The exposed families (start registry, plus the memory registry once
// registered, plus extra collectables such as the connection gauges of the
// delivery module), sorted by name, each family's samples sorted by labels;
// families with no samples are left out.
std::vector<prometheus::MetricFamily> GatherExposed(
    const std::vector<std::shared_ptr<prometheus::Collectable>>& extra = {});
// The same in the Prometheus text format.
std::string ExposedText(const std::vector<std::shared_ptr<prometheus::Collectable>>& extra = {});

}  // namespace agent::funcs
