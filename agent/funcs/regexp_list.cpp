#include "agent/funcs/regexp_list.h"

#include <re2/re2.h>

#include <mutex>
#include <unordered_set>

#include "basekit/log/log.h"

namespace agent::funcs {

namespace blog = basekit::log;

namespace {

// Lists are compiled at every run (and the disk collector's at every device),
// so a broken pattern is reported once, not at every use. The set is capped:
// past the cap a pattern is reported at every use rather than remembered.
bool FirstReport(const std::string& pattern) {
  static std::mutex mu;
  static auto* reported = new std::unordered_set<std::string>();  // used by detached tasks until exit
  constexpr size_t kMaxRemembered = 1024;
  std::lock_guard lk(mu);
  if (reported->count(pattern)) return false;
  if (reported->size() < kMaxRemembered) reported->insert(pattern);
  return true;
}

}  // namespace

RegexpList::RegexpList(const std::vector<std::string>& patterns) {
  RE2::Options opts;
  opts.set_log_errors(false);  // reported below, in the agent's own log
  for (const std::string& p : patterns) {
    auto re = std::make_unique<RE2>(p, opts);
    if (!re->ok()) {
      if (FirstReport(p))
        blog::WARNF("[funcs][CheckRegexpList] regexp %q does not compile, never matches: %s\n", p,
                    re->error());
      continue;
    }
    res_.push_back(std::move(re));
  }
}

RegexpList::~RegexpList() = default;
RegexpList::RegexpList(RegexpList&&) noexcept = default;
RegexpList& RegexpList::operator=(RegexpList&&) noexcept = default;

bool RegexpList::Check(std::string_view checkStr, bool flag) const {
  const re2::StringPiece text(checkStr.data(), checkStr.size());
  for (const auto& re : res_)
    if (RE2::PartialMatch(text, *re)) return flag;
  return !flag;
}

bool CheckRegexpList(std::string_view checkStr, const std::vector<std::string>& regexpList, bool flag) {
  return RegexpList(regexpList).Check(checkStr, flag);
}

}  // namespace agent::funcs
