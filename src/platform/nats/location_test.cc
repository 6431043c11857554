#include "platform/nats/location.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testutil/testutil.h"

namespace {

namespace nats = orvel::nats;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(ParseLocation, ReadsServersAndUserInformation) {
  struct Case {
    std::string text;
    std::vector<std::string> servers;
    std::string user, password, token;
    bool secure;
  };
  const Case cases[] = {
      {"nats://127.0.0.1:4222", {"nats://127.0.0.1:4222"}, "", "", "", false},
      {"nats://localhost", {"nats://localhost:4222"}, "", "", "", false},
      {"nats://localhost/", {"nats://localhost:4222"}, "", "", "", false},
      {"tls://nats.example:4443", {"tls://nats.example:4443"}, "", "", "", true},
      {"nats://alice:s3cret@h:1", {"nats://h:1"}, "alice", "s3cret", "", false},
      {"nats://T0KEN@h", {"nats://h:4222"}, "", "", "T0KEN", false},
      // Escapes, and characters of a password that would end the host.
      {"nats://a%40b:p%2Fw@h", {"nats://h:4222"}, "a@b", "p/w", "", false},
      {"nats://u:p@ss/w,rd@h:7", {"nats://h:7"}, "u", "p@ss/w,rd", "", false},
      {"nats://[::1]:4222", {"nats://[::1]:4222"}, "", "", "", false},
      {"nats://a:1,nats://b:2", {"nats://a:1", "nats://b:2"}, "", "", "", false},
      {"nats://u:p@a:1, tls://u:p@b:2", {"nats://a:1", "tls://b:2"}, "u", "p", "", true},
      {"nats://u:p@a:1,nats://b:2", {"nats://a:1", "nats://b:2"}, "u", "p", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ORVEL_ASSERT_OK_AND_ASSIGN(nats::Location loc, nats::ParseLocation(c.text));
    EXPECT_THAT(loc.servers, ElementsAreArray(c.servers));
    EXPECT_EQ(loc.user, c.user);
    EXPECT_EQ(loc.password, c.password);
    EXPECT_EQ(loc.token, c.token);
    EXPECT_EQ(loc.secure, c.secure);
  }
}

TEST(ParseLocation, RefusesMalformedTextWithoutShowingTheSecret) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"", "nats: location \"\": empty server"},
      {"127.0.0.1:4222", "nats: location \"127.0.0.1:4222\": missing scheme nats:// or tls://"},
      {"http://h", "nats: location \"http://h\": unsupported scheme \"http\""},
      {"nats://u:hunter2@h:x",
       "nats: location \"nats://u:xxxxx@h:x\": port \"x\" is not a number from 1 to 65535"},
      {"nats://h:0", "nats: location \"nats://h:0\": port \"0\" is not a number from 1 to 65535"},
      {"nats://h:65536",
       "nats: location \"nats://h:65536\": port \"65536\" is not a number from 1 to 65535"},
      {"nats://h:", "nats: location \"nats://h:\": port \"\" is not a number from 1 to 65535"},
      {"nats://u:hunter2@", "nats: location \"nats://u:xxxxx@\": missing host"},
      {"nats://h/path", "nats: location \"nats://h/path\": unexpected \"/path\" after the host"},
      {"nats://h?x=1", "nats: location \"nats://h?x=1\": unexpected \"?x=1\" after the host"},
      {"nats://h h", "nats: location \"nats://h h\": invalid host \"h h\""},
      {"nats://u:%zz@h", "nats: location \"nats://u:xxxxx@h\": invalid escape in user information"},
      {"nats://u:a@h1,nats://u:b@h2",
       "nats: location \"nats://u:xxxxx@h1,nats://u:xxxxx@h2\": servers carry different user "
       "information"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto loc = nats::ParseLocation(c.text);
    ASSERT_FALSE(loc.ok());
    EXPECT_EQ(loc.error().Text(), c.error);
  }
}

TEST(MaskLocation, HidesEveryPasswordAndToken) {
  struct Case {
    std::string text;
    std::string masked;
  };
  const Case cases[] = {
      {"nats://127.0.0.1:4222", "nats://127.0.0.1:4222"},
      {"nats://alice:s3cret@h:4222", "nats://alice:xxxxx@h:4222"},
      {"tls://T0KEN@h", "tls://xxxxx@h"},
      {"nats://u:p@a:1,nats://v:q@b:2", "nats://u:xxxxx@a:1,nats://v:xxxxx@b:2"},
      {"nats://a:1,nats://v:q@b:2", "nats://a:1,nats://v:xxxxx@b:2"},
      // Unescaped characters that a URL parser would take for the host's end.
      {"nats://u:p@ss/w,rd?#@h:7", "nats://u:xxxxx@h:7"},
      {"u:secret@h", "u:xxxxx@h"},
      {"memory", "memory"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(nats::MaskLocation(c.text), c.masked);
  }
}

TEST(MaskLocation, NeverLeavesASecretInAnyErrorOfParseLocation) {
  const std::vector<std::string> texts = {
      "nats://u:SECRET@h:bad",
      "nats://SECRET@",
      "nats://u:SECRET@h/p",
      "ftp://u:SECRET@h",
      "nats://u:SECRET@h,nats://u:other@h2",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    auto loc = nats::ParseLocation(text);
    ASSERT_FALSE(loc.ok());
    EXPECT_THAT(loc.error().Text(), Not(HasSubstr("SECRET")));
  }
}

}  // namespace
