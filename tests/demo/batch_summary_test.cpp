// The demo's batch line: records counted under the collector group that makes
// them, and the headline values taken from the right records.
#include "tests/demo/batch_summary.h"

#include <gtest/gtest.h>

#include <vector>

#include "agent/define/metric.h"

namespace {

using tests::demo::GroupOf;
using tests::demo::SummaryLine;

TEST(DemoSummary, MetricsFallIntoTheirCollectorGroup) {
  const std::pair<const char*, const char*> cases[] = {
      {"sys.host.port.alive", "watched"},
      {"sys.host.process.alive", "watched"},
      {"sys.host.process.rss", "watched"},
      {"sys.host.process.count", "threads"},  // the thread count, not a watched process
      {"sys.host.process.count.percent", "threads"},
      {"sys.host.disk.io.util", "disk-io"},
      {"sys.host.disk.df.used.percent", "df"},
      {"sys.host.disk.fs.ro", "df"},
      {"sys.host.disk.inodes.free", "df"},
      {"sys.host.topprocess.open.file", "top+tcp"},
      {"sys.host.tcp.timewait.count", "top+tcp"},
      {"sys.host.loadavg15min", "load"},
      {"sys.host.memory.swap.used.percent", "mem"},
      {"sys.host.cpu.softirq.higher90", "cpu"},
      {"sys.host.net.out.dropped.percent", "net"},
      {"sys.host.agent.alive", "agent"},
      {"sys.host.agentupdate.memory.used", "agent"},
      {"sys.host.agent.addr.resolution", "addr"},
      {"sys.host.agent.gray.retry", "retry"},
      {"sys.host.filled.data.volume", "resend"},
      {"sys.host.kernel.log", "klog"},
      {"sys.host.open.file.used.percent", "files"},
      {"app.orders.count", "other"},
  };
  for (const auto& [metric, group] : cases) EXPECT_EQ(GroupOf(metric), group) << metric;
  // The names the collectors take from the catalogue are counted by their
  // category's group, whatever the catalogue holds.
  for (const auto& [type, entries] : agent::define::MetricOverview()) {
    for (const agent::define::Metric* m : entries.value_or(std::vector<const agent::define::Metric*>{}))
      EXPECT_NE(GroupOf(m->Name), "other") << type.String() << ": " << m->Name;
  }
}

void Add(vigil3::TransferRequest& b, const char* metric, const char* tags, double value) {
  auto* r = b.add_metricvalues();
  r->set_metric(metric);
  r->set_tags(tags);
  r->set_value(value);
}

TEST(DemoSummary, OneLinePerBatch) {
  vigil3::TransferRequest b;
  Add(b, "sys.host.cpu.usage", "cpu=cpu0", 90);  // one processor: not the headline
  Add(b, "sys.host.cpu.usage", "cpu=cpu", 12.34);
  Add(b, "sys.host.memory.used.percent", "", 41);
  Add(b, "sys.host.loadavg1min", "", 0.52);
  Add(b, "sys.host.net.in.bytes", "iface=lo", 1e9);  // loopback is not the host's traffic
  Add(b, "sys.host.net.in.bytes", "iface=eth0", 1536);
  Add(b, "sys.host.net.in.bytes", "iface=eth1", 512);
  Add(b, "sys.host.net.out.bytes", "iface=eth0", 300);
  Add(b, "app.orders.count", "", 3);
  EXPECT_EQ(SummaryLine(b),
            "9 records: load 1, mem 1, cpu 2, net 4, other 1 | cpu 12.3% mem 41.0% load 0.52 in 2.0 KiB/s "
            "out 300 B/s | app.orders.count=3");

  vigil3::TransferRequest quiet;
  Add(quiet, "sys.host.kernel.log", "type=oom", 0);
  Add(quiet, "sys.host.open.file.max", "", 65535);
  EXPECT_EQ(SummaryLine(quiet), "2 records: klog 1, files 1");
  EXPECT_EQ(SummaryLine(vigil3::TransferRequest()), "0 records:");
}

// A pushed value (or a plugin's) arrives in a batch of its own: the line
// names it, so that a push can be seen to arrive.
TEST(DemoSummary, ValuesOfNoCollectorShowByName) {
  struct Record {
    const char* metric;
    const char* tags;
    double value;
  };
  struct Case {
    std::vector<Record> records;
    const char* line;
  };
  const Case cases[] = {
      {{{"demo.push.hello", "", 42}}, "1 records: other 1 | demo.push.hello=42"},
      {{{"app.queue.depth", "queue=in,host=a", 0.25}},
       "1 records: other 1 | app.queue.depth{queue=in,host=a}=0.25"},
      {{{"app.errors.count", "", 0}, {"sys.host.loadavg1min", "", 1.5}},
       "2 records: load 1, other 1 | load 1.50 | app.errors.count=0"},
      {{{"a.b.c", "", 1}, {"a.b.d", "", 2}, {"a.b.e", "", 3}, {"a.b.f", "", 4}, {"a.b.g", "", 5}},
       "5 records: other 5 | a.b.c=1 a.b.d=2 a.b.e=3 +2 more"},
  };
  for (const auto& tc : cases) {
    vigil3::TransferRequest b;
    for (const auto& r : tc.records) Add(b, r.metric, r.tags, r.value);
    EXPECT_EQ(SummaryLine(b), tc.line);
  }
}

}  // namespace
