#pragma once
// Fixture roots and the log lines of the process-wide logger, for the memory
// and file-system tests.
#include <string>

#include "tests/support/fixture_path.h"
#include "tests/support/log_dir.h"

namespace mem_test {

inline std::string Fixture(const std::string& rel) { return tests::support::Fixture("mem/" + rel); }

using tests::support::LogCapture;
using tests::support::TempDir;

}  // namespace mem_test
