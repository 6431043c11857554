#include "base/url.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

namespace base = orvel::base;

TEST(ParseURL, SchemeHostAndPath) {
  struct Case {
    std::string text, scheme, host, path, error;
  };
  const Case cases[] = {
      {"file:///var/lib/events", "file", "", "/var/lib/events", ""},
      {"FILE:///var/lib/a%20b", "file", "", "/var/lib/a b", ""},
      {"file://host/var/lib", "file", "host", "/var/lib", ""},
      {"nats://user:pw@h:4222", "nats", "h:4222", "", ""},
      {"http://u:p@ch:8123/db?database=x", "http", "ch:8123", "/db", ""},
      {"http://[::1]:80/x", "http", "[::1]:80", "/x", ""},
      {"http://h%25:80/x", "http", "h%:80", "/x", ""},
      {"http://:8080", "http", ":8080", "", ""},
      {"nats:host", "nats", "", "", ""},
      {"/var/lib/events", "", "", "/var/lib/events", ""},
      {"Memory", "", "", "Memory", ""},
      {"memory ", "", "", "memory ", ""},
      {"file://%zz/x", "", "", "", "invalid URL escape \"%zz\""},
      {"http://h%41/", "", "", "", "invalid URL escape \"%41\""},
      {"https://eu example/", "", "", "", "invalid character \" \" in host name"},
      {"http://[::1", "", "", "", "missing ']' in host"},
      {"nats://h:x", "", "", "", "invalid port \":x\" after host"},
      {":nats", "", "", "", "missing protocol scheme"},
      {"a:b/c:d", "a", "", "", ""},
      {"x/y:z", "", "", "x/y:z", ""},
      {"x:y/z", "x", "", "", ""},
      {"1a:b", "", "", "", "first path segment in URL cannot contain colon"},
      {"file:///a\n", "", "", "", "invalid control character in URL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    base::Result<base::URL> u = base::ParseURL(c.text);
    if (!c.error.empty()) {
      ASSERT_FALSE(u.ok());
      EXPECT_EQ(u.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(u.ok()) << u.error().Text();
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->path, c.path);
  }
}

TEST(ParseURL, UserInformationAndQuery) {
  struct Case {
    std::string text, user, password;
    bool has_password;
    std::string raw_query;
  };
  const Case cases[] = {
      {"clickhouse://u:p@h:9000/db?table=t&cluster=c", "u", "p", true, "table=t&cluster=c"},
      {"clickhouse://u%40x:p%3Aw%2F@h/db", "u@x", "p:w/", true, ""},
      {"clickhouse://u:@h/db", "u", "", true, ""},
      {"clickhouse://u@h/db?", "u", "", false, ""},
      {"clickhouse://h/db", "", "", false, ""},
      {"clickhouse://u:a:b@c@h/db", "u", "a:b@c", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    base::Result<base::URL> u = base::ParseURL(c.text);
    ASSERT_TRUE(u.ok()) << u.error().Text();
    EXPECT_EQ(u->user, c.user);
    EXPECT_EQ(u->password, c.password);
    EXPECT_EQ(u->has_password, c.has_password);
    EXPECT_EQ(u->raw_query, c.raw_query);
  }
}

TEST(URLScheme, LooksOnlyAtTheScheme) {
  EXPECT_EQ(*base::URLScheme("NATS://u:%zz@h"), "nats");
  EXPECT_EQ(*base::URLScheme("tls://h:4222"), "tls");
  EXPECT_EQ(*base::URLScheme("/path"), "");
  EXPECT_EQ(*base::URLScheme("1x:y"), "");
  EXPECT_EQ(base::URLScheme(":x").error().Text(), "missing protocol scheme");
  EXPECT_FALSE(base::URLScheme("nats://h\x7f").ok());
}

TEST(IsLoopbackHost, LoopbackNamesAndAddresses) {
  struct Case {
    std::string url;
    bool loopback;
  };
  const Case cases[] = {
      {"http://localhost:8080/x", true},
      {"http://LocalHost", true},
      {"http://127.0.0.1", true},
      {"http://127.200.3.4:80", true},
      {"http://[::1]:8080", true},
      {"http://[::ffff:127.0.0.1]", true},
      {"http://128.0.0.1", false},
      {"http://10.0.0.1", false},
      {"http://localhost.example", false},
      {"http://127.0.0.1.example", false},
      {"http://[::2]", false},
      {"http://[::ffff:10.0.0.1]", false},
      {"http://u:p@127.0.0.1@evil", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    base::Result<base::URL> u = base::ParseURL(c.url);
    ASSERT_TRUE(u.ok()) << u.error().Text();
    EXPECT_EQ(base::IsLoopbackHost(base::Hostname(*u)), c.loopback);
  }
}

TEST(QueryValue, FirstValueOfTheKeyAsAFormValue) {
  struct Case {
    std::string_view query, key, value;
  };
  const Case cases[] = {
      {"endpoint=h:1&spool=/s", "spool", "/s"},
      {"region=eu-west-3&region=x", "region", "eu-west-3"},
      {"a=b+c&a%20b=%2Fd", "a b", "/d"},
      {"a=b+c", "a", "b c"},
      {"flag&x=1", "flag", ""},
      {"endpoint=http://h:9000/", "endpoint", "http://h:9000/"},
      {"x=1", "spool", ""},
      {"", "x", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    base::Result<std::string> got = base::QueryValue(c.query, c.key);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(*got, c.value);
  }
  base::Result<std::string> bad = base::QueryValue("x=%zz", "x");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), R"(invalid URL escape "%zz")");
}

TEST(RedactURL, MasksTheUserInformation) {
  struct Case {
    std::string_view text;
    std::string_view shown;
  };
  const Case cases[] = {
      {"nats://127.0.0.1:4222", "nats://127.0.0.1:4222"},
      {"clickhouse://u:xxxxx@h:9000/db", "clickhouse://u:xxxxx@h:9000/db"},
      {"nats://alice:s3cret@h:4222", "nats://alice:xxxxx@h:4222"},
      {"s3://K:SECRET@bkt/a?endpoint=h:1", "s3://K:xxxxx@bkt/a?endpoint=h:1"},
      {"Nats://user:pw@nats.example:4222/?x=1#f", "Nats://user:xxxxx@nats.example:4222/?x=1#f"},
      // A lone user may be a token.
      {"tls://T0KEN@h", "tls://xxxxx@h"},
      {"clickhouse://u@h/x", "clickhouse://xxxxx@h/x"},
      {"token@10.0.0.5:8080/", "xxxxx@10.0.0.5:8080/"},
      // Unescaped characters that a URL parser would take for the host's end.
      {"clickhouse://u:a@b@h/x?p=1", "clickhouse://u:xxxxx@h/x?p=1"},
      {"nats://u:p@ss/w,rd?#@h:7", "nats://u:xxxxx@h:7"},
      {"u:secret@h/x", "u:xxxxx@h/x"},
      {"s3://:SECRET@bkt", "s3://:xxxxx@bkt"},
      {"memory", "memory"},
      {"file:///var/spool/archive", "file:///var/spool/archive"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(base::RedactURL(c.text), c.shown);
  }
}

TEST(RedactURL, NeverShowsAPasswordOrToken) {
  for (std::string_view text :
       {"s3://K:SECRET@bkt", "SECRET@h", "x://SECRET@h", "1x://u:SECRET@h", "h://u:SEC@RET@h",
        "h://u:SE/CR?E#T@h", "u:SECRET@", "://u:SECRET@h", "a:b:SECRET@h"}) {
    SCOPED_TRACE(text);
    const std::string shown = base::RedactURL(text);
    EXPECT_EQ(shown.find("SECRET"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("RET"), std::string::npos) << shown;
  }
}

}  // namespace
