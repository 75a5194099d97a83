/*
 * Counts values and top-level array elements in one pass over raw characters. Strings are skipped
 * along with their escapes. Each quote, opening bracket, or run of other non-separator bytes
 * starts one value. The depth counter marks which values start directly inside a top-level array.
 */
#include <string_view>

#include "common/json/json.h"

namespace common::json {

JsonCounts CountJson(std::string_view text, size_t stop_at) {
  JsonCounts c;
  size_t depth = 0;
  bool in_string = false, escaped = false, in_scalar = false, seen_first = false, top_array = false;
  auto value_starts = [&] {
    ++c.values;
    if (!seen_first) {
      seen_first = true;
    } else if (top_array && depth == 1) {
      ++c.records;
    }
  };
  for (char ch : text) {
    if (c.values >= stop_at) break;
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (ch == '\\') {
        escaped = true;
      } else if (ch == '"') {
        in_string = false;
      }
      continue;
    }
    switch (ch) {
      case '"':
        in_scalar = false;
        value_starts();
        in_string = true;
        break;
      case '{':
      case '[':
        in_scalar = false;
        if (!seen_first && ch == '[') top_array = true;
        value_starts();
        ++depth;
        break;
      case '}':
      case ']':
        in_scalar = false;
        if (depth > 0) --depth;
        break;
      case ',':
      case ':':
      case ' ':
      case '\t':
      case '\n':
      case '\r':
        in_scalar = false;
        break;
      default:
        // "true" or "12" counts once, because in_scalar stays set until a separator, quote or
        // bracket.
        if (!in_scalar) value_starts();
        in_scalar = true;
    }
  }
  return c;
}

}  // namespace common::json
