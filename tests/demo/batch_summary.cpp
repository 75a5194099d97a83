#include "tests/demo/batch_summary.h"

#include <array>
#include <charconv>
#include <cstdio>
#include <string_view>
#include <system_error>
#include <utility>

namespace tests::demo {

namespace {

// The collector groups in table order, each with the metric-name prefixes of
// its collectors. A longer prefix wins over a shorter one.
struct Group {
  const char* name;
  std::array<const char*, 4> prefixes;
};
constexpr Group kGroups[] = {
    {"watched", {"sys.host.port.", "sys.host.process.", nullptr, nullptr}},
    {"disk-io", {"sys.host.disk.io.", nullptr, nullptr, nullptr}},
    {"top+tcp", {"sys.host.topprocess.", "sys.host.tcp.", nullptr, nullptr}},
    {"load", {"sys.host.loadavg", nullptr, nullptr, nullptr}},
    {"mem", {"sys.host.memory.", nullptr, nullptr, nullptr}},
    {"cpu", {"sys.host.cpu.", nullptr, nullptr, nullptr}},
    {"net", {"sys.host.net.", nullptr, nullptr, nullptr}},
    {"df", {"sys.host.disk.df.", "sys.host.disk.fs.", "sys.host.disk.inodes.", nullptr}},
    {"agent",
     {"sys.host.agent.alive", "sys.host.agent.cpu.", "sys.host.agent.memory.", "sys.host.agentupdate."}},
    {"threads", {"sys.host.process.count", nullptr, nullptr, nullptr}},
    {"addr", {"sys.host.agent.addr.resolution", nullptr, nullptr, nullptr}},
    {"retry", {"sys.host.agent.retry", "sys.host.agent.gray.retry", nullptr, nullptr}},
    {"resend", {"sys.host.filled.data.volume", nullptr, nullptr, nullptr}},
    {"klog", {"sys.host.kernel.log", nullptr, nullptr, nullptr}},
    {"files", {"sys.host.open.file.", nullptr, nullptr, nullptr}},
};
constexpr size_t kGroupCount = std::size(kGroups);

// Index of the group, or kGroupCount for "other".
size_t GroupIndex(std::string_view metric) {
  size_t best = kGroupCount, best_len = 0;
  for (size_t i = 0; i < kGroupCount; ++i) {
    for (const char* p : kGroups[i].prefixes) {
      if (p == nullptr) continue;
      std::string_view pv(p);
      if (metric.substr(0, pv.size()) == pv && pv.size() > best_len) {
        best = i;
        best_len = pv.size();
      }
    }
  }
  return best;
}

std::string Fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

std::string Rate(double bytes) {
  if (bytes < 1024) return Fixed(bytes, 0) + " B/s";
  if (bytes < 1024 * 1024) return Fixed(bytes / 1024, 1) + " KiB/s";
  return Fixed(bytes / (1024 * 1024), 1) + " MiB/s";
}

// Records of no built-in group shown by name in one line; the rest are counted.
constexpr size_t kOtherShown = 3;

// The shortest text that reads back as the same double ("42", "0.5").
std::string Shortest(double v) {
  char buf[64];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
  if (ec != std::errc()) return "?";
  return std::string(buf, p);
}

}  // namespace

std::string GroupOf(const std::string& metric) {
  size_t i = GroupIndex(metric);
  return i == kGroupCount ? "other" : kGroups[i].name;
}

std::string SummaryLine(const vigil3::TransferRequest& batch) {
  std::array<size_t, kGroupCount + 1> counts{};
  bool have_cpu = false, have_mem = false, have_load = false, have_net = false;
  double cpu = 0, mem = 0, load = 0, in = 0, out = 0;
  std::string others;
  for (const auto& r : batch.metricvalues()) {
    size_t group = GroupIndex(r.metric());
    if (group == kGroupCount && counts[group] < kOtherShown) {
      others += " " + r.metric();
      if (!r.tags().empty()) others += "{" + r.tags() + "}";
      others += "=" + Shortest(r.value());
    }
    ++counts[group];
    const std::string& m = r.metric();
    if (m == "sys.host.cpu.usage" && r.tags() == "cpu=cpu") {
      have_cpu = true;
      cpu = r.value();
    } else if (m == "sys.host.memory.used.percent") {
      have_mem = true;
      mem = r.value();
    } else if (m == "sys.host.loadavg1min") {
      have_load = true;
      load = r.value();
    } else if ((m == "sys.host.net.in.bytes" || m == "sys.host.net.out.bytes") && r.tags() != "iface=lo") {
      have_net = true;
      (m == "sys.host.net.in.bytes" ? in : out) += r.value();
    }
  }
  std::string line = std::to_string(batch.metricvalues_size()) + " records:";
  bool first = true;
  for (size_t i = 0; i <= kGroupCount; ++i) {
    if (counts[i] == 0) continue;
    line += (first ? " " : ", ") + std::string(i == kGroupCount ? "other" : kGroups[i].name) + " " +
            std::to_string(counts[i]);
    first = false;
  }
  std::string head;
  if (have_cpu) head += " cpu " + Fixed(cpu, 1) + "%";
  if (have_mem) head += " mem " + Fixed(mem, 1) + "%";
  if (have_load) head += " load " + Fixed(load, 2);
  if (have_net) head += " in " + Rate(in) + " out " + Rate(out);
  if (!head.empty()) line += " |" + head;
  if (!others.empty()) {
    line += " |" + others;
    if (counts[kGroupCount] > kOtherShown)
      line += " +" + std::to_string(counts[kGroupCount] - kOtherShown) + " more";
  }
  return line;
}

}  // namespace tests::demo
