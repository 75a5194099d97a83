/*
 * Implements the store's file layer: canonical file numbers and side-file names, descriptor
 * helpers that retry on EINTR, appending records as JSON lines, and reading them back.
 * appendRecords and readRecords are two halves of one format, one record per line, so a line's
 * position identifies its record. Reading goes through LineReader, which refills a fixed buffer
 * and reassembles lines of any length up to kMaxLine. readRecords numbers every line, including
 * those that fail to decode, so Stored::line stays the position in the file. The stop flag is per
 * thread, set and cleared by a StopScope around a task.
 */
#include "agent/cache/store_files.h"

#include <dirent.h>
#include <fcntl.h>

#include <charconv>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "agent/cache/env.h"
#include "basekit/common/fmt.h"
#include "basekit/log/log.h"
#include "message/proto3/vigil3/json_form.h"

namespace agent::cache {

// Shared by every reading thread, hence atomic; it is only incremented, in readRecords.
std::atomic<int64_t> UnmarshalFailedNum{0};

std::optional<int64_t> ParseFileNumber(std::string_view name) {
  // Rejects "" and any leading zero except "0" itself, so each number has one name only: "007" and
  // "7" cannot both stand for file 7.
  if (name.empty() || (name.size() > 1 && name[0] == '0')) return std::nullopt;
  // Checked by hand because from_chars alone would accept a leading minus sign, as in "-5".
  for (char c : name)
    if (c < '0' || c > '9') return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(name.data(), name.data() + name.size(), v);
  // With only digits left, the remaining failure is a value beyond int64, such as twenty nines
  // (result_out_of_range).
  if (ec != std::errc() || p != name.data() + name.size()) return std::nullopt;
  return v;
}

}  // namespace agent::cache

namespace agent::cache::parts {

namespace blog = basekit::log;

std::string sysErr(const char* op, const std::string& path, int err) {
  // For example, sysErr("open", "/x/7", ENOENT) gives "open /x/7: " followed by strerror's text
  // for ENOENT.
  return std::string(op) + " " + path + ": " + std::strerror(err);
}

std::string baseName(const std::string& path) {
  auto pos = path.rfind('/');
  // A path without '/' is returned as is; one ending in '/' gives "".
  return pos == std::string::npos ? path : path.substr(pos + 1);
}

// 0 or errno.
int writeAll(int fd, const char* p, size_t n) {
  // A short write is not an error: the pointer advances past the bytes written and the rest is
  // written; EINTR repeats the same call.
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return 0;
}

// Entry names of dir (without "." and ".."); false with errno on failure.
bool listDir(const std::string& dir, std::vector<std::string>* names, int* err) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    *err = errno;
    return false;
  }
  // Cleared first because readdir returns null both at the end and on error; only a non-zero errno
  // afterwards tells them apart.
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    names->emplace_back(e->d_name);
  }
  // Saved before closedir, which may change errno itself.
  int rerr = errno;
  ::closedir(d);
  if (rerr != 0) {
    *err = rerr;
    return false;
  }
  return true;
}

bool isRegularNoFollow(const std::string& path, struct stat* st) {
  // lstat, so a symbolic link to a regular file counts as not regular.
  return ::lstat(path.c_str(), st) == 0 && S_ISREG(st->st_mode);
}

int makeDirs(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  // An existing directory is not an error for create_directories, so calling this again returns 0.
  if (ec) return ec.value();
  return 0;
}

bool dirExists(const std::string& dir) {
  struct stat st;
  // stat follows links and any existing entry counts; the entry's type is not checked.
  return ::stat(dir.c_str(), &st) == 0;
}

namespace {
std::optional<int64_t> parseSuffixed(std::string_view name, std::string_view suffix) {
  // The suffix must be proper and the rest a canonical number: "12.refused" gives 12, while
  // ".refused" and "012.refused" give nothing, and "12.refused.new" matches only the temp suffix.
  if (name.size() <= suffix.size() || name.substr(name.size() - suffix.size()) != suffix) return std::nullopt;
  return ParseFileNumber(name.substr(0, name.size() - suffix.size()));
}
}  // namespace

std::optional<int64_t> parseSideName(std::string_view name) { return parseSuffixed(name, kSideSuffix); }
std::optional<int64_t> parseSideTempName(std::string_view name) {
  return parseSuffixed(name, kSideTempSuffix);
}

std::string invalidNameError(const std::string& name) {
  return basekit::common::Sprintf("parsing %q: not a canonical decimal number", name);
}

