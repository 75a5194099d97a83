// Records per second for writing and reading a batch of 1000 metric records:
// our JSON form, the wire form, and nlohmann-json doing the same work on the
// same records (declaration order and zero fields left out on writing, the
// records filled back on reading).
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>

#include "message/proto3/vigil3/json_form.h"
#include "vigil3.pb.h"

namespace {

// Every benchmark reports iterations times kBatch items, and the read benchmarks check the decoded
// count against it.
constexpr int kBatch = 1000;

using vigil3::TransferRequest;
using vigil3::TransferRequest_MetricValue;
using Records = google::protobuf::RepeatedPtrField<TransferRequest_MetricValue>;

// Built once on first use and shared by every benchmark. Record i has value 0 when i%5==0, so
// Value is left out on writing, and has tags only for even i. For example, i=3 gives the memory
// metric, no tags, value about 5.2 (3*1.7+0.1) and timestamp 1765800003.
const TransferRequest& Batch() {
  static const TransferRequest req = [] {
    TransferRequest r;
    r.set_sessionid("3f2504e0-4f89-41d3-9a0c-0305e82c3301");
    r.set_ip("10.20.30.40");
    r.set_token("token");
    for (int i = 0; i < kBatch; ++i) {
      auto* mv = r.add_metricvalues();
      mv->set_metric(i % 3 == 0 ? "sys.host.disk.io.read.bytes" : "sys.host.memory.used.percent");
      mv->set_endpoint("10.20.30.40");
      if (i % 2 == 0) mv->set_tags("device=sda" + std::to_string(i % 8) + ",mount=/data");
      mv->set_value(i % 5 == 0 ? 0 : i * 1.7 + 0.1);
      mv->set_timestamp(1765800000 + i);
      mv->set_metrictype("gauge");
      mv->set_frequency(60);
    }
    return r;
  }();
  return req;
}

// The batch as one JSON list, built outside any timed loop so that both read benchmarks parse the
// same bytes; the status is dropped.
std::string OurJson() {
  std::string s;
  (void)message::jsonform::ListToJson(Batch().metricvalues(), &s);
  return s;
}

void BM_OurJsonWrite(benchmark::State& state) {
  const Records& recs = Batch().metricvalues();
  std::string out;
  for (auto _ : state) {
    // clear keeps the capacity, so later iterations reuse the buffer; the byte figure below uses
    // the size left by the last iteration.
    out.clear();
    auto st = message::jsonform::ListToJson(recs, &out);
    benchmark::DoNotOptimize(st);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(out.size()));
}

void BM_OurJsonRead(benchmark::State& state) {
  const std::string text = OurJson();
  // The same field is handed to every pass, and the count check expects exactly kBatch records
  // after each one.
  Records recs;
  for (auto _ : state) {
    auto st = message::jsonform::JsonToList(text, &recs);
    benchmark::DoNotOptimize(st);
    // Marks the run failed instead of reporting a rate for a wrong decoding.
    if (recs.size() != kBatch) state.SkipWithError("wrong count");
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}

// One record per line, as the resend files hold them.
void BM_OurJsonLinesWrite(benchmark::State& state) {
  const Records& recs = Batch().metricvalues();
  std::string out;
  for (auto _ : state) {
    out.clear();
    for (const auto& mv : recs) {
      (void)message::jsonform::MessageToJson(mv, &out);
      // The newline ends each record's line; this benchmark reports no byte figure.
      out.push_back('\n');
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_OurJsonLinesRead(benchmark::State& state) {
  // The lines are made before timing, so the loop times only parsing.
  std::vector<std::string> lines;
  for (const auto& mv : Batch().metricvalues()) {
    std::string l;
    (void)message::jsonform::MessageToJson(mv, &l);
    lines.push_back(l);
  }
  // One record is reused for every line, and nothing checks its contents.
  TransferRequest_MetricValue mv;
  for (auto _ : state) {
    for (const auto& l : lines) {
      auto st = message::jsonform::JsonToMessage(l, &mv);
      benchmark::DoNotOptimize(st);
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_WireWrite(benchmark::State& state) {
  const TransferRequest& req = Batch();
  std::string out;
  for (auto _ : state) {
    out.clear();
    // The return value is ignored; only the serializing is timed.
    req.SerializeToString(&out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(out.size()));
}

void BM_WireRead(benchmark::State& state) {
  const std::string wire = Batch().SerializeAsString();
  TransferRequest req;
  for (auto _ : state) {
    // Parses into the same request every time.
    bool ok = req.ParseFromString(wire);
    benchmark::DoNotOptimize(ok);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(wire.size()));
}

void BM_NlohmannWrite(benchmark::State& state) {
  const Records& recs = Batch().metricvalues();
  std::string out;
  for (auto _ : state) {
    // ordered_json keeps keys in insertion order, so each object's keys follow the field order of
    // the statements below.
    nlohmann::ordered_json arr = nlohmann::ordered_json::array();
    for (const auto& mv : recs) {
      nlohmann::ordered_json o = nlohmann::ordered_json::object();
      // Empty strings and zero numbers are skipped, matching our JSON form's leaving out of zero
      // fields.
      if (!mv.metric().empty()) o["Metric"] = mv.metric();
      if (!mv.endpoint().empty()) o["Endpoint"] = mv.endpoint();
      if (!mv.tags().empty()) o["Tags"] = mv.tags();
      if (mv.value() != 0) o["Value"] = mv.value();
      if (mv.timestamp() != 0) o["Timestamp"] = mv.timestamp();
      if (!mv.metrictype().empty()) o["MetricType"] = mv.metrictype();
      if (mv.frequency() != 0) o["Frequency"] = mv.frequency();
      arr.push_back(std::move(o));
    }
    // dump with no indent argument writes compact text.
    out = arr.dump();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(out.size()));
}

void BM_NlohmannRead(benchmark::State& state) {
  const std::string text = OurJson();
  Records recs;
  for (auto _ : state) {
    // Clear is needed because records are appended with Add; without it the count check fails from
    // the second pass on.
    recs.Clear();
    // Plain json is enough here since keys are looked up with find; parse throws on malformed
    // text.
    nlohmann::json arr = nlohmann::json::parse(text);
    for (const auto& o : arr) {
      auto* mv = recs.Add();
      if (auto it = o.find("Metric"); it != o.end()) mv->set_metric(it->get<std::string>());
      if (auto it = o.find("Endpoint"); it != o.end()) mv->set_endpoint(it->get<std::string>());
      if (auto it = o.find("Tags"); it != o.end()) mv->set_tags(it->get<std::string>());
      if (auto it = o.find("Value"); it != o.end()) mv->set_value(it->get<double>());
      if (auto it = o.find("Timestamp"); it != o.end()) mv->set_timestamp(it->get<int64_t>());
      if (auto it = o.find("MetricType"); it != o.end()) mv->set_metrictype(it->get<std::string>());
      if (auto it = o.find("Frequency"); it != o.end()) mv->set_frequency(it->get<int64_t>());
    }
    if (recs.size() != kBatch) state.SkipWithError("wrong count");
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}

// The order pairs each of our forms with its nlohmann counterpart in the output.
BENCHMARK(BM_OurJsonWrite);
BENCHMARK(BM_NlohmannWrite);
BENCHMARK(BM_OurJsonRead);
BENCHMARK(BM_NlohmannRead);
BENCHMARK(BM_OurJsonLinesWrite);
BENCHMARK(BM_OurJsonLinesRead);
BENCHMARK(BM_WireWrite);
BENCHMARK(BM_WireRead);

}  // namespace
