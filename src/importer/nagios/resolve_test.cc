/*
 * Runs object definitions through the real reader and then through Resolve, and compares the
 * flattened objects, their sources and the errors. The fixture writes the text to a temporary
 * directory, and its helpers cut that directory out of paths so that expectations can name "t.cfg"
 * and a line. The cases go from template merging over registration and implied values to error
 * order, types without rules and very long chains. Most compare all the values of an object at
 * once, so a key that should not have been inherited fails the test as well.
 */
#include "importer/nagios/resolve.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_replace.h"
#include "base/error.h"
#include "importer/nagios/reader.h"
#include "testutil/testutil.h"

namespace {

namespace base = orvel::base;
namespace nagios = orvel::importer::nagios;
namespace testutil = orvel::testutil;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Object definitions read from one file, "t.cfg" in messages and positions.
class ResolveTest : public ::testing::Test {
 protected:
  // Each stream is a temporary that closes at the end of its statement, so both files are complete
  // before Parse opens them. A reader error fails the test here, before it can be mistaken for one
  // of resolution.
  nagios::Tree Read(std::string_view objects) {
    std::ofstream(dir_.Join("t.cfg")) << objects;
    std::ofstream(dir_.Join("nagios.cfg")) << "cfg_file=t.cfg\n";
    nagios::ParseOutcome read = nagios::Parse(dir_.Join("nagios.cfg"));
    EXPECT_TRUE(read.err.ok()) << read.err.ToString();
    return std::move(read.tree);
  }

  // Every call rewrites t.cfg and replaces tree_, so a test can run many cases through one
  // fixture.
  nagios::ResolveOutcome ResolveText(std::string_view objects) {
    tree_ = Read(objects);
    return nagios::Resolve(tree_);
  }

  // Splits the joined status into its single errors, in their order; an ok status gives an empty
  // list.
  std::vector<std::string> Errors(const base::Status& err) const {
    std::vector<std::string> out;
    if (err.ok()) return out;
    for (const base::Error& e : err.error().Causes()) {
      out.push_back(absl::StrReplaceAll(e.Text(), {{dir_.path() + "/", ""}}));
    }
    return out;
  }

  // The resolved object of a type whose key has the value, or a failure.
  const nagios::Resolved* Find(const nagios::Flattened& f, std::string_view type,
                               std::string_view key, std::string_view value) {
    // The first match is returned. After a failure the result is null, so callers assert on it
    // before they use it.
    for (const nagios::Resolved& r : f.objects) {
      const std::string* v = r.Value(key);
      if (r.type == type && v != nullptr && *v == value) return &r;
    }
    ADD_FAILURE() << "no " << type << " with " << key << " " << value;
    return nullptr;
  }

  // Every value of an object as key=value.
  static std::map<std::string, std::string> Values(const nagios::Resolved& r) {
    // A key with an empty value stays in the map, which keeps "null" apart from a key that is
    // absent.
    std::map<std::string, std::string> out;
    for (const auto& [key, field] : r.fields) out[key] = field.value;
    return out;
  }

  // Where a value came from, as "t.cfg:<line>".
  std::string Source(const nagios::Resolved& r, std::string_view key) const {
    // "absent" cannot be confused with a real position, which holds a file and a line.
    auto it = r.fields.find(key);
    if (it == r.fields.end()) return "absent";
    return absl::StrReplaceAll(it->second.source.String(), {{dir_.path() + "/", ""}});
  }