// Opens path for appending, creating it (0666 before the umask); never
// through a link, never anything but a regular file (a FIFO does not block
// the open). The descriptor, or -1 with the reason in *err.
int openForAppend(const std::string& path, std::string* err) {
  // O_APPEND makes each write land at the current end even when another descriptor appended
  // meanwhile; O_NOFOLLOW makes the open fail when the last component is a link.
  int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0666);
  if (fd < 0) {
    *err = sysErr("open", path, errno);
    return -1;
  }
  struct stat st;
  // fstat checks the file actually opened rather than the path, and closes it again when it is not
  // regular.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    *err = "open " + path + ": not a regular file";
    return -1;
  }
  return fd;
}

// Appends the JSON form of each record and "\n" to fd through a write
// buffer; a record without a JSON form is an empty line. After a failed
// write the rest is reported to lost (record, errno) and not written.
// Returns 0 or the errno of the last flush.
int appendRecords(int fd, const agent::rpc::MetricRefs& recs,
                  const std::function<void(const MetricValue*, int)>& lost) {
  std::string buf;
  // Twice kBufSize because a flush waits until the buffer reaches kBufSize, so it can pass that by
  // up to one line; a longer line just grows it.
  buf.reserve(kBufSize * 2);
  // A crash mid-append leaves a broken last line: end it first, so the next
  // record is not glued to it.
  struct stat st;
  // Skipped for an empty file or when fstat fails; pread reads the last byte without moving the
  // file offset.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    char last = '\n';
    ssize_t r;
    do {
      r = ::pread(fd, &last, 1, st.st_size - 1);
    } while (r < 0 && errno == EINTR);
    if (r == 1 && last != '\n') buf.push_back('\n');
  }
  int werr = 0;  // sticky, as a buffered writer's error is
  for (const auto* rec : recs) {
    std::string line;
    if (rec) (void)message::jsonform::MessageToJson(*rec, &line);  // no JSON form: an empty line
    line.push_back('\n');
    // After the first failure nothing more is buffered; this record and every later one are
    // reported to lost with that errno.
    if (werr == 0) {
      buf += line;
      if (buf.size() >= kBufSize) {
        werr = writeAll(fd, buf.data(), buf.size());
        buf.clear();
      }
    }
    if (werr != 0) lost(rec, werr);
  }
  // Flushes what is left after the loop; its result is the return value.
  if (werr == 0 && !buf.empty()) return writeAll(fd, buf.data(), buf.size());
  return 0;
}

namespace {
// The stop flag of the task running on this thread.
thread_local const std::atomic<bool>* t_stop = nullptr;
}  // namespace

// False on a thread that has no StopScope.
bool stopRequested() { return t_stop && t_stop->load(); }
// The destructor resets the flag to none rather than to an outer scope's, so one scope per thread
// at a time.
StopScope::StopScope(const std::atomic<bool>* stop) { t_stop = stop; }
StopScope::~StopScope() { t_stop = nullptr; }

// For example, sleepSeconds(3) asks the sleeper for 3000 milliseconds.
void sleepSeconds(int64_t s) { GetEnv()->sleepMillis(s * 1000); }

// Copies the bytes up to the next newline out of the buffer, refilling with read when it is used
// up, so a line spanning refills is appended piece by piece. partial_ is set once a line's bytes
// are consumed and cleared at its newline, so only a clean boundary yields End.
LineReader::Got LineReader::Next(std::string* line) {
  line->clear();
  bool tooLong = false;
  for (;;) {
    // pos_ == len_ means the buffer is used up; both start at 0, so the first call reads.
    if (pos_ == len_) {
      ssize_t r = ::read(fd_, buf_, sizeof buf_);
      if (r < 0) {
        if (errno == EINTR) continue;
        err_ = errno;
        return Got::Error;
      }
      if (r == 0) {
        // A file ending in "\n" gives End after its last line, not an extra empty line.
        if (line->empty() && !tooLong && !partial_) return Got::End;
        partial_ = false;
        return tooLong ? Got::TooLong : Got::Line;  // last line without its newline
      }
      pos_ = 0;
      len_ = static_cast<size_t>(r);
    }
    partial_ = true;
    const char* start = buf_ + pos_;
    const char* nl = static_cast<const char*>(std::memchr(start, '\n', len_ - pos_));
    // Without a newline the whole rest of the buffer belongs to the line, and the loop refills.
    size_t n = nl ? static_cast<size_t>(nl - start) : len_ - pos_;
    if (!tooLong) {
      // Once the line would pass kMaxLine, what was kept is dropped and the rest is skipped up to
      // its newline; the caller gets TooLong with an empty line.
      if (line->size() + n > kMaxLine) {
        tooLong = true;
        line->clear();
      } else {
        line->append(start, n);
      }
    }
    pos_ += n;
    if (nl) {
      // Steps past the newline, which is not part of the line.
      ++pos_;
      partial_ = false;
      return tooLong ? Got::TooLong : Got::Line;
    }
  }
}

