/*
 * Holds the agent's exposed gauges in three registries and assembles the text served for them. The
 * start registry is always gathered and the memory one only after RegisterMemGauges has run.
 * GatherExposed never gathers the hidden one, so its gauges are set but not shown through this
 * path. Every gauge and vector is a global made during static initialization through NewGauge or
 * NewVec, each adding the sys_host_ prefix to its name, and collectors then set them in place.
 */
#include "agent/funcs/gauges.h"

#include <prometheus/text_serializer.h>

#include <algorithm>
#include <atomic>
#include <initializer_list>

#include "agent/funcs/metric_value.h"

namespace agent::funcs {

namespace {

// Selects one of the three registries.
enum class Which { Start, Mem, Hidden };

// Leaked on purpose: gauges are set by detached tasks until the process ends.
prometheus::Registry& RegistryOf(Which w) {
  // Function-local statics are built on first call, so the gauge globals below, made during static
  // initialization, never find a registry unbuilt.
  static prometheus::Registry* start = new prometheus::Registry();
  static prometheus::Registry* mem = new prometheus::Registry();
  static prometheus::Registry* hidden = new prometheus::Registry();
  switch (w) {
    case Which::Start:
      return *start;
    case Which::Mem:
      return *mem;
    default:
      return *hidden;
  }
}

prometheus::Family<prometheus::Gauge>& NewFamily(Which w, const std::string& name, const std::string& help) {
  // Example: cpu_usage is registered as sys_host_cpu_usage.
  return prometheus::BuildGauge().Name("sys_host_" + name).Help(help).Register(RegistryOf(w));
}

// The vector is allocated and never freed, like the registries, so references held by collectors
// stay valid. Only vectors outside the hidden registry keep the children they hand out.
GaugeVec& NewVec(Which w, const std::string& name, const std::string& help,
                 std::initializer_list<std::string> labels) {
  // Nobody can read a never-registered vector's children, so it keeps none.
  return *new GaugeVec(NewFamily(w, name, help),
                       {help, std::vector<std::string>(labels), w != Which::Hidden});
}

prometheus::Gauge& NewGauge(Which w, const std::string& name, const std::string& help) {
  // A family with one unlabelled child, for figures that have a single value.
  return NewFamily(w, name, help).Add({});
}

// Written by RegisterMemGauges and read by GatherExposed, which may run on different threads.
std::atomic<bool> g_memRegistered{false};

}  // namespace

prometheus::Gauge& GaugeVec::WithLabelValues(const std::vector<std::string>& values) {
  // A vector that keeps nothing hands out a scratch gauge reset to 0; whatever the caller sets on
  // it is never gathered.
  if (!keep_) {
    // One per thread, so concurrent setters never share it.
    thread_local prometheus::Gauge scratch;
    scratch.Set(0);
    return scratch;
  }
  prometheus::Labels labels;
  // Values pair with label names by position: a missing value becomes an empty string, and extra
  // values are ignored. Each value passes through ValidUtf8 first.
  for (size_t i = 0; i < labelNames_.size(); ++i)
    labels[labelNames_[i]] = i < values.size() ? ValidUtf8(values[i]) : std::string();
  return family_.Add(labels);
}

// Sums the children across what the family collects; a vector never set counts 0.
size_t GaugeVec::ChildCount() {
  size_t n = 0;
  for (const auto& f : family_.Collect()) n += f.metric.size();
  return n;
}

// Created in table order when the module starts.
GaugeVec& ProCpuUsage = NewVec(Which::Start, "cpu_usage", "node cpu usage", {"cpu"});
GaugeVec& ProCpuIowait = NewVec(Which::Start, "cpu_iowait", "node cpu iowait", {"cpu"});
GaugeVec& ProCpuIrq = NewVec(Which::Start, "cpu_irq", "node cpu irq", {"cpu"});
GaugeVec& ProCpuSoftIrq = NewVec(Which::Start, "cpu_softirq", "node cpu softirq", {"cpu"});
// The softirq threshold vectors live in the hidden registry, so WithLabelValues gives them the
// scratch gauge.
GaugeVec& ProCpuSoftIrqHigher50 =
    NewVec(Which::Hidden, "cpu_softirq_higher50", "node cpu softirq higher 50", {"cpu"});
GaugeVec& ProCpuSoftIrqHigher70 =
    NewVec(Which::Hidden, "cpu_softirq_higher70", "node cpu softirq higher 70", {"cpu"});
GaugeVec& ProCpuSoftIrqHigher85 =
    NewVec(Which::Hidden, "cpu_softirq_higher85", "node cpu softirq higher 85", {"cpu"});
GaugeVec& ProCpuSoftIrqHigher90 =
    NewVec(Which::Hidden, "cpu_softirq_higher90", "node cpu softirq higher 90", {"cpu"});
GaugeVec& ProcCpuIdle = NewVec(Which::Start, "cpu_idle", "node cpu idle", {"cpu"});
GaugeVec& ProcCpuUser = NewVec(Which::Start, "cpu_user", "node cpu user", {"cpu"});
GaugeVec& ProcCpuNice = NewVec(Which::Start, "cpu_nice", "node cpu nice", {"cpu"});
GaugeVec& ProcCpuSystem = NewVec(Which::Start, "cpu_system", "node cpu system", {"cpu"});
GaugeVec& ProcCpuSteal = NewVec(Which::Start, "cpu_steal", "node cpu steal", {"cpu"});
GaugeVec& ProcCpuGuest = NewVec(Which::Start, "cpu_guest", "node cpu guest", {"cpu"});
// The memory gauges are exposed only after RegisterMemGauges.
prometheus::Gauge& ProMemUsed = NewGauge(Which::Mem, "memory_used", "node memory used");
prometheus::Gauge& ProMemFree = NewGauge(Which::Mem, "memory_free", "node memory free");
prometheus::Gauge& ProMemUsedPercent =
    NewGauge(Which::Mem, "memory_used_percent", "node memory used percent");
prometheus::Gauge& ProMemFreePercent =
    NewGauge(Which::Mem, "memory_free_percent", "node memory free percent");
GaugeVec& ProIoReadRequests =
    NewVec(Which::Start, "disk_io_read_requests", "node disk read iops", {"device"});
GaugeVec& ProIoWriteRequests =
    NewVec(Which::Start, "disk_io_write_requests", "node disk write iops", {"device"});
GaugeVec& ProIoUtil = NewVec(Which::Start, "disk_io_util", "node disk io util", {"device"});
GaugeVec& ProDfFree = NewVec(Which::Start, "disk_df_free", "node disk df free", {"device", "mount"});
GaugeVec& ProDfUsed = NewVec(Which::Start, "disk_df_used", "node disk df used", {"device", "mount"});
GaugeVec& ProDfFreePercent =
    NewVec(Which::Start, "disk_df_free_percent", "node disk df free percent", {"device", "mount"});
GaugeVec& ProDfUsedPercent =
    NewVec(Which::Start, "disk_df_used_percent", "node disk df used percent", {"device", "mount"});
GaugeVec& ProInodesFree =
    NewVec(Which::Start, "disk_inodes_free", "node disk inodes free", {"device", "mount"});
GaugeVec& ProInodesUsed =
    NewVec(Which::Start, "disk_inodes_used", "node disk inodes used", {"device", "mount"});
GaugeVec& ProInodesFreePercent =
    NewVec(Which::Start, "disk_inodes_free_percent", "node disk inodes free percent", {"device", "mount"});
GaugeVec& ProInodesUsedPercent =
    NewVec(Which::Start, "disk_inodes_used_percent", "node disk inodes used percent", {"device", "mount"});
GaugeVec& ProIoReadBytes = NewVec(Which::Start, "disk_io_read_bytes", "node disk io read bytes", {"device"});
GaugeVec& ProIoWriteBytes =
    NewVec(Which::Start, "disk_io_Write_bytes", "node disk io write bytes", {"device"});
GaugeVec& ProNetInBytes = NewVec(Which::Start, "net_in_bytes", "node net in bytes", {"iface"});
GaugeVec& ProNetOutBytes = NewVec(Which::Start, "net_out_bytes", "node net out bytes", {"iface"});
GaugeVec& ProNetInPercent = NewVec(Which::Start, "net_in_percent", "node net in percent", {"iface"});
GaugeVec& ProNetOutPercent = NewVec(Which::Start, "net_out_percent", "node net out percent", {"iface"});
prometheus::Gauge& ProLoadAvg1Min = NewGauge(Which::Start, "loadavg1min", "node load avg 1 min");
prometheus::Gauge& ProLoadAvg5Min = NewGauge(Which::Start, "loadavg5min", "node load avg 5 min");
prometheus::Gauge& ProLoadAvg15Min = NewGauge(Which::Start, "loadavg15min", "node load avg 15 min");
GaugeVec& ProPluginCurrentLatency =
    NewVec(Which::Start, "plugin_current_latency", "node plugin current latency", {"plugin"});
GaugeVec& ProPluginMaxLatency =
    NewVec(Which::Start, "plugin_max_latency", "node plugin max latency", {"plugin"});
GaugeVec& ProPluginFailNum = NewVec(Which::Start, "plugin_fail_num", "node plugin fail number", {"plugin"});
// The process, port, connection, agent status, kernel log and open file gauges are hidden, so
// their labelled vectors also keep no children.
GaugeVec& ProProcessCpu = NewVec(Which::Hidden, "process_cpu_usage", "", {"process", "pid"});
GaugeVec& ProProcessMem = NewVec(Which::Hidden, "process_memory_usage", "", {"process", "pid"});
GaugeVec& ProProcessOpenFile = NewVec(Which::Hidden, "process_open_file", "", {"process", "pid"});
GaugeVec& ProProcessEtime = NewVec(Which::Hidden, "process_etime", "", {"process", "pid"});
GaugeVec& ProProcessRss = NewVec(Which::Hidden, "process_rss", "", {"process", "pid"});
GaugeVec& ProProcessAlive = NewVec(Which::Hidden, "process_alive", "", {"process", "pid"});
GaugeVec& ProTopProcessCpu = NewVec(Which::Hidden, "top_process_cpu", "", {"process", "pid"});
GaugeVec& ProTopProcessMem = NewVec(Which::Hidden, "top_process_memory", "", {"process", "pid"});
GaugeVec& ProTopProcessOpenFile = NewVec(Which::Hidden, "top_process_open_file_num", "", {"process", "pid"});
GaugeVec& ProPortAlive = NewVec(Which::Hidden, "port_alive", "", {"port"});
GaugeVec& ProTcpConnCount = NewVec(Which::Hidden, "tcp_connection_count", "", {"status"});
GaugeVec& ProAgentStatus = NewVec(Which::Hidden, "agent_status", "", {"item"});
prometheus::Gauge& ProAgentAddrResolution = NewGauge(Which::Hidden, "agent_address_resolution", "");
prometheus::Gauge& ProAgentRetry = NewGauge(Which::Hidden, "agent_retry", "");
prometheus::Gauge& ProAgentRetryGray = NewGauge(Which::Hidden, "agent_retry_gray", "");
GaugeVec& ProAgentUpdateStatus = NewVec(Which::Hidden, "agent_update_status", "", {"item"});
GaugeVec& ProKernelLogWarn = NewVec(Which::Hidden, "kernel_log", "", {"type"});
prometheus::Gauge& ProFillDataVolume = NewGauge(Which::Hidden, "fill_data_volume", "");
prometheus::Gauge& ProOpenFileNumUsed = NewGauge(Which::Hidden, "open_file_num_used", "open file number now");
prometheus::Gauge& ProOpenFileUsedPercent =
    NewGauge(Which::Hidden, "open_file_used_percent", "open file number used percent");
prometheus::Gauge& ProOpenFileNumMax = NewGauge(Which::Hidden, "open_file_num_max", "open file number max");

// Accessors to the three registries.
prometheus::Registry& StartRegistry() { return RegistryOf(Which::Start); }
prometheus::Registry& MemRegistry() { return RegistryOf(Which::Mem); }
prometheus::Registry& HiddenRegistry() { return RegistryOf(Which::Hidden); }

// Once set, the flag stays set; nothing here clears it.
void RegisterMemGauges() { g_memRegistered.store(true); }
bool MemGaugesRegistered() { return g_memRegistered.load(); }

std::vector<prometheus::MetricFamily> GatherExposed(
    const std::vector<std::shared_ptr<prometheus::Collectable>>& extra) {
  // Gathers the start registry's families first, then the memory ones, then each extra collectable
  // in the given order; null extras are skipped.
  std::vector<prometheus::MetricFamily> all = StartRegistry().Collect();
  auto append = [&all](std::vector<prometheus::MetricFamily> more) {
    for (auto& f : more) all.push_back(std::move(f));
  };
  if (MemGaugesRegistered()) append(MemRegistry().Collect());
  for (const auto& c : extra)
    if (c) append(c->Collect());
  // Families without a single child, such as a labelled vector never set, are dropped.
  all.erase(std::remove_if(all.begin(), all.end(), [](const auto& f) { return f.metric.empty(); }),
            all.end());
  for (auto& f : all) {
    // Children are sorted by their label lists, so output order does not depend on when a child
    // was first set.
    std::sort(f.metric.begin(), f.metric.end(),
              [](const prometheus::ClientMetric& a, const prometheus::ClientMetric& b) {
                return a.label < b.label;
              });
  }
  // The sort is stable, so families sharing a name keep the gathering order above.
  std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return all;
}

std::string ExposedText(const std::vector<std::shared_ptr<prometheus::Collectable>>& extra) {
  // Serialized in the Prometheus text format.
  return prometheus::TextSerializer().Serialize(GatherExposed(extra));
}

}  // namespace agent::funcs
