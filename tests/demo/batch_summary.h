#pragma once
// One short line per received batch for the demo: how many records of each
// collector group it holds, and a few headline values when the batch has
// them (CPU usage, memory used percent, load, bytes in and out).
#include <string>

#include "vigil3.pb.h"

namespace tests::demo {

// The collector group a built-in metric comes from, by the demo's short
// name ("cpu", "mem", "net", ...); "other" for values that no built-in
// collector makes (plugins, pushed values).
std::string GroupOf(const std::string& metric);

// "<records> records: cpu 14, mem 8, ... | cpu 12.3% mem 41.0% load 0.52 in 1.2 KiB/s out 310 B/s".
// Groups are listed in collector-table order, those without records left
// out; a headline value the batch lacks is left out too. Bytes in and out
// add up the interfaces other than loopback. The records of no built-in
// group (a pushed value, a plugin's) follow by name, tags and value, the
// first few of them: "1 records: other 1 | demo.push.hello=42".
std::string SummaryLine(const vigil3::TransferRequest& batch);

}  // namespace tests::demo
