#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/context.h"
#include "base/log.h"
#include "eventlog/json_codec.h"
#include "eventlog/log.h"
#include "eventlog/payload.h"
#include "state/object_id.h"
#include "testutil/testutil.h"

namespace {

namespace base = orvel::base;
namespace eventlog = orvel::eventlog;

TEST(NewTransport, Locations) {
  struct Case {
    std::string location;
    std::string error;  // empty: a memory transport
  } cases[] = {
      {"memory", ""},
      {"Memory", R"(eventlog: unknown transport scheme "")"},
      {"memory ", R"(eventlog: unknown transport scheme "")"},
      {" memory", R"(eventlog: unknown transport scheme "")"},
      {"", R"(eventlog: unknown transport scheme "")"},
      {"/var/lib/events", R"(eventlog: unknown transport scheme "")"},
      {"events/memory", R"(eventlog: unknown transport scheme "")"},
      {"memory:", R"(eventlog: unknown transport scheme "memory")"},
      {"redis://localhost:6379", R"(eventlog: unknown transport scheme "redis")"},
      {"c:\\events", R"(eventlog: unknown transport scheme "c")"},
      // Nothing listens on port 1; the secret never shows.
      {"nats://127.0.0.1:1",
       R"(eventlog: nats connect "nats://127.0.0.1:1": nats: no server available for connection)"},
      {"Nats://user:secret@nats.example:4222/?x=1#f",
       R"(eventlog: nats connect "Nats://user:xxxxx@nats.example:4222/?x=1#f": nats: location )"
       R"("Nats://user:xxxxx@nats.example:4222/?x=1#f": unexpected "/?x=1#f" after the host)"},
      {":4222", R"(eventlog: parse transport url ":4222": missing protocol scheme)"},
      {"1file:///x",
       R"(eventlog: parse transport url "1file:///x": first path segment in URL cannot contain colon)"},
      {"file:///var/%zz",
       R"(eventlog: parse transport url "file:///var/%zz": invalid URL escape "%zz")"},
      {"file:///var/%4",
       R"(eventlog: parse transport url "file:///var/%4": invalid URL escape "%4")"},
      // A nats location may be a server list, which the client's own
      // reader takes apart.
      {"nats://host:port",
       R"(eventlog: nats connect "nats://host:port": nats: location "nats://host:port": port )"
       R"("port" is not a number from 1 to 65535)"},
      {"nats://[::1:4222",
       R"(eventlog: nats connect "nats://[::1:4222": nats: location "nats://[::1:4222": )"
       R"(unclosed "[" in host)"},
      {"memory\n", R"(eventlog: parse transport url "memory\n": invalid control character in URL)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    base::Result<std::unique_ptr<eventlog::Transport>> t =
        eventlog::NewTransport(c.location, eventlog::NewCodec("json").value(), {}, {});
    if (c.error.empty()) {
      ASSERT_TRUE(t.ok()) << t.error().Text();
      EXPECT_FALSE((*t)->Durability().persistent);
      ORVEL_EXPECT_OK((*t)->Close());
    } else {
      ASSERT_FALSE(t.ok());
      EXPECT_EQ(t.error().Text(), c.error);
    }
  }
}

TEST(NewTransport, MemoryWarnsThatItIsNotPersistentWithItsLimit) {
  struct Case {
    size_t limit;
    std::string line;
  };
  const Case cases[] = {
      {0, R"("level":"WARN","msg":"event log in memory: not persistent, grows with every event")"},
      {size_t{256} << 20,
       R"("level":"WARN","msg":"event log in memory: not persistent, drops the oldest )"
       R"(check_executed events beyond its limit","limit_bytes":268435456)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    auto sink = std::make_shared<base::log::MemorySink>();
    base::log::Logger logger = base::log::NewLogger(sink, {.format = base::log::Format::kJSON});
    ORVEL_ASSERT_OK_AND_ASSIGN(auto t,
                               eventlog::NewTransport("memory", nullptr, {}, logger, c.limit));
    ASSERT_EQ(sink->Lines().size(), 1u);
    EXPECT_THAT(sink->Lines()[0], ::testing::HasSubstr(c.line));
    ORVEL_EXPECT_OK(t->Close());
  }
}

}  // namespace
