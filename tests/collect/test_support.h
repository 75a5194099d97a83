#pragma once
// Helpers shared by the collection tests: a temporary directory, the log
// lines written since a mark, the fixture root.
#include "tests/support/fixture_path.h"
#include "tests/support/log_dir.h"

namespace collect_test {

using tests::support::Count;
using tests::support::Fixture;
using tests::support::LogCapture;
using tests::support::ReadFile;
using tests::support::SourceDir;
using tests::support::TempDir;

}  // namespace collect_test
