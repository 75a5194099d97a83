#pragma once
// Fixture trees of /proc for the process tests: a copy of a checked-in tree
// in a temporary directory, and helpers that add, change or drop processes.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace procwatch {

inline std::string SourceDir() {
  const char* s = std::getenv("AGENT_SOURCE_DIR");
  return s ? s : AGENT_SOURCE_DIR_DEFAULT;
}

inline std::string MakeTempDir(const std::string& tag) {
  std::string t = (std::filesystem::temp_directory_path() / ("procwatch-" + tag + "-XXXXXX")).string();
  if (::mkdtemp(t.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return t;
}

// A writable copy of tests/fixtures/procwatch/<name>; symlinks stay links.
inline std::string CopyFixtureTree(const std::string& name) {
  namespace fs = std::filesystem;
  std::string dst = MakeTempDir(name);
  fs::copy(SourceDir() + "/tests/fixtures/procwatch/" + name, dst,
           fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  return dst;
}

inline void WriteStat(const std::string& root, int pid, const std::string& comm, long utime, long stime,
                      long start) {
  std::ofstream(root + "/proc/" + std::to_string(pid) + "/stat")
      << pid << " (" << comm << ") S 1 " << pid << " " << pid << " 0 -1 4194560 100 0 0 0 " << utime << " "
      << stime << " 0 0 20 0 1 0 " << start << " 10000000 256 18446744073709551615 1 1 0 0 0\n";
}

// A process of the tree with its name, arguments and two open descriptors.
inline void AddProc(const std::string& root, int pid, const std::string& name,
                    const std::vector<std::string>& args, long rssPages = 256) {
  namespace fs = std::filesystem;
  std::string dir = root + "/proc/" + std::to_string(pid);
  fs::create_directories(dir + "/fd");
  std::ofstream(dir + "/status") << "Name:\t" << name << "\nState:\tS (sleeping)\n";
  {
    std::ofstream c(dir + "/cmdline", std::ios::binary);
    for (const auto& a : args) c << a << '\0';
  }
  std::ofstream(dir + "/statm") << "2500 " << rssPages << " 100 10 0 300 0\n";
  WriteStat(root, pid, name, 10, 5, 5000);
  fs::create_symlink("/dev/null", dir + "/fd/0");
  fs::create_symlink("/dev/null", dir + "/fd/1");
}

inline void DropProc(const std::string& root, int pid) {
  std::filesystem::remove_all(root + "/proc/" + std::to_string(pid));
}

}  // namespace procwatch
