// The kernel-log keyword holder.
#include "agent/config/klog_conf.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/log_capture.h"
#include "vigil3.pb.h"

namespace agent::config {
namespace {

constexpr auto& Logs = tests::support::BinaryLogs<"hbtasks">;

vigil3::KernelLogConfResponse Answer(const std::string& session, int rules, const std::string& tag) {
  vigil3::KernelLogConfResponse r;
  r.set_sessionid(session);
  for (int i = 0; i < rules; ++i) {
    auto* k = r.add_klogconfs();
    k->set_id(100 + i);
    k->set_name(tag + "-name-" + std::to_string(i));
    k->set_content(tag + "-content-" + std::to_string(i));
    k->set_modifytime(1700000000 + i);
    k->set_shortname(tag + "-short-" + std::to_string(i));
  }
  return r;
}

TEST(KlogConfCache, EmptyBeforeTheFirstUpdate) {
  KlogConfCache c;
  ASSERT_NE(c.GetItems(), nullptr);
  EXPECT_TRUE(c.GetItems()->empty());
  ASSERT_NE(KlogConfPointer, nullptr);
  ASSERT_NE(KlogConfPointer->GetItems(), nullptr);
}

TEST(KlogConfCache, AnswerWithRulesReplacesTheListInItsOrder) {
  KlogConfCache c;
  ASSERT_EQ(c.UpdateKlogConfCache(Answer("s1", 5, "old")), 5);
  auto before = c.GetItems();

  EXPECT_EQ(c.UpdateKlogConfCache(Answer("s2", 2, "new")), 2);
  auto items = c.GetItems();
  ASSERT_EQ(items->size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const auto& k = *(*items)[i];
    EXPECT_EQ(k.Id, 100 + static_cast<int64_t>(i));
    EXPECT_EQ(k.Name, "new-name-" + std::to_string(i));
    EXPECT_EQ(k.Content, "new-content-" + std::to_string(i));
    EXPECT_EQ(k.ShortName, "new-short-" + std::to_string(i));
  }
  // A list taken earlier is a snapshot: the update did not touch it.
  ASSERT_EQ(before->size(), 5u);
  EXPECT_EQ((*before)[4]->Name, "old-name-4");
}

TEST(KlogConfCache, AnswerWithoutRulesKeepsTheListAndLogsItsSession) {
  struct Case {
    const char* what;
    int before;  // rules held before the empty answer
  };
  for (const Case& tc : {Case{"empty holder", 0}, Case{"holder with rules", 3}}) {
    SCOPED_TRACE(tc.what);
    KlogConfCache c;
    if (tc.before > 0) {
      ASSERT_EQ(c.UpdateKlogConfCache(Answer("s", tc.before, "kept")), tc.before);
    }
    auto held = c.GetItems();
    const std::string session = std::string("sess-empty-") + std::to_string(tc.before);

    EXPECT_EQ(c.UpdateKlogConfCache(Answer(session, 0, "")), 0);
    EXPECT_EQ(c.GetItems(), held);  // the very same list
    EXPECT_EQ(c.GetItems()->size(), static_cast<size_t>(tc.before));
    EXPECT_TRUE(Logs().Has(
        "[ERROR]", "[config][UpdateKlogConfCache]KernelLogConfResponse is none,SessionId: " + session));
  }
}

// Readers walk whole lists while the writer replaces them: every list a
// reader gets is one that was stored, complete.
TEST(KlogConfCache, ReadersSeeWholeListsWhileItIsReplaced) {
  KlogConfCache c;
  constexpr int kReaders = 4, kTurns = 200;
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0}, turns{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < kReaders; ++t) {
    readers.emplace_back([&] {
      for (int mine = 0; !stop.load(); ++mine) {
        if (mine == kTurns) turns.fetch_add(1);
        auto items = c.GetItems();
        const std::string tag = items->empty() ? "" : (*items)[0]->ShortName.substr(0, 2);
        for (size_t i = 0; i < items->size(); ++i) {
          if ((*items)[i]->ShortName != tag + "-short-" + std::to_string(i)) bad.fetch_add(1);
        }
        if (!items->empty() && items->size() != static_cast<size_t>(std::stoi(tag.substr(1))))
          bad.fetch_add(1);
      }
    });
  }
  // The writer goes on until every reader has walked a good number of
  // lists, so the two sides overlap however the threads are scheduled.
  for (int round = 0; round < 2000 || turns.load() < kReaders; ++round) {
    const int n = 1 + round % 9;
    c.UpdateKlogConfCache(Answer("s", n, "r" + std::to_string(n)));
  }
  stop.store(true);
  for (auto& r : readers) r.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace agent::config
