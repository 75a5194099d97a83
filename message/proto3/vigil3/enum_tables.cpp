/*
 * Builds, on first use, maps between numbers and names for the schema's three enumerations, using
 * the generated IsValid, Name and Parse functions. Each getter keeps its map in a function-local
 * static, which C++ initializes once even when first calls race, and returns a reference that
 * stays valid for the rest of the program. Each _value map is made from its own _name map, so it
 * holds just the names that map holds and that Parse accepts.
 */
#include "message/proto3/vigil3/enum_tables.h"

#include "vigil3.pb.h"

namespace vigil3 {

namespace {

// Built once from the generated name and parse functions, so the tables can
// never disagree with the schema.
template <typename E, typename NameFn>
std::map<int32_t, std::string> NameTable(int min, int max, bool (*valid)(int), NameFn name) {
  std::map<int32_t, std::string> t;
  // Every integer from min to max is tried and only those IsValid accepts are kept, so gaps in the
  // enum cost loop steps but add no entries.
  for (int v = min; v <= max; ++v) {
    if (valid(v)) t.emplace(v, std::string(name(static_cast<E>(v))));
  }
  return t;
}

template <typename E, typename ParseFn>
std::map<std::string, int32_t> ValueTable(const std::map<int32_t, std::string>& names, ParseFn parse) {
  std::map<std::string, int32_t> t;
  for (const auto& [num, name] : names) {
    E v{};
    if (parse(name, &v)) t.emplace(name, static_cast<int32_t>(v));
  }
  return t;
}

}  // namespace

const std::map<int32_t, std::string>& ReceivingMoudle_name() {
  static const auto t = NameTable<ReceivingMoudle>(ReceivingMoudle_MIN, ReceivingMoudle_MAX, ReceivingMoudle_IsValid,
                                                   [](ReceivingMoudle v) { return ReceivingMoudle_Name(v); });
  return t;
}
const std::map<std::string, int32_t>& ReceivingMoudle_value() {
  static const auto t = ValueTable<ReceivingMoudle>(
      ReceivingMoudle_name(), [](const std::string& n, ReceivingMoudle* v) { return ReceivingMoudle_Parse(n, v); });
  return t;
}

const std::map<int32_t, std::string>& SECTION_name() {
  static const auto t =
      NameTable<SECTION>(SECTION_MIN, SECTION_MAX, SECTION_IsValid, [](SECTION v) { return SECTION_Name(v); });
  return t;
}
const std::map<std::string, int32_t>& SECTION_value() {
  static const auto t =
      ValueTable<SECTION>(SECTION_name(), [](const std::string& n, SECTION* v) { return SECTION_Parse(n, v); });
  return t;
}

const std::map<int32_t, std::string>& METHOD_name() {
  static const auto t = NameTable<METHOD>(METHOD_MIN, METHOD_MAX, METHOD_IsValid, [](METHOD v) { return METHOD_Name(v); });
  return t;
}
const std::map<std::string, int32_t>& METHOD_value() {
  static const auto t =
      ValueTable<METHOD>(METHOD_name(), [](const std::string& n, METHOD* v) { return METHOD_Parse(n, v); });
  return t;
}

}  // namespace vigil3
