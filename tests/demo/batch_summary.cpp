#include "tests/demo/batch_summary.h"

#include <charconv>
#include <cstdio>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "agent/define/metric.h"

namespace tests::demo {

namespace {

// The collector groups in table order. A group holds the metrics of its
// catalogue category (the names the collectors take from the catalogue) and
// the names that begin with one of its prefixes (the collectors that spell
// their names themselves). An exact name wins over a prefix, a longer prefix
// over a shorter one.
struct Group {
  const char* name;
  std::vector<const agent::define::Metric*> catalogued;
  std::vector<std::string_view> prefixes;
};

const std::vector<const agent::define::Metric*>& Category(const agent::define::MetricType& type) {
  static const std::vector<const agent::define::Metric*> none;
  const auto& overview = agent::define::MetricOverview();
  auto it = overview.find(type);
  return it == overview.end() || !it->second ? none : *it->second;
}

const std::vector<Group>& Groups() {
  namespace def = agent::define;
  static const std::vector<Group> groups = {
      {"watched", Category(def::PROC), {"sys.host.port."}},
      {"disk-io", Category(def::IO), {}},
      {"top+tcp", {}, {"sys.host.topprocess.", "sys.host.tcp."}},
      {"load", Category(def::LOAD), {}},
      {"mem", {}, {"sys.host.memory."}},
      {"cpu", Category(def::CPU), {}},
      {"net", {}, {"sys.host.net."}},
      {"df", Category(def::DISK), {}},
      {"agent",
       {},
       {"sys.host.agent.alive", "sys.host.agent.cpu.", "sys.host.agent.memory.", "sys.host.agentupdate."}},
      // The two entries of no category.
      {"threads", {&def::ProcTotalCount, &def::ProcCountUsedPercent}, {}},
      {"addr", {}, {"sys.host.agent.addr.resolution"}},
      {"retry", {}, {"sys.host.agent.retry", "sys.host.agent.gray.retry"}},
      {"resend", {}, {"sys.host.filled.data.volume"}},
      {"klog", {}, {"sys.host.kernel.log"}},
      {"files", {}, {"sys.host.open.file."}},
  };
  return groups;
}

// Index of the group, or Groups().size() for "other".
size_t GroupIndex(std::string_view metric) {
  const auto& groups = Groups();
  size_t best = groups.size(), best_len = 0;
  for (size_t i = 0; i < groups.size(); ++i) {
    for (const agent::define::Metric* m : groups[i].catalogued) {
      if (metric == m->Name) return i;
    }
    for (std::string_view p : groups[i].prefixes) {
      if (metric.substr(0, p.size()) == p && p.size() > best_len) {
        best = i;
        best_len = p.size();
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
  return i == Groups().size() ? "other" : Groups()[i].name;
}

std::string SummaryLine(const vigil3::TransferRequest& batch) {
  const size_t nGroups = Groups().size();  // and "other" after them
  std::vector<size_t> counts(nGroups + 1);
  bool have_cpu = false, have_mem = false, have_load = false, have_net = false;
  double cpu = 0, mem = 0, load = 0, in = 0, out = 0;
  std::string others;
  for (const auto& r : batch.metricvalues()) {
    size_t group = GroupIndex(r.metric());
    if (group == nGroups && counts[group] < kOtherShown) {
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
  for (size_t i = 0; i <= nGroups; ++i) {
    if (counts[i] == 0) continue;
    line += (first ? " " : ", ") + std::string(i == nGroups ? "other" : Groups()[i].name) + " " +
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
    if (counts[nGroups] > kOtherShown) line += " +" + std::to_string(counts[nGroups] - kOtherShown) + " more";
  }
  return line;
}

}  // namespace tests::demo
