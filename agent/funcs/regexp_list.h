#pragma once
// White and black lists of regular expressions (RE2 syntax, searched anywhere
// in the text, not anchored) that decide which devices and mounts are reported.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace agent::funcs {

// A list compiled once, for testing many texts in one run. A pattern that
// does not compile never matches; it is logged at WARN the first time it is
// seen.
class RegexpList {
 public:
  explicit RegexpList(const std::vector<std::string>& patterns);
  ~RegexpList();
  RegexpList(RegexpList&&) noexcept;
  RegexpList& operator=(RegexpList&&) noexcept;

  // flag true (a white list): whether some pattern matches; false when the
  // list is empty. flag false (a black list): whether no pattern matches;
  // true when the list is empty. Patterns are tried in list order.
  bool Check(std::string_view checkStr, bool flag) const;

 private:
  std::vector<std::unique_ptr<re2::RE2>> res_;
};

// The same test, compiling the list at each call.
bool CheckRegexpList(std::string_view checkStr, const std::vector<std::string>& regexpList, bool flag);

}  // namespace agent::funcs
