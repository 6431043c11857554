/*
 * Wraps the read and write system calls so that callers see neither interrupted calls nor partial
 * writes.
 */
#include "base/io.h"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/file.h"

namespace orvel::base {

Result<size_t> FdReader::Read(char* buf, size_t n) {
  for (;;) {
    ssize_t got = ::read(fd_, buf, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return Error("read: " + ErrnoText(errno));
  }
}

Status FdWriter::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t put = ::write(fd_, data.data(), data.size());
    if (put < 0) {
      if (errno == EINTR) continue;
      return Error("write: " + ErrnoText(errno));
    }
    // write may take only part of data, so the loop goes on with the remainder; empty data makes
    // no call.
    data.remove_prefix(static_cast<size_t>(put));
  }
  return OkStatus();
}

}  // namespace orvel::base