  testutil::TempDir dir_;
  nagios::Tree tree_;
};

// Shows, for one host and two templates, how the merging rule differs from key to key.
TEST_F(ResolveTest, MechanismsPerField) {
  struct Case {
    std::string name, objects;
    std::map<std::string, std::string> want;  // of the registered host "h"
  };
  // Template a sets both host_groups and hostgroups, but only the first turns up in the results: a
  // host has no rule that inherits the second. The "+cg" of b loses its "+" when b itself is
  // resolved.
  constexpr std::string_view kTemplates =
      "define host {\nname a\nregister 0\ncheck_command x\ncontacts p\nnotes from-a\n"
      "address 10.0.0.1\nhost_groups ga\nhostgroups gx\n_SITE a\nstatusmap_image a.png\n}\n"
      "define host {\nname b\nregister 0\ncheck_command y\ncontacts q\nalias from-b\n"
      "contact_groups +cg\n_SITE b\n_RACK r1\n}\n";
  // In the first case "+c" joins a's "p" to "p,c"; that uses up the "+", so b's "q" is not added.
  // In the third, the empty address is filled from a, while the empty statusmap_image is a
  // declared value and stays empty. In the last, "null" becomes an empty value that keeps b's
  // check_command out, but alias is not null-capable and keeps the word as text.
  const Case cases[] = {
      {"first template in use order wins; additive joins the first that has a value",
       "define host {\nhost_name h\nuse a,b\ncontacts +c\n}\n",
       {{"host_name", "h"},
        {"check_command", "x"},
        {"contacts", "p,c"},
        {"notes", "from-a"},
        {"address", "10.0.0.1"},
        {"alias", "from-b"},
        {"host_groups", "ga"},
        {"contact_groups", "cg"},
        {"_SITE", "a"},
        {"_RACK", "r1"},
        {"statusmap_image", "a.png"},
        {"notification_options", "all"}}},
      {"a declared value is kept; '+' without a template loses the '+'",
       "define host {\nhost_name h\nuse a\ncontacts c\ncontact_groups +own\n}\n",
       {{"host_name", "h"},
        {"check_command", "x"},
        {"contacts", "c"},
        {"notes", "from-a"},
        {"address", "10.0.0.1"},
        {"host_groups", "ga"},
        {"contact_groups", "own"},
        {"_SITE", "a"},
        {"statusmap_image", "a.png"},
        {"notification_options", "all"}}},
      {"an empty value takes the template's only for inheritEmpty keys",
       "define host {\nhost_name h\nuse a\naddress\nstatusmap_image\n}\n",
       {{"host_name", "h"},
        {"check_command", "x"},
        {"contacts", "p"},
        {"notes", "from-a"},
        {"address", "10.0.0.1"},
        {"host_groups", "ga"},
        {"_SITE", "a"},
        {"statusmap_image", ""},
        {"notification_options", "all"}}},
      {"null blocks a null-capable key and a custom variable; alias null is text",
       "define host {\nhost_name h\nuse b\ncheck_command null\n_SITE null\nalias null\n}\n",
       {{"host_name", "h"},
        {"check_command", ""},
        {"contacts", "q"},
        {"alias", "null"},
        {"contact_groups", "cg"},
        {"_SITE", ""},
        {"_RACK", "r1"},
        {"notification_options", "all"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The templates come first in the text, though resolution would also find them after the host.
    const nagios::ResolveOutcome out = ResolveText(std::string(kTemplates) + c.objects);
    EXPECT_THAT(Errors(out.err), IsEmpty());
    const nagios::Resolved* h = Find(out.flattened, "host", "host_name", "h");
    ASSERT_NE(h, nullptr);
    // Compares the whole map, including the notification_options that every host gets by default.
    EXPECT_EQ(Values(*h), c.want);
  }
}

// A value passes through a middle template, and each one must still name the line it was written
// on. The numbers beside the text are the lines of t.cfg.
TEST_F(ResolveTest, ThreeLevelsAndSources) {
  const nagios::ResolveOutcome out = ResolveText(
      "define host {\n"     // 1
      "name base\n"         // 2
      "register 0\n"        // 3
      "check_interval 5\n"  // 4
      "contacts root\n"     // 5
      "}\n"                 // 6
      "define host {\n"     // 7
      "name mid\n"          // 8
      "use base\n"          // 9
      "register 0\n"        // 10
      "retry_interval 1\n"  // 11
      "contacts +ops\n"     // 12
      "}\n"                 // 13
      "define host {\n"     // 14
      "host_name leaf\n"    // 15
      "use mid\n"           // 16
      "contacts +me\n"      // 17
      "}\n");
  EXPECT_THAT(Errors(out.err), IsEmpty());
  ASSERT_EQ(out.flattened.objects.size(), 1u);
  const nagios::Resolved& leaf = out.flattened.objects[0];
  // mid is resolved first and joins "root" and "+ops" to "root,ops"; leaf then puts its own "+me"
  // behind that.
  EXPECT_EQ(*leaf.Value("contacts"), "root,ops,me");
  EXPECT_EQ(*leaf.Value("check_interval"), "5");
  // The line in base, although leaf received the value by way of mid.
  EXPECT_EQ(Source(leaf, "check_interval"), "t.cfg:4");
  EXPECT_EQ(Source(leaf, "retry_interval"), "t.cfg:11");
  // A joined list keeps the position of the object's own line, even though most of its text came
  // from templates.
  EXPECT_EQ(Source(leaf, "contacts"), "t.cfg:17");
  // A default has no line of its own and points to leaf's "define".
  EXPECT_EQ(Source(leaf, "notification_options"), "t.cfg:14");
  EXPECT_EQ(leaf.pos.Line(), 14);
  // name and use steer the resolution and are not fields of the result.
  EXPECT_EQ(leaf.Value("name"), nullptr);
  EXPECT_EQ(leaf.Value("use"), nullptr);
}

// An object is registered when its register value begins with a positive number, or when it has no
// such line.
TEST_F(ResolveTest, RegisterAndCount) {
  // t0 to t2 are templates: zero, no value and a negative number. r3 counts because the "1" before
  // the "x" is enough, r4 although its number is far beyond 64 bits, and r6 because the later of
  // its two lines wins.
  const nagios::Tree tree = Read(
      "define host {\nname t0\nregister 0\n}\n"
      "define host {\nname t1\nregister\n}\n"
      "define host {\nname t2\nregister -3\n}\n"
      "define host {\nname r1\nregister 1\n}\n"
      "define host {\nname r2\nregister +2\n}\n"
      "define host {\nname r3\nregister \t1x\n}\n"
      "define host {\nname r4\nregister 99999999999999999999999\n}\n"
      "define host {\nname r5\n}\n"
      "define host {\nname r6\nregister 0\nregister 1\n}\n"
      "define command {\ncommand_name c\ncommand_line x\n}\n");
  std::vector<std::string> registered;
  const nagios::ResolveOutcome out = nagios::Resolve(tree);
  for (const nagios::Resolved& r : out.flattened.objects) registered.push_back(r.type);
  // The hosts have no host_name, but their name directive spares them the error about missing
  // names.
  EXPECT_THAT(Errors(out.err), IsEmpty());
  EXPECT_EQ(registered,
            (std::vector<std::string>{"host", "host", "host", "host", "host", "host", "command"}));
  // Six hosts and the command. The count reads the raw tree by itself and has to agree with what
  // Resolve kept.
  EXPECT_EQ(nagios::CountSourceObjects(tree), 7);
}

// A service takes values from its host only if it names exactly one.
TEST_F(ResolveTest, ImpliedInheritanceFromTheSingleHost) {
  // db is there so that "web,db" names two hosts that both exist; its contacts must not appear in
  // any case.
  const std::string hosts =
      "define host {\nhost_name web\ncontacts alice\ncontact_groups admins\n"
      "notification_interval 30\nnotification_period workhours\n}\n"
      "define host {\nhost_name db\ncontacts bob\n}\n";
  struct Case {
    std::string name, service;
    std::map<std::string, std::string> want;
    bool skipped;
  };
  // In the second case contact_groups alone keeps alice out as well, while interval and period
  // still come from the host. The services without a single host do not even get the default
  // notification_options.
  const Case cases[] = {
      {"one host",
       "host_name web\n",
       {{"host_name", "web"},
        {"service_description", "s"},
        {"contacts", "alice"},
        {"contact_groups", "admins"},
        {"notification_interval", "30"},
        {"notification_period", "workhours"},
        {"notification_options", "all"}},
       false},
      {"its own contact groups block both contact fields",
       "host_name web\ncontact_groups g\nnotification_options c\n",
       {{"host_name", "web"},
        {"service_description", "s"},
        {"contact_groups", "g"},
        {"notification_interval", "30"},
        {"notification_period", "workhours"},
        {"notification_options", "c"}},
       false},
      {"two hosts",
       "host_name web,db\n",
       {{"host_name", "web,db"}, {"service_description", "s"}},
       true},
      {"a host group",
       "hostgroup_name g\n",
       {{"hostgroup_name", "g"}, {"service_description", "s"}},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const nagios::ResolveOutcome out = ResolveText(
        absl::StrCat(hosts, "define service {\nservice_description s\n", c.service, "}\n"));
    EXPECT_THAT(Errors(out.err), IsEmpty());
    const nagios::Resolved* s = Find(out.flattened, "service", "service_description", "s");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(Values(*s), c.want);
    // A service that took nothing from a host must be listed as skipped, and one that did must
    // not.
    EXPECT_EQ(out.flattened.skipped_group_services.size(), c.skipped ? 1u : 0u);
    if (c.name == "one host") {
      // The contacts line of web, since an implied value keeps the source it had in the host.
      EXPECT_EQ(Source(*s, "contacts"), "t.cfg:3");
    }
  }
}

// The template carries host_name web too, and the index of hosts holds templates as well, so "web"
// stands for two nodes and neither is chosen.
TEST_F(ResolveTest, AHostTemplateSharingTheNameMakesTheHostAmbiguous) {
  const nagios::ResolveOutcome out = ResolveText(
      "define host {\nname tpl\nregister 0\nhost_name web\ncontacts x\n}\n"
      "define host {\nhost_name web\ncontacts alice\nnotification_period p\n}\n"
      "define service {\nhost_name web\nservice_description s\n}\n"
      "define hostescalation {\nhost_name web\ncontacts +e\n}\n");
  EXPECT_THAT(Errors(out.err), IsEmpty());
  const nagios::Resolved* s = Find(out.flattened, "service", "service_description", "s");
  ASSERT_NE(s, nullptr);
  // Neither "x" from the template nor "alice" from the real host may be taken.
  EXPECT_EQ(s->Value("contacts"), nullptr);
  EXPECT_EQ(s->Value("notification_options"), nullptr);
  ASSERT_EQ(out.flattened.skipped_group_services.size(), 1u);
  EXPECT_EQ(out.flattened.skipped_group_services[0].Line(), 12);
  const nagios::Resolved* esc = Find(out.flattened, "hostescalation", "host_name", "web");
  ASSERT_NE(esc, nullptr);
  // Without a parent the "+" is simply removed, and no escalation_options are added.
  EXPECT_EQ(Values(*esc),
            (std::map<std::string, std::string>{{"host_name", "web"}, {"contacts", "e"}}));
}

// An escalation's "+" is joined to the lists of its host or service, not only to those of its
// templates.
TEST_F(ResolveTest, EscalationsJoinTheirParentsLists) {
  // The service declares contact_groups, so it takes no contacts from web, but it does take the
  // period and the interval. bare has no contacts to join, and db serves as the second name of
  // "web,db".
  const std::string parents =
      "define host {\nhost_name web\ncontacts a,b\nnotification_period wh\n"
      "notification_interval 60\n}\n"
      "define host {\nhost_name bare\n}\n"
      "define host {\nhost_name db\n}\n"
      "define service {\nhost_name web\nservice_description http\ncontact_groups sg\n}\n";
  struct Case {
    std::string name, escalation;
    std::map<std::string, std::string> want;
  };
  // In the fourth case "+esc" joins the service's "sg", and "wh" and "60" arrive from the host by
  // way of the service. In the last, "+x" on the template's "+t" gives "+t,x"; no service called
  // nope exists, so the remaining "+" is dropped.
  const Case cases[] = {
      {"'+' joins the host's contacts; period, interval and options implied",
       "define hostescalation {\nhost_name web\ncontacts +x\n}\n",
       {{"host_name", "web"},
        {"contacts", "a,b,x"},
        {"escalation_period", "wh"},
        {"notification_interval", "60"},
        {"escalation_options", "all"}}},
      {"'+' with no host contacts stands alone",
       "define hostescalation {\nhost_name bare\ncontacts +x\ncontact_groups +g\n}\n",
       {{"host_name", "bare"},
        {"contacts", "x"},
        {"contact_groups", "g"},
        {"escalation_options", "all"}}},
      {"no lists of its own: the host's pair",
       "define hostescalation {\nhost_name web\nescalation_options r\n}\n",
       {{"host_name", "web"},
        {"contacts", "a,b"},
        {"escalation_period", "wh"},
        {"notification_interval", "60"},
        {"escalation_options", "r"}}},
      {"a service escalation takes what the service got from its host",
       "define serviceescalation {\nhost_name web\nservice_description http\n"
       "contact_groups +esc\n}\n",
       {{"host_name", "web"},
        {"service_description", "http"},
        {"contact_groups", "sg,esc"},
        {"escalation_period", "wh"},
        {"notification_interval", "60"},
        {"escalation_options", "all"}}},
      {"no single host: the '+' goes, nothing is implied",
       "define hostescalation {\nhost_name web,db\ncontacts +x\ncontact_groups +g\n}\n",
       {{"host_name", "web,db"}, {"contacts", "x"}, {"contact_groups", "g"}}},
      {"'+' kept through a template, dropped with no service to join",
       "define serviceescalation {\nname t\nregister 0\ncontacts +t\n}\n"
       "define serviceescalation {\nuse t\nhost_name web\nservice_description nope\n"
       "contacts +x\n}\n",
       {{"host_name", "web"}, {"service_description", "nope"}, {"contacts", "t,x"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const nagios::ResolveOutcome out = ResolveText(parents + c.escalation);
    EXPECT_THAT(Errors(out.err), IsEmpty());
    // Objects keep the order of the text and the escalation under test is written last, so it is
    // the last one here too.
    const nagios::Resolved& esc = out.flattened.objects.back();
    // Guards that assumption: the parents come before it and would otherwise be compared instead.
    ASSERT_TRUE(esc.type.ends_with("escalation"));
    EXPECT_EQ(Values(esc), c.want);
  }
}

// Custom variables merge for hosts but not for hostextinfo, which in turn inherits keys it has no
// rule for.
TEST_F(ResolveTest, CustomVariablesAndDefaultInheritance) {
  const nagios::ResolveOutcome out = ResolveText(
      "define host {\nname empty\nregister 0\n_A\n}\n"
      "define host {\nname full\nregister 0\n_A one\n_B two\n}\n"
      "define host {\nhost_name h\nuse empty,full\n}\n"
      "define hostextinfo {\nname x\nregister 0\nicon_image a.png\nanything goes\n_C c\n}\n"
      "define hostextinfo {\nhost_name h\nuse x\n}\n");
  EXPECT_THAT(Errors(out.err), IsEmpty());
  const nagios::Resolved* h = Find(out.flattened, "host", "host_name", "h");
  ASSERT_NE(h, nullptr);
  // The empty _A of the first template blocks the second template's.
  EXPECT_EQ(h->Value("_A"), nullptr);
  // Only the key that the first template declared is blocked; its neighbour still comes from the
  // second.
  EXPECT_EQ(*h->Value("_B"), "two");
  const nagios::Resolved* ext = Find(out.flattened, "hostextinfo", "host_name", "h");
  ASSERT_NE(ext, nullptr);
  // _C is missing, while the made-up key "anything" is inherited through the type's default
  // mechanism.
  EXPECT_EQ(Values(*ext), (std::map<std::string, std::string>{
                              {"host_name", "h"}, {"icon_image", "a.png"}, {"anything", "goes"}}));
}

// Errors come in three groups: those found while reading each object's directives, those met while
// following templates, and registered objects without a name. Line numbers therefore rise only
// within parts of the list.
TEST_F(ResolveTest, ErrorsInTheirOrder) {
  const nagios::ResolveOutcome out = ResolveText(
      "define host {\n"            // 1
      "name a\n"                   // 2
      "register 0\n"               // 3
      "use b\n"                    // 4
      "check_period\n"             // 5
      "}\n"                        // 6
      "define host {\n"            // 7
      "name b\n"                   // 8
      "register 0\n"               // 9
      "use a,ghost\n"              // 10
      "}\n"                        // 11
      "define host {\n"            // 12
      "name a\n"                   // 13
      "register 0\n"               // 14
      "notes\n"                    // 15
      "}\n"                        // 16
      "define host {\n"            // 17
      "name self\n"                // 18
      "register 0\n"               // 19
      "use self\n"                 // 20
      "}\n"                        // 21
      "define service {\n"         // 22
      "host_name web\n"            // 23
      "check_period\n"             // 24
      "}\n"                        // 25
      "define host {\n"            // 26
      "use a\n"                    // 27
      "}\n"                        // 28
      "define host {\n"            // 29
      "use named\n"                // 30
      "}\n"                        // 31
      "define host {\n"            // 32
      "name named\n"               // 33
      "register 0\n"               // 34
      "host_name from-template\n"  // 35
      "}\n"                        // 36
      "define hostescalation {\n"  // 37
      "contacts\n"                 // 38
      "}\n");
  EXPECT_THAT(
      Errors(out.err),
      ElementsAre(
          "t.cfg:5: check_period is null-capable and empty; empty is a hard error, not an "
          "unset \u2014 use 'null'",
          "t.cfg:15: notes is null-capable and empty; empty is a hard error, not an unset "
          "\u2014 use 'null'",
          "t.cfg:13: duplicate definition of host template \"a\"",
          "t.cfg:24: check_period is null-capable and empty; empty is a hard error, not an "
          "unset \u2014 use 'null'",
          "t.cfg:38: contacts is null-capable and empty; empty is a hard error, not an unset "
          "\u2014 use 'null'",
          "t.cfg:1: inheritance cycle: host:a -> host:b -> host:a",
          "t.cfg:7: use references undefined host template \"ghost\"",
          "t.cfg:17: inheritance cycle: host:self -> host:self",
          "t.cfg:22: registered service has neither 'name' nor 'service_description'",
          "t.cfg:26: registered host has neither 'name' nor 'host_name'"));
  // Still complete: the empty directive stays, declared and empty, and the
  // unnamed objects are flattened.
  ASSERT_EQ(out.flattened.objects.size(), 4u);
  // The four registered objects are the service, the two hosts without a name of their own and the
  // escalation.
  EXPECT_EQ(*out.flattened.objects[0].Value("check_period"), "");
  EXPECT_EQ(out.flattened.objects[1].pos.Line(), 26);
  EXPECT_EQ(*out.flattened.objects[2].Value("host_name"), "from-template");
}

// Types are compared as written, so "Host" finds no rules. The use of z is still looked up, and
// found under the same spelling, so there is no error.
TEST_F(ResolveTest, TypesWithoutRulesMergeNothing) {
  const nagios::ResolveOutcome out = ResolveText(
      "define Host {\nname z\nregister 0\ncheck_command zc\n}\n"
      "define Host {\nhost_name h\nuse z\nnotes\n}\n");
  EXPECT_THAT(Errors(out.err), IsEmpty());
  ASSERT_EQ(out.flattened.objects.size(), 1u);
  // check_command is not inherited, the empty notes is no error, and the default
  // notification_options is missing too, since it is given only to the type "host".
  EXPECT_EQ(Values(out.flattened.objects[0]),
            (std::map<std::string, std::string>{{"host_name", "h"}, {"notes", ""}}));
}

// Deeper than a thread's stack would allow a recursive resolution.
TEST_F(ResolveTest, LongTemplateChainsResolve) {
  std::string text;
  // Each level needs just a few lines of text, so even this depth stays a small input.
  constexpr int kDepth = 100000;
  for (int i = 0; i < kDepth; ++i) {
    // Every template uses the one defined after it, so resolving t0 goes through the whole chain
    // before a single one is finished. In the opposite order each template would find its own
    // already resolved, and the depth would never be reached.
    absl::StrAppend(&text, "define host {\nname t", i, "\nregister 0\nuse t", i + 1, "\n}\n");
  }
  absl::StrAppend(&text, "define host {\nname t", kDepth,
                  "\nregister 0\ncheck_command deep\n}\n"
                  "define host {\nhost_name h\nuse t0\n}\n");
  const nagios::ResolveOutcome out = ResolveText(text);
  EXPECT_THAT(Errors(out.err), IsEmpty());
  ASSERT_EQ(out.flattened.objects.size(), 1u);
  // Written only in the last template and handed up one merge at a time, so one skipped level
  // would lose it.
  EXPECT_EQ(*out.flattened.objects[0].Value("check_command"), "deep");
}

}  // namespace
