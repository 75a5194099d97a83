#include "agent/plugins/plugin_run.h"

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "agent/config/config.h"
#include "agent/grpc/transfer.h"
#include "agent/plugins/cmd_run.h"
#include "agent/plugins/output_bound.h"
#include "agent/plugins/script.h"
#include "basekit/common/duration.h"
#include "basekit/common/random.h"
#include "basekit/log/log.h"
#include "common/file/file.h"
#include "message/proto3/vigil3/json_form.h"

namespace agent::plugins {
namespace {

namespace blog = basekit::log;
using basekit::common::Status;

constexpr int64_t kDefaultScriptTimeout = 30;

std::vector<std::string> SplitComma(const std::string& s) {
  std::vector<std::string> out;
  size_t i = 0;
  for (;;) {
    size_t j = s.find(',', i);
    out.push_back(s.substr(i, j == std::string::npos ? std::string::npos : j - i));
    if (j == std::string::npos) return out;
    i = j + 1;
  }
}

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int64_t NowSec() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Records the run's latency on every way out of PluginRun.
struct LatencyGuard {
  int64_t start;
  const PluginItem& plugin;
  ~LatencyGuard() { updateLatency(start, plugin); }
};

// The name of the decoding operation in the decode-failure line.
constexpr const char* kDecodeOp = "JsonToList";

// Refuses an output that would decode into more than one run may produce.
bool WithinBound(const PluginItem& plugin, const std::string& path, std::string_view out, int64_t jobId) {
  Status st = CheckOutputBound(out);
  if (st.ok()) return true;
  blog::ERRORF("[plugins][PluginRun] stdout of %s refused: %s,jobid:%d", path, st.message(), jobId);
  updateFailedNum(plugin);
  return false;
}

// The output is read in place and given back as soon as it is decoded, before
// the upload is built.
void ReportValues(const PluginItem& plugin, const std::string& path, Cmd& cmd, int64_t jobId) {
  auto cfg = agent::config::Config();
  const std::string_view out = cmd.StdoutView();
  if (!WithinBound(plugin, path, out, jobId)) return;
  google::protobuf::RepeatedPtrField<MetricValue> values;
  Status st = message::jsonform::JsonToList(out, &values);
  PluginProcesNum.fetch_add(values.size());
  if (!st.ok()) {
    blog::ERRORF(
        std::string("[plugins][PluginRun] ") + kDecodeOp + " stdout of %s fail. error:%s stdout: \n%s", path,
        st.message(), out);
    updateFailedNum(plugin);
    return;
  }
  cmd.ReleaseOutput();
  const int64_t now = NowSec();
  for (auto& v : values) {
    v.set_metric(plugin.metricname());
    v.set_endpoint(cfg->ip);
    v.set_timestamp(now);
    v.set_frequency(plugin.frequency());
  }
  *values.Add() = generatePluginTimeoutPoint(1, plugin, now);
  agent::rpc::MetricRefs refs;
  refs.reserve(static_cast<size_t>(values.size()));
  for (const auto& v : values) refs.push_back(&v);
  (void)agent::rpc::Update(refs, 0);
  if (!cfg->transfer.gray.empty()) (void)agent::rpc::UpdateGary(refs);
}

void ReportStrings(const PluginItem& plugin, const std::string& path, Cmd& cmd, int64_t jobId) {
  auto cfg = agent::config::Config();
  const std::string_view out = cmd.StdoutView();
  if (!WithinBound(plugin, path, out, jobId)) return;
  google::protobuf::RepeatedPtrField<agent::rpc::StringMetricValue> values;
  Status st = message::jsonform::JsonToList(out, &values);
  if (!st.ok()) {
    blog::ERRORF(
        std::string("[plugins][PluginRun] ") + kDecodeOp + " stdout of %s fail. error:%s stdout: \n%s", path,
        st.message(), out);
    return;
  }
  cmd.ReleaseOutput();
  const int64_t now = NowSec();
  agent::rpc::StringMetricRefs refs;
  for (auto& v : values) {
    v.set_metric(plugin.metricname());
    v.set_endpoint(cfg->ip);
    v.set_timestamp(now);
    refs.push_back(&v);
  }
  (void)agent::rpc::StringUpdate(refs);
}

}  // namespace

MetricValue generatePluginTimeoutPoint(double pluginTimeoutCheck, const PluginItem& plugin,
                                       int64_t timeStamp) {
  MetricValue v;
  v.set_metric("sys.host.plugin.timeout");
  v.set_endpoint(agent::config::Config()->ip);
  v.set_tags(basekit::common::Sprintf("plugin=%s", plugin.metricname()));
  v.set_value(pluginTimeoutCheck);
  v.set_timestamp(timeStamp);
  v.set_frequency(plugin.frequency());
  return v;
}

void sendTimeoutPoint(const PluginItem& plugin) {
  MetricValue v = generatePluginTimeoutPoint(0, plugin, NowSec());
  (void)agent::rpc::Update({&v}, 0);
}

void PluginRun(const PluginItem& plugin) {
  LatencyGuard latency{NowNs(), plugin};
  auto cfg = agent::config::Config();
  const std::string& dir = cfg->plugin.dir;

  const int64_t jobId = basekit::common::RandIntn(1000);
  const int64_t limit = plugin.scripttimeout() < 1 ? kDefaultScriptTimeout : plugin.scripttimeout();

  const std::vector<std::string> names = SplitComma(plugin.scriptname());
  const std::vector<std::string> sums = SplitComma(plugin.scriptmd5());
  if (names.size() != sums.size()) {
    blog::WARN("[plugins][PluginRun] number of scripts is not equal number of md5sum");
    updateFailedNum(plugin);
    return;
  }
  if (Status st = common::file::EnsureDir(dir); !st.ok()) {
    blog::ERROR("[plugins][PluginRun] check or create plugin dir failed:", st);
    updateFailedNum(plugin);
    return;
  }
  for (size_t i = 0; i < names.size(); ++i) {
    if (Status st = checkScript(dir, names[i], sums[i]); !st.ok()) {
      blog::WARN("[plugins][PluginRun] check script", names[i], "failed:", st);
      updateFailedNum(plugin);
      return;
    }
  }

  const std::string path = dir + names[0];
  CmdSpec spec;
  spec.argv = {path};
  spec.stdout_to = CmdOutput::Capture;
  spec.stderr_to = CmdOutput::Capture;
  auto cmd = Cmd::Start(spec);
  blog::INFOF("[plugins][PluginRun] start exec plugin:%s,jobid:%d,timeout:%d", path, jobId, limit);
  CmdRunResult r = CmdRunWithTimeout(cmd, basekit::common::SecondsToDuration(limit), jobId);

  if (!r.err.ok()) {
    blog::ERRORF("[plugins][PluginRun] exec plugin:%s failed, error:%s,jobid:%d", path, r.err.message(),
                 jobId);
    updateFailedNum(plugin);
    return;
  }
  if (r.killed) {
    blog::ERRORF("[plugins][PluginRun] exec plugin:%s timeout, killed,jobid:%d", path, jobId);
    updateFailedNum(plugin);
    sendTimeoutPoint(plugin);
    return;
  }
  const std::string_view err_text = cmd->StderrView();
  if (!err_text.empty())
    blog::ERRORF("[plugins][PluginRun] exec plugin:%s stderr, error:%s,jobid:%d", path, err_text, jobId);

  switch (plugin.reporttype()) {
    case 2:
      blog::INFOF("[plugins][PluginRun] exec plugin:%s success,jobid:%d", path, jobId);
      return;
    case 0:
      ReportValues(plugin, path, *cmd, jobId);
      return;
    case 1:
      ReportStrings(plugin, path, *cmd, jobId);
      return;
    default:
      blog::WARN("[plugins][PluginRun] plugin.ReportType illegal");
      return;
  }
}

}  // namespace agent::plugins