// The refs point into recs, which must outlive them.
agent::rpc::MetricRefs refsOf(StoredSpan recs) {
  agent::rpc::MetricRefs refs;
  refs.reserve(recs.size());
  for (const auto& r : recs) refs.push_back(&r.mv);
  return refs;
}

// The encoded size plus a fixed 8 bytes: a record encoding to 100 bytes weighs 108.
size_t recordBytes(const MetricValue& rec) { return rec.ByteSizeLong() + 8; }

namespace {
// Length of the valid UTF-8 sequence at s[i], 0 when there is none.
size_t utf8Length(std::string_view s, size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  size_t n = 0;
  // Lead bytes 0x80 to 0xC1 and above 0xF4 give n = 0, so they are escaped one byte at a time.
  if (c >= 0xC2 && c <= 0xDF)
    n = 2;
  else if (c >= 0xE0 && c <= 0xEF)
    n = 3;
  else if (c >= 0xF0 && c <= 0xF4)
    n = 4;
  if (n == 0 || i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k)
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
  // Only the second byte narrows further: E0 needs A0 or more, ED at most 9F, F0 at least 90, F4
  // at most 8F; so ED A0 80 is rejected.
  const auto c1 = static_cast<unsigned char>(s[i + 1]);
  if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 > 0x9F) || (c == 0xF0 && c1 < 0x90) ||
      (c == 0xF4 && c1 > 0x8F))
    return 0;  // overlong, a surrogate, or past U+10FFFF
  return n;
}
}  // namespace

std::string escapeLine(std::string_view line) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(line.size());
  for (size_t i = 0; i < line.size();) {
    const auto c = static_cast<unsigned char>(line[i]);
    // For example, a tab becomes \x09 and a lone 0xff becomes \xff, while "é" as C3 A9 is copied
    // whole.
    if (c >= 0x20 && c < 0x7f) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    if (c >= 0x80) {
      if (size_t n = utf8Length(line, i)) {
        out.append(line.substr(i, n));
        i += n;
        continue;
      }
    }
    out += "\\x";
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
    ++i;
  }
  return out;
}

agent::rpc::MetricRefs refsOf(const std::vector<const Stored*>& recs) {
  agent::rpc::MetricRefs refs;
  refs.reserve(recs.size());
  // Each ref points at mv inside the pointed-to Stored, which must outlive the refs.
  for (const auto* s : recs) refs.push_back(&s->mv);
  return refs;
}

void addAll(std::vector<const Stored*>& to, StoredSpan recs) {
  // Stores the addresses of recs' elements, which must stay in place while to is used.
  for (const auto& r : recs) to.push_back(&r);
}

LoopEnd readRecords(int fd, const std::string& path, const std::function<bool(Stored&&)>& onRecord,
                    const std::function<void(const std::string&)>& rest) {
  LineReader reader(fd);
  std::string line;
  bool stopped = false;
  // lineNo counts every line read, including those that fail to decode or are too long, so
  // rec.line is the line's position in the file.
  for (int64_t lineNo = 0;; ++lineNo) {
    auto got = reader.Next(&line);
    if (got == LineReader::Got::End) break;
    // Returns at once even after a stop, so ReadError wins over Stopped.
    if (got == LineReader::Got::Error) {
      blog::ERRORF("[cache][ReadThroughBuff]  read file err: %v\n", sysErr("read", path, reader.err()));
      return LoopEnd::ReadError;
    }
    // After onRecord refused, each later line goes raw to rest; a too-long line is skipped there,
    // since its text was not kept.
    if (stopped) {
      if (got == LineReader::Got::Line) rest(line);
      continue;
    }
    Stored rec{MetricValue(), lineNo};
    Status ds = got == LineReader::Got::TooLong ? Status::Error("line too long")
                                                : message::jsonform::JsonToMessage(line, &rec.mv);
    if (!ds.ok()) {
      UnmarshalFailedNum.fetch_add(1);
      blog::ERRORF("[receiver][ReadThroughBuff] unmarshal failed, content: %s, err=%s\n",
                   got == LineReader::Got::TooLong ? std::string("<too long>") : escapeLine(line),
                   ds.message());
      continue;
    }
    if (!onRecord(std::move(rec))) {
      // Without rest the loop returns at once and the remaining lines stay unread; with it,
      // reading goes on to the end of the file.
      if (!rest) return LoopEnd::Stopped;
      stopped = true;
    }
  }
  return stopped ? LoopEnd::Stopped : LoopEnd::End;
}

}  // namespace agent::cache::parts
