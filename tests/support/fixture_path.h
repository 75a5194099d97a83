#pragma once
// The source root (AGENT_SOURCE_DIR, else the one the binary was built from)
// and the fixture files under it. The area's CMakeLists defines
// AGENT_SOURCE_DIR_DEFAULT.
#include <cstdlib>
#include <string>

namespace tests::support {

inline std::string SourceDir() {
  const char* s = std::getenv("AGENT_SOURCE_DIR");
  return s && *s ? s : AGENT_SOURCE_DIR_DEFAULT;
}

// A fixture file under tests/fixtures/.
inline std::string Fixture(const std::string& rel) { return SourceDir() + "/tests/fixtures/" + rel; }

}  // namespace tests::support
