#pragma once
// Test helpers: waiting for the command pipe to appear, writing to it as an
// external tool does (open, write, close), and a fixed identifier source.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <thread>

#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "base/file.h"
#include "ident/ident.h"

namespace orvel::extcmd::testing {

// Names every new comment "c1".
class FixedIDs : public ident::Source {
 public:
  std::string NewID() override { return "c1"; }
};

// Polls until a FIFO stands at path; false after a few seconds.
inline bool WaitForFIFO(const std::string& path) {
  const absl::Time until = absl::Now() + absl::Seconds(10);
  while (absl::Now() < until) {
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) return true;
    absl::SleepFor(absl::Milliseconds(2));
  }
  return false;
}

// One writer: opens the pipe once it exists, writes all of data (blocking
// while the pipe is full) and closes it.
inline void WriteToPipe(const std::string& path, std::string_view data) {
  ASSERT_TRUE(WaitForFIFO(path)) << path << " never became a FIFO";
  const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << base::ErrnoText(errno);
  while (!data.empty()) {
    const ssize_t n = write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    ASSERT_GT(n, 0) << base::ErrnoText(errno);
    data.remove_prefix(static_cast<size_t>(n));
  }
  ASSERT_EQ(close(fd), 0);
}

}  // namespace orvel::extcmd::testing
