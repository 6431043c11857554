/*
 * Checks which backend NewQueue picks and the exact text of its errors. No NATS server is needed,
 * as the one nats location that parses as a URL is refused for its port.
 */
#include "queue/queue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "base/context.h"
#include "testutil/testutil.h"

namespace {

namespace base = orvel::base;
namespace queue = orvel::queue;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(NewQueue, MemoryGivesASeparateQueueEachTime) {
  ORVEL_ASSERT_OK_AND_ASSIGN(auto a, queue::NewQueue("memory", {}));
  ORVEL_ASSERT_OK_AND_ASSIGN(auto b, queue::NewQueue("memory", {}));
  // The member joins b before the publish on a, so a backend shared by both would have a receiver
  // for the message.
  ORVEL_ASSERT_OK_AND_ASSIGN(auto sub, b->Subscribe(base::Context(), "jobs", "workers"));
  ORVEL_ASSERT_OK(a->Publish(base::Context(), "jobs", "for a"));
  // Nothing ever arrives on b, so the timeout is what makes Next return.
  auto [ctx, cancel] = base::WithTimeout(base::Context(), absl::Milliseconds(20));
  EXPECT_FALSE(sub->Next(ctx));
  cancel();
}

TEST(NewQueue, RefusesOtherLocationsWithoutShowingTheirSecrets) {
  struct Case {
    std::string location;
    std::string error;
  };
  // The scheme is reported in lower case ("HTTP" as "http"), while "memory" is matched exactly, so
  // "Memory" falls through to an empty scheme.
  const Case cases[] = {
      {"Memory", "queue: unsupported scheme \"\""},
      {"", "queue: unsupported scheme \"\""},
      {"redis://h:6379", "queue: unsupported scheme \"redis\""},
      {"HTTP://u:secret@h", "queue: unsupported scheme \"http\""},
      {":4222", "queue: parse url \":4222\": missing protocol scheme"},
      {"nats://u:secret@h\n",
       "queue: parse url \"nats://u:xxxxx@h\\n\": invalid control character in URL"},
      {"nats://u:secret@h:port",
       "queue: nats connect \"nats://u:xxxxx@h:port\": nats: location \"nats://u:xxxxx@h:port\": "
       "port \"port\" is not a number from 1 to 65535"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    auto q = queue::NewQueue(c.location, {});
    ASSERT_FALSE(q.ok());
    EXPECT_EQ(q.error().Text(), c.error);
    // Holds even if an expected text in the table were itself written with the password in it.
    EXPECT_THAT(q.error().Text(), Not(HasSubstr("secret")));
  }
}

}  // namespace
