// Reports at most once a period, with the count of those left out.
#include "basekit/common/report_limit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace {

using basekit::common::LeftOutNote;
using basekit::common::ReportLimit;
using namespace std::chrono_literals;
using T = ReportLimit::Clock::time_point;

const T t0 = ReportLimit::Clock::now();

TEST(ReportLimit, OnePerPeriodAndTheCountGoesWithTheNext) {
  ReportLimit lim(1s);
  uint64_t before = 99;
  ASSERT_TRUE(lim.Pass(t0, &before));
  EXPECT_EQ(before, 0u);
  EXPECT_FALSE(lim.Pass(t0 + 10ms, &before));
  EXPECT_FALSE(lim.Pass(t0 + 999ms, &before));
  EXPECT_EQ(lim.LeftOut(), 2u);
  EXPECT_EQ(lim.NextAt(), t0 + 1s);
  ASSERT_TRUE(lim.Pass(t0 + 1s, &before));
  EXPECT_EQ(before, 2u);
  EXPECT_EQ(lim.LeftOut(), 0u);
  // The period runs from the report that went out, not from the first.
  EXPECT_FALSE(lim.Pass(t0 + 1900ms, &before));
  EXPECT_TRUE(lim.Pass(t0 + 2s, &before));
  EXPECT_EQ(before, 1u);
}

TEST(ReportLimit, WhatWasLeftOutIsHandedOverOnceDue) {
  ReportLimit lim(1s);
  uint64_t before = 0;
  EXPECT_FALSE(lim.TakeDue(t0)) << "nothing left out";
  ASSERT_TRUE(lim.Pass(t0, &before));
  lim.Pass(t0 + 1ms, &before);
  lim.Pass(t0 + 2ms, &before);
  EXPECT_FALSE(lim.TakeDue(t0 + 500ms)) << "the period is not over";
  auto n = lim.TakeDue(t0 + 1s);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2u);
  EXPECT_FALSE(lim.TakeDue(t0 + 3s)) << "handed over once";
  // Taking them started a period: the next report waits for its end.
  EXPECT_FALSE(lim.Pass(t0 + 1500ms, &before));
}

TEST(ReportLimit, ACountThatCouldNotBeToldIsKept) {
  ReportLimit lim(0s);
  lim.LeaveOut(3);
  auto n = lim.TakeDue(t0);
  ASSERT_TRUE(n);
  lim.LeaveOut(*n);  // the notice found no room
  lim.LeaveOut();
  EXPECT_EQ(lim.LeftOut(), 4u);
  lim.Reset();
  EXPECT_EQ(lim.LeftOut(), 0u);
  uint64_t before = 1;
  EXPECT_TRUE(lim.Pass(t0, &before));
  EXPECT_EQ(before, 0u);
}

TEST(ReportLimit, AHugePeriodNeverWraps) {
  ReportLimit lim(
      std::chrono::duration_cast<ReportLimit::Clock::duration>(std::chrono::hours(24 * 365 * 200)));
  uint64_t before = 0;
  ASSERT_TRUE(lim.Pass(t0, &before));
  EXPECT_FALSE(lim.Pass(t0 + std::chrono::hours(24 * 365), &before));
}

TEST(ReportLimit, ThreadsTogetherLetOneThroughAndCountEveryOther) {
  ReportLimit lim(1h);
  constexpr int kThreads = 4, kEach = 1000;
  std::atomic<int> passed{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < kThreads; ++i)
    ts.emplace_back([&] {
      for (int j = 0; j < kEach; ++j) {
        uint64_t before = 0;
        if (lim.Pass(ReportLimit::Clock::now(), &before)) passed.fetch_add(1);
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(passed.load(), 1);
  EXPECT_EQ(lim.LeftOut(), uint64_t{kThreads * kEach - 1});
}

TEST(ReportLimit, Note) {
  EXPECT_EQ(LeftOutNote(0), "");
  EXPECT_EQ(LeftOutNote(3), " (3 more like it left out before this one)");
}

}  // namespace
