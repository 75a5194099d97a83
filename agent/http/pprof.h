#pragma once
// Helpers of the profiling route group (RegisterPprofRoutes is in http.h).
#include <string>
#include <string_view>

namespace agent::http {

// "0x4a3b\tname\n" for each address of the list ("0x4a3b+0x4a3c") that
// names a symbol of the process.
std::string LookUpSymbols(std::string_view addresses);

}  // namespace agent::http
