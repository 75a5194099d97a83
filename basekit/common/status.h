#pragma once
// Errors as values at module edges: a Status carries a message and a small
// integer kind that callers compare instead of matching texts.
#include <cctype>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

namespace basekit::common {

// Kinds shared by several modules; 1 is a plain error.
inline constexpr int kErrGeneric = 1;
inline constexpr int kErrEOF = 2;         // end of input: callers stop their read loop
inline constexpr int kErrHelp = 3;        // the command line asked for the usage text
inline constexpr int kErrExitStatus = 4;  // a child ended with a non-zero status or by a signal
inline constexpr int kErrNotStarted = 5;  // a child could not be started

class Status {
 public:
  Status() = default;
  static Status Error(std::string message, int kind = 1) {
    return Status(std::move(message), kind == 0 ? 1 : kind);
  }
  bool ok() const { return kind_ == 0; }
  explicit operator bool() const { return !ok(); }  // true when it holds an error
  int kind() const { return kind_; }
  const std::string& message() const { return message_; }
  bool Is(int kind) const { return kind_ == kind; }

 private:
  Status(std::string message, int kind) : kind_(kind), message_(std::move(message)) {}
  int kind_ = 0;
  std::string message_;
};

// errno as text in the lower-case form used by the agent's messages:
// "no such file or directory".
inline std::string ErrnoText(int e) {
  char buf[256];
  std::string t = strerror_r(e, buf, sizeof buf);
  if (!t.empty()) t[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(t[0])));
  return t;
}

// "open /etc/cfg.json: no such file or directory"
inline Status PathError(const std::string& op, const std::string& path, int e) {
  return Status::Error(op + " " + path + ": " + ErrnoText(e));
}

// A value or the error that prevented it.
template <class T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}        // NOLINT: implicit on purpose
  Result(Status error) : status_(std::move(error)) {}  // NOLINT
  bool ok() const { return status_.ok(); }
  const Status& status() const { return status_; }
  T& value() { return *value_; }
  const T& value() const { return *value_; }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  T& operator*() { return *value_; }
  const T& operator*() const { return *value_; }

 private:
  std::optional<T> value_;
  Status status_;
};

}  // namespace basekit::common
