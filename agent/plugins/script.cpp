/*
 * Keeps a plugin script in the plugin directory matching an expected MD5 sum. checkScript opens
 * the file without blocking and accepts it only when it is a regular file whose digest equals the
 * checksum. Otherwise it calls downloadScript with the configured plugin.wget base URL.
 * downloadScript rejects names that could leave the directory, fetches url + filename over HTTP
 * and checks the body's digest with SameDigest. Only then does it hand the body to InstallFile,
 * which writes a uniquely named temporary file beside the target and renames it over the path. The
 * directory string is joined to the file name as it stands, so it must end with its own separator.
 */
#include "agent/plugins/script.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "agent/config/config.h"
#include "agent/plugins/http_get.h"
#include "basekit/common/random.h"
#include "basekit/log/log.h"

namespace agent::plugins {
namespace {

namespace blog = basekit::log;
using basekit::common::ErrnoText;
using basekit::common::PathError;
using basekit::common::Status;

// Two lower-case digits per byte, high nibble first: the byte 0xA7 becomes "a7", so a 16-byte MD5
// digest gives 32 characters.
std::string Hex(const unsigned char* d, size_t n) {
  static const char* kDigits = "0123456789abcdef";
  std::string s;
  s.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    s.push_back(kDigits[d[i] >> 4]);
    s.push_back(kDigits[d[i] & 15]);
  }
  return s;
}

// Folds only A to Z to lower case before comparing, so "A1b2" and "a1B2" match; strings of
// different lengths never match.
bool SameDigest(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lo = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lo(a[i]) != lo(b[i])) return false;
  }
  return true;
}

// Reads the whole file behind fd.
Status ReadAll(int fd, const std::string& path, std::string* out) {
  // Reads in 64 KiB chunks and appends to out, so out keeps whatever it held before the call.
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A read of zero bytes is end of file, the only way out of the loop without an error.
    if (n == 0) return Status();
    if (n < 0) {
      // An interrupted read is retried; any other error is returned with the path, and out keeps
      // the bytes read so far.
      if (errno == EINTR) continue;
      return PathError("read", path, errno);
    }
    out->append(buf, static_cast<size_t>(n));
  }
}

// Writes body to path through a temporary file of the same directory, so
// that the path holds either the old file or the whole new one.
Status InstallFile(const std::string& dir, const std::string& filename, const std::string& body,
                   bool* create_failed) {
  const std::string path = dir + filename;
  // The process id plus a random number below a billion keeps the temporary names of concurrent
  // installs of the same script apart.
  const std::string tmp = dir + ".download-" + filename + "-" + std::to_string(::getpid()) + "-" +
                          std::to_string(basekit::common::RandUint64() % 1000000000);
  // O_EXCL makes the open fail rather than reuse a file already at the temporary name;
  // create_failed tells the caller the file could not be created.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    *create_failed = true;
    return PathError("open", tmp, errno);
  }
  size_t off = 0;
  // write may take only part of the body, so the loop resumes at off until every byte is written;
  // any error other than EINTR removes the temporary file.
  while (off < body.size()) {
    ssize_t n = ::write(fd, body.data() + off, body.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      Status st = PathError("write", tmp, errno);
      ::close(fd);
      ::unlink(tmp.c_str());
      return st;
    }
    off += static_cast<size_t>(n);
  }
  // close can report a write error the file system deferred, so a failed close also discards the
  // temporary file.
  if (::close(fd) != 0) {
    Status st = PathError("close", tmp, errno);
    ::unlink(tmp.c_str());
    return st;
  }
  // Renaming within one directory replaces the target in one step, so readers of path see the old
  // script or the whole new one; a failed rename also counts as a create failure for the caller's
  // log.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    Status st = Status::Error("rename " + tmp + " " + path + ": " + ErrnoText(errno));
    ::unlink(tmp.c_str());
    *create_failed = true;
    return st;
  }
  return Status();
}

}  // namespace

// Rejects names that denote the directory itself, its parent or a path with more than one
// component, so dir + name stays one entry directly inside dir.
bool IsPlainScriptName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

std::string Md5Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // OpenSSL reports the digest length in n, 16 for MD5; if digesting fails an empty string is
  // returned.
  if (EVP_Digest(data.data(), data.size(), md, &n, EVP_md5(), nullptr) != 1) return "";
  return Hex(md, n);
}

