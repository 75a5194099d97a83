#pragma once
// One run of the resend store's model: the test's nodes (real stand-ins of
// the central service on loopback, each judging its calls by what the
// scenario makes it do at that virtual moment), the planted files, one or two
// lives of the store's process, and what came of it, held against the
// store's promise.
#include <cstdint>
#include <string>
#include <vector>

#include "tests/cache/resend_model_scenario.h"

namespace tests::resend_model {

// The figures of a run and the parts of the promise it broke.
struct Outcome {
  std::vector<std::string> violations;
  size_t stored = 0;      // decodable records in the store (planted, and stored by the writer)
  size_t acceptable = 0;  // of them, those some reachable node takes in the end
  size_t delivered = 0;   // acceptable ones delivered by their deadline
  int64_t worstDelivery =
      0;  // virtual seconds from the calm to the last first delivery of an acceptable record
  int64_t deliveryBound = 0;  // the bound of that figure for this run
  size_t undelivered = 0, late = 0, lost = 0, sideRepeats = 0;
  int64_t calls = 0, refusedCalls = 0, failedCalls = 0;
  double callsPerRefused = 0;  // refused calls per refused record (see the test)
  int64_t maxConnPerNode = 0, maxIdlePerNode = 0, fdGrowth = 0, peakRssKb = 0;
  int64_t mostDeliveries = 0;  // deliveries of the record delivered most often
  int64_t peakRefusedPerMinute = 0;
  int lives = 0;
  bool diskSkipped = false;
  double realSeconds = 0;
  std::string note;  // what a reader of a failure needs besides the figures
};

// Plays the scenario. childPath: the store's process (resend_model_child).
Outcome Play(const Scenario& sc, const std::string& childPath);

// "key=value ..." for the bench.
std::string SummaryLine(const Scenario& sc, const Outcome& o, const std::string& rcSeed);

}  // namespace tests::resend_model
