/*
 * Runs the descriptor streams over a real pipe and over an invalid descriptor.
 */
#include "base/io.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "testutil/testutil.h"

namespace {

namespace base = orvel::base;

TEST(FdStreams, CarryBytesThroughAPipeAndReportTheEnd) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  base::FdWriter w(fds[1]);
  ORVEL_ASSERT_OK(w.Write("hello "));
  ORVEL_ASSERT_OK(w.Write("world"));
  ::close(fds[1]);
  // The write end must be closed by now: while it is open, a read from the drained pipe blocks and
  // does not return 0.
  base::FdReader r(fds[0]);
  std::string got;
  // Eleven bytes through a buffer of four take several reads.
  char buf[4];
  for (;;) {
    ORVEL_ASSERT_OK_AND_ASSIGN(size_t n, r.Read(buf, sizeof(buf)));
    if (n == 0) break;
    got.append(buf, n);
  }
  ::close(fds[0]);
  EXPECT_EQ(got, "hello world");
}

TEST(FdStreams, FailuresNameTheOperation) {
  // No open descriptor has the number -1, so the call fails with EBADF.
  base::FdWriter w(-1);
  base::Status st = w.Write("x");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "write: bad file descriptor");
  base::FdReader r(-1);
  char buf[1];
  base::Result<size_t> n = r.Read(buf, 1);
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().Text(), "read: bad file descriptor");
}

}  // namespace
