/*
 * Tables of addresses pin the two pure URL helpers, the one that tidies the address to post to and
 * the one that makes an address fit for an error message; no request is sent.
 */
#include "sink/internal/httpsend/httpsend.h"

#include <gtest/gtest.h>

namespace {

namespace httpsend = orvel::sink::httpsend;

TEST(NormalizeURL, RunsOfSlashesInThePathAreOne) {
  struct Case {
    std::string in, out;
  };
  // The "//" after the scheme has to survive, so only slashes after the host are collapsed, three
  // to one just as two.
  const Case cases[] = {
      {"http://h:4318//v1/metrics", "http://h:4318/v1/metrics"},
      {"http://h:4318/otlp///v1/logs", "http://h:4318/otlp/v1/logs"},
      {"http://h:4318/v1/metrics", "http://h:4318/v1/metrics"},
      {"http://h:9090/api/v1/write/", "http://h:9090/api/v1/write/"},
      // The query and fragment are not the path's.
      {"http://h//in?next=a//b#x//y", "http://h/in?next=a//b#x//y"},
      {"http://h", "http://h"},
      {"http://u:p@h//in", "http://u:p@h/in"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(httpsend::NormalizeURL(c.in), c.out);
  }
}

// What an error shows of an address: never its credentials or query.
TEST(ShownURL, LeavesOutUserInformationAndQuery) {
  struct Case {
    std::string in, out;
  };
  // In the IPv6 row the colons inside the brackets must not be taken for the start of the port.
  const Case cases[] = {
      {"http://h:4318/v1/metrics", "http://h:4318/v1/metrics"},
      {"https://user:secret@h/in?token=secret#frag", "https://h/in"},
      {"http://h?token=secret", "http://h"},
      {"https://[::1]:8443/w", "https://[::1]:8443/w"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(httpsend::ShownURL(c.in), c.out);
  }
}

}  // namespace