// url is a base to which filename is appended directly, like dir; the name is checked before
// either the URL or the path is built from it.
Status downloadScript(const std::string& url, const std::string& dir, const std::string& filename,
                      const std::string& checksum) {
  blog::INFOF("[plugins][downloadScript] download script %s from %s", filename, url);
  if (!IsPlainScriptName(filename)) {
    blog::WARNF("[plugins][downloadScript] refuse script name %q: not a plain file name", filename);
    return Status::Error("script name is not a plain file name: " + filename);
  }
  const std::string full = url + filename;
  auto got = HttpGet(full, kDownloadTimeout);
  if (!got.ok()) {
    blog::WARNF("[plugins][downloadScript] http server:%s ,error:%s ", full, got.status().message());
    return got.status();
  }
  // Any HTTP status other than 200 fails without touching the file at the path.
  if (got->status != 200) {
    blog::WARNF("[plugins][downloadScript] download script %s from %s failed", filename, full);
    return Status::Error("download script failed");
  }
  // A body that is not the expected script is never installed, let alone run.
  const std::string digest = Md5Hex(got->body);
  if (!SameDigest(digest, checksum)) {
    blog::WARNF("[plugins][downloadScript] script %s from %s has md5sum %s, not %s: not installed", filename,
                full, digest, checksum);
    return Status::Error("md5sum of downloaded script " + filename + " is " + digest + ", not " + checksum);
  }
  // InstallFile sets create_failed only when the temporary file could not be opened or renamed;
  // that picks the wording of the warning below.
  bool create_failed = false;
  Status st = InstallFile(dir, filename, got->body, &create_failed);
  if (!st.ok()) {
    if (create_failed)
      blog::WARNF("[plugins][downloadScript] create script %s failed:%s", filename, st.message());
    else
      blog::WARNF("[plugins][downloadScript] write script %s failed:%s", filename, st.message());
    return st;
  }
  return Status();
}

// Every failure returns before the mode is changed, so chmod runs only when the file already
// matched or was just installed.
Status checkScript(const std::string& dir, const std::string& filename, const std::string& checksum) {
  if (!IsPlainScriptName(filename)) {
    blog::WARNF("[plugins][checkScript] refuse script name %q: not a plain file name in the plugin directory",
                filename);
    return Status::Error("script name is not a plain file name: " + filename);
  }
  const std::string path = dir + filename;
  // Read on each call, so the base URL in effect at that moment is the one used.
  const std::string wget = agent::config::Config()->plugin.wget;
  // Non-blocking, so that a FIFO in the plugin directory cannot hold the run.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    int e = errno;
    Status err = PathError("open", path, e);
    // A missing file is the only open error that leads to a download; any other open error is
    // returned as it is.
    if (e == ENOENT) {
      blog::INFOF("[plugins][checkScript] script %s not exists,download it", path);
      Status st = downloadScript(wget, dir, filename, checksum);
      if (!st.ok()) {
        blog::WARNF("[plugins][checkScript] script %s not exists,download it failed:%s", path, st.message());
        return st;
      }
      blog::INFOF("[plugins][checkScript] script %s not exists,download it success", path);
    } else {
      blog::WARN("[plugins][checkScript] open script", filename, "failed:", err);
      return err;
    }
  } else {
    std::string content;
    struct stat st;
    // fstat works on the opened descriptor, so the file checked is the very one read, and ReadAll
    // runs only for a regular file.
    Status rd = ::fstat(fd, &st) != 0  ? PathError("stat", path, errno)
                : !S_ISREG(st.st_mode) ? Status::Error(path + " is not a regular file")
                                       : ReadAll(fd, path, &content);
    ::close(fd);
    if (!rd.ok()) {
      // Anything but a readable regular file is not the script: fetch it again.
      content.clear();
    }
    const std::string digest = rd.ok() ? Md5Hex(content) : std::string();
    blog::INFOF("[plugins][checkScript] script %s md5sum: %s, checksum: %s\n", filename, digest, checksum);
    // The comparison is exact and Md5Hex yields lower-case digits, so only a lower-case checksum
    // matches here.
    if (digest != checksum) {
      blog::INFOF("[plugins][checkScript] script %s md5sum is not %s,download it", path, checksum);
      Status st = downloadScript(wget, dir, filename, checksum);
      if (!st.ok()) {
        blog::WARN("[plugins][checkScript] download script", filename, "failed:", st);
        return st;
      }
      blog::INFOF("[plugins][checkScript] script %s md5sum error,download it success", path);
    }
  }
  ::chmod(path.c_str(), 0755);
  return Status();
}

}  // namespace agent::plugins
