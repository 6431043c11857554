#pragma once
// Byte streams: a Reader hands out what a source has, a Writer takes all of
// what it is given. The file-descriptor forms serve the process's standard
// streams; tests pass their own.

#include <cstddef>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace orvel::base {

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to n bytes into buf: how many, 0 only at the end of the input.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of data, or fails.
  virtual Status Write(std::string_view data) = 0;
};

// Over an open descriptor, which stays open. Interrupted calls are retried;
// failures read "read: <errno text>" and "write: <errno text>".
class FdReader final : public Reader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  Result<size_t> Read(char* buf, size_t n) override;

 private:
  int fd_;
};

class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  Status Write(std::string_view data) override;

 private:
  int fd_;
};

}  // namespace orvel::base
