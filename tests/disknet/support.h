#pragma once
// Shared by the disk and interface tests: fixture paths, temporary
// directories and the log lines written since a mark.
#include <string>

#include "tests/support/fixture_path.h"
#include "tests/support/log_dir.h"

namespace disknet_test {

inline std::string Fixture(const std::string& rel) { return tests::support::Fixture("disknet/" + rel); }

using tests::support::Count;
using tests::support::LogCapture;
using tests::support::TempDir;

}  // namespace disknet_test
