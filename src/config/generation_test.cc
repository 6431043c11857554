/*
 * Checks the generation against fixed values and checks which edits of a configuration leave it
 * alone. Most configurations are built from JSON around a host "web"; one is put together by hand
 * to control the order of its lists. The fixed values pin the exact bytes that are hashed, so a
 * change of separator, sorting or length shows up here.
 */
#include "config/generation.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "absl/strings/str_cat.h"
#include "absl/time/time.h"
#include "base/strings.h"
#include "config/build_testing.h"
#include "config/config.h"
#include "config/test_documents.h"
#include "state/check.h"
#include "state/objects.h"

namespace {

namespace base = orvel::base;
namespace config = orvel::config;
namespace state = orvel::state;
using config::testing::Build;
using config::testing::Check;
using config::testing::Doc;
using config::testing::Host;
using config::testing::Service;
using config::testing::TCPCheck;

// Host "web" with the given services (JSON members "name":{...}) and
// further top-level members.
std::string WebDoc(std::string_view host_check, std::string_view services,
                   std::string_view top = "") {
  // The comma goes in only when there are further members, since JSON allows no empty member
  // before "hosts".
  return Doc(absl::StrCat(
      base::ToAbsl(top), top.empty() ? "" : ",", R"("hosts":{"web":)",
      Host(host_check, absl::StrCat(R"("services":{)", base::ToAbsl(services), "}")), "}"));
}

TEST(Generation, KnownVectors) {
  config::Config hand_built;
  // Listed out of order on purpose: the texts are sorted by bytes, which
  // puts "a-b" before "a/x" although ObjectID order puts a/x first.
  hand_built.services.push_back(state::NewService("a", "x", {}));
  // Sorted, the texts are "a", "a-b", "a/x", because '-' (0x2D) comes before '/' (0x2F).
  hand_built.hosts.push_back(state::NewHost("a-b", "", {}, {}));
  hand_built.hosts.push_back(state::NewHost("a", "", {}, {}));

  const std::string web_http =
      WebDoc(TCPCheck(), absl::StrCat(R"("http":)", Service(Check(R"("type":"http","url":"u")"))));
  struct Case {
    const char* name;
    std::shared_ptr<const config::Config> config;
    std::string want;
  } cases[] = {
      {"no configuration", nullptr, "e3b0c44298fc1c14"},
      {"empty value", std::make_shared<config::Config>(), "e3b0c44298fc1c14"},
      {"empty document", Build(Doc()), "e3b0c44298fc1c14"},
      {"host web", Build(WebDoc(TCPCheck(), "")), "4ded89b3f9f03689"},
      {"host web, service web/http", Build(web_http), "1f0522c42c5a3ea8"},
      {"byte order of the texts", std::make_shared<config::Config>(hand_built), "616abec472176439"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(config::Generation(c.config.get()), c.want);
  }
}

// The same two identities, web and web/http, stay in place through every edit until the last step,
// which adds web/ssh.
TEST(Generation, NamesOnlyWhichObjectsExist) {
  const std::string http = Service(Check(R"("type":"http","url":"u")"));
  const std::string base =
      config::Generation(Build(WebDoc(TCPCheck(), absl::StrCat(R"("http":)", http))).get());

  // Another interval, check kind, check field, time-out and zone.
  const std::string edited = WebDoc(
      Check(R"("type":"icmp","host":"h","check_interval":"5m")"),
      absl::StrCat(R"("http":)",
                   Service(Check(R"("type":"http","url":"v","timeout":"1s")"), R"("zone":"eu")")));
  // The built configuration is a temporary that lives until the end of the statement, so the raw
  // pointer stays valid during the call.
  EXPECT_EQ(config::Generation(Build(edited).get()), base);

  auto with_process =
      Build(WebDoc(TCPCheck(), absl::StrCat(R"("http":)", http),
                   R"("processes":{"shop":{"impact":0,"notification":"","rule":{"ref":"web"}}})"));
  // Makes sure the process was really built; without it the equality below would hold for the
  // wrong reason.
  ASSERT_EQ(with_process->processes.Len(), 1);
  EXPECT_EQ(config::Generation(with_process.get()), base);

  const std::string more =
      WebDoc(TCPCheck(), absl::StrCat(R"("http":)", http, R"(,"ssh":)", Service(TCPCheck())));
  // Compared with a fixed value, which differs from that of web with http alone.
  EXPECT_EQ(config::Generation(Build(more).get()), "8be28efd154dbb75");
}

}  // namespace
