#pragma once
// Errors as values at module edges: a Status carries a message and a small
// integer kind that callers compare instead of matching texts.
#include <string>
#include <utility>
#include <optional>

namespace basekit::common {

class Status {
 public:
  Status() = default;
  static Status Error(std::string message, int kind = 1) { return Status(std::move(message), kind == 0 ? 1 : kind); }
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

// A value or the error that prevented it.
template <class T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}            // NOLINT: implicit on purpose
  Result(Status error) : status_(std::move(error)) {}       // NOLINT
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
