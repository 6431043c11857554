/*
 * Runs Parse on small configurations written to a temporary folder and compares the outcome as
 * text. The fixture writes files and links, parses, and renders objects and errors as short
 * strings without the folder's real path, so the expectations hold wherever it lies. ElementsAre
 * checks order as well as content, which pins the order of reading and of reporting. The tests go
 * from block syntax through includes, folders and links to failures, where each also checks what
 * is still delivered. Two of them change the working directory, which the whole process shares,
 * and must put it back.
 */
#include "importer/nagios/reader.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_replace.h"
#include "base/error.h"
#include "base/file.h"
#include "base/strings.h"
#include "testutil/testutil.h"

namespace {

namespace base = orvel::base;
namespace nagios = orvel::importer::nagios;
namespace testutil = orvel::testutil;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::Pair;

// A folder to build configurations in. Texts shown by the helpers name
// files relative to it, with "$D" standing for the folder in messages.
class ReaderTest : public ::testing::Test {
 protected:
  std::string Path(std::string_view rel) const { return dir_.Join(rel); }

  void Write(std::string_view rel, std::string_view content) const {
    const std::filesystem::path p = Path(rel);
    std::filesystem::create_directories(p.parent_path());
    // Binary mode keeps "\r\n", NUL and invalid bytes as given, and trunc lets a test rewrite a
    // file. The temporary stream is closed at the end of the statement, so the content is on hand
    // before Parse runs.
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
  }

  void Mkdir(std::string_view rel) const { std::filesystem::create_directories(Path(rel)); }

  // The target is stored as given: it need not exist, and a relative one counts from the link's
  // folder, not the test's.
  void Link(std::string_view target, std::string_view rel) const {
    const std::filesystem::path p = Path(rel);
    std::filesystem::create_directories(p.parent_path());
    ASSERT_EQ(symlink(std::string(target).c_str(), p.c_str()), 0) << base::ErrnoText(errno);
  }

  // Writes nagios.cfg and reads it.
  nagios::ParseOutcome ParseMain(std::string_view main) const {
    Write("nagios.cfg", main);
    return nagios::Parse(Path("nagios.cfg"));
  }

  std::string Rel(std::string_view path) const {
    std::string_view p = path;
    // The slash is part of the prefix, so a neighbour whose name merely begins the same is not
    // shortened. Paths outside the folder come back whole.
    if (p.starts_with(dir_.path() + "/")) p.remove_prefix(dir_.path().size() + 1);
    return std::string(p);
  }

  // Each object as "type file:line key=value:line ...".
  std::vector<std::string> Objects(const nagios::Tree& tree) const {
    std::vector<std::string> out;
    for (const nagios::Object& obj : tree.objects) {
      std::string s = absl::StrCat(obj.type, " ", Rel(obj.pos.File()), ":", obj.pos.Line());
      for (const nagios::Directive& d : obj.directives) {
        absl::StrAppend(&s, " ", d.key, "=", d.value, ":", d.pos.Line());
        // A directive's file is shown only when it differs from its object's, which keeps expected
        // strings short and still exposes a wrong one.
        if (d.pos.File() != obj.pos.File()) absl::StrAppend(&s, "(", Rel(d.pos.File()), ")");
      }
      out.push_back(std::move(s));
    }
    return out;
  }

  // The joined error's members, "$D" for the folder.
  std::vector<std::string> Errors(const base::Status& err) const {
    std::vector<std::string> out;
    // An ok status gives an empty list, so IsEmpty in the tests means that there was no problem at
    // all.
    if (err.ok()) return out;
    for (const base::Error& e : err.error().Causes()) {
      out.push_back(absl::StrReplaceAll(e.Text(), {{dir_.path(), "$D"}}));
    }
    return out;
  }

  // gtest builds a new fixture for each test, so no test sees another's files.
  testutil::TempDir dir_;
};

TEST_F(ReaderTest, ObjectFileSyntax) {
  // Rows that leave out errors expect none, and the check for an empty list still runs for them.
  struct Case {
    std::string name, content;
    std::vector<std::string> objects, errors;
  };
  const Case cases[] = {
      {"continuation joins the next line without its leading blanks",
       "define host {\nhost_name web\\\n  \t 01\nalias a\\\\\n}\n",
       {"host o.cfg:1 host_name=web01:2 alias=a\\\\:4"}},
      {"a comment does not stop a continuation",
       "define host {\nnotes x ; c\\\nmore\n}\n",
       {"host o.cfg:1 notes=x:2"}},
      {"escaped semicolons stay, a bare one starts a comment",
       "define command {\ncommand_line $USER1$/check_x \\; echo\ncheck_period 24x7 ; comment\n"
       "notes a\\b#c\n}\n",
       {"command o.cfg:1 command_line=$USER1$/check_x ; echo:2 check_period=24x7:3 "
        "notes=a\\b#c:4"}},
      {"whole objects on one line, an empty one, a tab and braces",
       "define host { host_name a }\ndefine command {}\ndefine\tservice{\nnotes {x\n}\n",
       {"host o.cfg:1 host_name=a:1", "command o.cfg:2", "service o.cfg:3 notes={x:4"}},
      {"key and value cut at the first blank, Unicode blanks trimmed",
       "define host {\n\talias\tMy  Host \xc2\xa0\nflag\n  \xe2\x80\x83hostgroups  a,b\n}\n",
       {"host o.cfg:1 alias=My  Host:2 flag=:3 hostgroups=a,b:4"}},
      {"CRLF line ends and a last line without a line feed",
       "define host {\r\nhost_name a\r\n}\r\ndefine host {\nhost_name b\n}",
       {"host o.cfg:1 host_name=a:2", "host o.cfg:4 host_name=b:5"}},
      {"a define line inside a block is a directive; '}' inside a line is text",
       "define host {\ndefine service {\nnotes a}b\n}\n",
       {"host o.cfg:1 define=service {:2 notes=a}b:3"}},
      {"lines outside a block that do not open one",
       "define{\ndefinehost {\ndefine host\nhost_name x\ncfg_file=extra.cfg\n#c\n;c\n"
       "define host {\ncfg_file=extra.cfg\n}\n",
       {"host o.cfg:8 cfg_file=extra.cfg=:9"},
       {"$D/o.cfg:1: expected 'define <type> {', got \"define{\"",
        "$D/o.cfg:2: expected 'define <type> {', got \"definehost {\"",
        "$D/o.cfg:3: expected 'define <type> {', got \"define host\"",
        "$D/o.cfg:4: expected 'define <type> {', got \"host_name x\"",
        "$D/o.cfg:5: expected 'define <type> {', got \"cfg_file=extra.cfg\""}},
      {"an unterminated block loses that object only, after a continuation at the end",
       "define host {\nhost_name a\n}\n\ndefine host {\nhost_name b\\",
       {"host o.cfg:1 host_name=a:2"},
       {"$D/o.cfg:5: unterminated define block"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Write("o.cfg", c.content);
    // The same o.cfg is rewritten for each row. EXPECT rather than ASSERT lets the remaining rows
    // run after a failure, and the trace names the row that failed.
    const nagios::ParseOutcome read = ParseMain("cfg_file=o.cfg\n");
    EXPECT_THAT(Objects(read.tree), ElementsAreArray(c.objects));
    EXPECT_THAT(Errors(read.err), ElementsAreArray(c.errors));
  }
}

TEST_F(ReaderTest, MainFileSettingsAndIncludes) {
  Write("etc/objects/hosts.cfg", "define host {\nhost_name rel\n}\n");
  Write("abs.cfg", "define host {\nhost_name abs\n}\n");
  // Blanks around the "=" are dropped, and only the first "=" splits the line, so the last value
  // keeps its own. The second file then replaces USER2.
  Write("etc/resource.cfg",
        "# c\n$USER1$=/usr/lib/nagios/plugins\n$USER2$ = first\n$PASSWORD$=s=cret\n");
  Write("etc/more.cfg", "$USER2$=second\n");
  // One include path is relative with ".." and a doubled slash, the other absolute; the positions
  // checked below show the first one cleaned to etc/objects/hosts.cfg.
  Write("etc/nagios.cfg",
        absl::StrCat("# comment\n; comment\n\n", "interval_length=60 ; seconds\n",
                     "  log_file = /var/log/x \n", "log_file=/var/log/y\n", "=empty key\n",
                     "cfg_file=objects/../objects//hosts.cfg\n", "cfg_file=", Path("abs.cfg"), "\n",
                     "resource_file=resource.cfg\n", "resource_file=more.cfg\n"));
  const nagios::ParseOutcome read = nagios::Parse(Path("etc/nagios.cfg"));
  EXPECT_THAT(Errors(read.err), IsEmpty());
  // The map is sorted by key, so the pairs appear in byte order with the empty key first, not in
  // file order. The include lines must be missing from it.
  EXPECT_THAT(read.tree.main,
              ElementsAre(Pair("", "empty key"), Pair("interval_length", "60 ; seconds"),
                          Pair("log_file", "/var/log/y")));
  EXPECT_THAT(Objects(read.tree), ElementsAre("host etc/objects/hosts.cfg:1 host_name=rel:2",
                                              "host abs.cfg:1 host_name=abs:2"));
  EXPECT_THAT(read.tree.resources,
              ElementsAre(Pair("PASSWORD", "s=cret"), Pair("USER1", "/usr/lib/nagios/plugins"),
                          Pair("USER2", "second")));
}

TEST_F(ReaderTest, RelativeIncludesFollowTheMainFileNotTheWorkingDirectory) {
  Write("etc/objects/h.cfg", "define host {\nhost_name right\n}\n");
  // A decoy: this is the file that "objects/h.cfg" would reach from the working directory set
  // below.
  Write("objects/h.cfg", "define host {\nhost_name wrong\n}\n");
  Write("etc/nagios.cfg", "cfg_file=objects/h.cfg\n");
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir(dir_.path().c_str()), 0);
  const nagios::ParseOutcome read = nagios::Parse("etc/nagios.cfg");
  // Put back before the checks, since an ASSERT that fails returns at once and would leave later
  // tests in this folder.
  ASSERT_EQ(chdir(old), 0);
  EXPECT_THAT(Errors(read.err), IsEmpty());
  ASSERT_EQ(read.tree.objects.size(), 1u);
  EXPECT_EQ(read.tree.objects[0].directives[0].value, "right");
  // getcwd names the folder without links, which TMPDIR may hold.
  EXPECT_TRUE(read.tree.objects[0].pos.File().ends_with("/etc/objects/h.cfg"));
  EXPECT_TRUE(read.tree.objects[0].pos.File().starts_with("/"));
}

TEST_F(ReaderTest, ResourceLines) {
  Write("r.cfg", "$USER1$=/x\nUSER1=/x\n$USER1=/x\n$$=/x\n$USER3$\n  ; c\n$USER3$=three\n");
  const nagios::ParseOutcome read = ParseMain("resource_file=r.cfg\n");
  EXPECT_THAT(read.tree.resources, ElementsAre(Pair("USER1", "/x"), Pair("USER3", "three")));
  EXPECT_THAT(Errors(read.err), ElementsAre("$D/r.cfg:2: expected $USERn$=value, got \"USER1=/x\"",
                                            "$D/r.cfg:3: expected $USERn$=value, got \"$USER1=/x\"",
                                            "$D/r.cfg:4: expected $USERn$=value, got \"$$=/x\"",
                                            "$D/r.cfg:5: expected $USERn$=value, got \"$USER3$\""));
}

TEST_F(ReaderTest, CfgDirOrderAndFilters) {
  // Four of these nine are read from the folder: B.cfg, a.cfg, sub/c.cfg and zz.cfg. The rest have
  // another ending (the case of ".cfg" matters), a leading dot, or lie in a folder with one.
  for (const char* name : {"d/a.cfg", "d/B.cfg", "d/b.CFG", "d/.hidden.cfg", "d/README",
                           "d/x.cfg.bak", "d/sub/c.cfg", "d/.git/e.cfg", "d/zz.cfg"}) {
    Write(name, absl::StrCat("define host {\nhost_name ", name, "\n}\n"));
  }
  // An empty folder must add neither an object nor an error.
  Mkdir("d/empty");
  const nagios::ParseOutcome read = ParseMain("cfg_dir=d\ncfg_file=d/a.cfg\n");
  EXPECT_THAT(Errors(read.err), IsEmpty());
  // One copy of each file name, however often the file is read.
  ASSERT_EQ(read.tree.objects.size(), 5u);
  const std::string* name = &read.tree.objects[1].pos.File();
  // Object 1 is d/a.cfg from the folder walk and object 4 the same file from the cfg_file line.
  // Comparing addresses proves the sharing, which comparing the text would not.
  EXPECT_EQ(&read.tree.objects[4].pos.File(), name);
  EXPECT_EQ(&read.tree.objects[4].directives[0].pos.File(), name);
  // Byte order: upper case first; the file named twice is read twice.
  EXPECT_THAT(
      Objects(read.tree),
      ElementsAre("host d/B.cfg:1 host_name=d/B.cfg:2", "host d/a.cfg:1 host_name=d/a.cfg:2",
                  "host d/sub/c.cfg:1 host_name=d/sub/c.cfg:2",
                  "host d/zz.cfg:1 host_name=d/zz.cfg:2", "host d/a.cfg:1 host_name=d/a.cfg:2"));
}

TEST_F(ReaderTest, SymbolicLinks) {
  Write("real/y.conf", "define host {\nhost_name y\n}\n");
  Write("real/z.cfg", "define host {\nhost_name z\n}\n");
  Write("real/inner/w.cfg", "define host {\nhost_name w\n}\n");
  Link("../real/y.conf", "d/x.cfg");        // the link's own name decides
  Link("../real/z.cfg", "d/z.txt");         // not read: the name does not end in .cfg
  Link("../../real/z.cfg", "d/sub/z.cfg");  // resolved from the link's folder
  Link("hop.cfg", "d/two.cfg");             // a chain of two links
  Link("../real/inner/w.cfg", "d/hop.cfg");
  Link("../real/inner", "d/folder");  // a folder: listed, not entered
  Link("l2.cfg", "d/l1.cfg");         // a two-link cycle
  Link("l1.cfg", "d/l2.cfg");
  Link(Path("real/z.cfg"), "zlink.cfg");
  const nagios::ParseOutcome read = ParseMain("cfg_dir=d\ncfg_file=zlink.cfg\n");
  // Sorted, d holds folder, hop.cfg, l1.cfg, l2.cfg, sub, two.cfg, x.cfg and z.txt. So w comes
  // from hop.cfg, z from sub, w again from two.cfg and y from x.cfg, and the last z from
  // zlink.cfg. The positions name the targets, not the links.
  EXPECT_THAT(
      Objects(read.tree),
      ElementsAre("host real/inner/w.cfg:1 host_name=w:2", "host real/z.cfg:1 host_name=z:2",
                  "host real/inner/w.cfg:1 host_name=w:2", "host real/y.conf:1 host_name=y:2",
                  "host real/z.cfg:1 host_name=z:2"));
  // Both links of the cycle are entries of the folder, so it is reported twice, each time starting
  // from the entry at hand.
  EXPECT_THAT(Errors(read.err),
              ElementsAre("nagios: include cycle: $D/d/l1.cfg -> $D/d/l2.cfg -> $D/d/l1.cfg",
                          "nagios: include cycle: $D/d/l2.cfg -> $D/d/l1.cfg -> $D/d/l2.cfg"));
  ASSERT_EQ(read.tree.skipped_dir_symlinks.size(), 1u);
  // The record names the link itself, not the folder it leads to.
  EXPECT_EQ(read.tree.skipped_dir_symlinks[0].File(), Path("d/folder"));
  EXPECT_EQ(read.tree.skipped_dir_symlinks[0].Line(), 0);
}

TEST_F(ReaderTest, EveryMessageInReadingOrder) {
  Mkdir("objdir");
  Write("plain.cfg", "");
  Link("loop2.cfg", "loop1.cfg");
  Link("loop1.cfg", "loop2.cfg");
  std::string deep = "deep";
  // Goes one level beyond the first refused folder: d32 is still listed, d33 is reported, and d34
  // must not give a second message because its parent was never listed.
  for (int i = 1; i <= nagios::kMaxDirDepth + 2; ++i) absl::StrAppend(&deep, "/d", i);
  Mkdir(deep);
  Write("bad.cfg", "oops\ndefine host {\nhost_name a\n");
  Write("res.cfg", "USER1=/x\n");
  // One byte over the limit, since the line feed counts towards it.
  Write("long.cfg", std::string(nagios::kMaxLineBytes, 'x') + "\n");
  ASSERT_EQ(mkfifo(Path("fifo.cfg").c_str(), 0600), 0);
  const nagios::ParseOutcome read = ParseMain(
      "log_file=/x\n"
      "this line has no equals\n"
      "cfg_file=objdir\n"
      "cfg_dir=plain.cfg\n"
      "resource_file=objdir/\n"
      "cfg_file=missing.cfg\n"
      "cfg_file=loop1.cfg\n"
      "cfg_dir=deep\n"
      "cfg_file=bad.cfg\n"
      "resource_file=res.cfg\n"
      "cfg_file=long.cfg\n"
      "cfg_file=fifo.cfg\n");
  std::string too_deep = "$D/deep";
  // Ends at d33, the first folder more than 32 levels below "deep".
  for (int i = 1; i <= nagios::kMaxDirDepth + 1; ++i) absl::StrAppend(&too_deep, "/d", i);
  // The main file's bad line leads, because no include is opened before that file has been read
  // through. The rest follow the order of the include lines, with bad.cfg giving two messages.
  EXPECT_THAT(Errors(read.err),
              ElementsAre("$D/nagios.cfg:2: expected key=value, got \"this line has no equals\"",
                          "$D/nagios.cfg:3: cfg_file $D/objdir resolves to a directory",
                          "$D/nagios.cfg:4: cfg_dir $D/plain.cfg resolves to a file",
                          "$D/nagios.cfg:5: resource_file $D/objdir resolves to a directory",
                          "nagios: resolve $D/missing.cfg: no such file or directory",
                          "nagios: include cycle: $D/loop1.cfg -> $D/loop2.cfg -> $D/loop1.cfg",
                          "nagios: read dir " + too_deep + ": nested more than 32 directories deep",
                          "$D/bad.cfg:1: expected 'define <type> {', got \"oops\"",
                          "$D/bad.cfg:2: unterminated define block",
                          "$D/res.cfg:1: expected $USERn$=value, got \"USER1=/x\"",
                          "nagios: read $D/long.cfg: line 1 longer than 1048576 bytes",
                          "nagios: open $D/fifo.cfg: not a regular file"));
  EXPECT_THAT(read.tree.main, ElementsAre(Pair("log_file", "/x")));
  // The cause comes from missing.cfg alone and must still be found through the wrapping and the
  // joining.
  EXPECT_TRUE(base::Is(read.err, base::kErrNotExist));
}

TEST_F(ReaderTest, UnreadableMainFile) {
  const nagios::ParseOutcome missing = nagios::Parse(Path("none.cfg"));
  EXPECT_THAT(Errors(missing.err),
              ElementsAre("nagios: open $D/none.cfg: no such file or directory"));
  EXPECT_TRUE(missing.tree.main.empty());
  EXPECT_TRUE(missing.tree.objects.empty());

  // A relative path cannot be made absolute once the working folder is gone.
  Mkdir("gone");
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir(Path("gone").c_str()), 0);
  // Linux lets a process remove its own working folder; asking for its path afterwards fails with
  // ENOENT.
  ASSERT_EQ(rmdir(Path("gone").c_str()), 0);
  const nagios::ParseOutcome unresolved = nagios::Parse("nagios.cfg");
  // old is an absolute path, so the way back works although the current folder no longer exists.
  ASSERT_EQ(chdir(old), 0);
  ASSERT_FALSE(unresolved.err.ok());
  // This error is returned before any file is opened and is not a join of several, so its text is
  // compared directly instead of through Errors.
  EXPECT_EQ(unresolved.err.error().Text(),
            "nagios: resolve main config path: getwd: no such file or directory");
  EXPECT_TRUE(unresolved.tree.main.empty());
}

// Input that is not configuration text: each gives its own error and loses
// nothing else that was read.
TEST_F(ReaderTest, NonTextInputIsRefusedAlone) {
  Write("good.cfg", "define host {\nhost_name good\n}\n");
  ASSERT_EQ(mkfifo(Path("fifo.cfg").c_str(), 0600), 0);
  Write("nul.cfg", std::string("define host {\nhost_name a\n}\ndefine host {\nhost_name b") + '\0' +
                       "x\n}\ndefine host {\nhost_name c\n}\n");
  Write("latin1.cfg", "define host {\nhost_name c\nalias Caf\xe9\nnotes \xff\n}\n");
  {
    std::ofstream(Path("sparse.cfg")) << "define host {\nhost_name sparse\n}\n";
    // Extends the file to 314572800 bytes without writing them, so the size check is tested at
    // little cost in disk space.
    ASSERT_EQ(truncate(Path("sparse.cfg").c_str(), int64_t{300} << 20), 0);
  }
  std::string deep = "tree";
  // Builds 40 nested folders, tree itself being level 0, each with its own o.cfg; levels 0 to 32
  // are to be read and the deeper ones left out.
  for (int i = 0; i < 40; ++i) {
    Write(deep + "/o.cfg", absl::StrCat("define host {\nhost_name level", i, "\n}\n"));
    absl::StrAppend(&deep, "/d", i + 1);
  }
  // A link to itself, the shortest possible cycle.
  Link("loop.cfg", "tree/loop.cfg");
  Write("last.cfg", "define host {\nhost_name last\n}\n");

  // Runs on another thread so that a blocking open fails the test instead of hanging it. The
  // future of std::async waits for its thread when destroyed, so leaving after a timeout works
  // only if the blocked call is released first.
  std::future<nagios::ParseOutcome> parsed = std::async(std::launch::async, [&] {
    return ParseMain(
        "cfg_file=good.cfg\ncfg_file=fifo.cfg\ncfg_file=nul.cfg\ncfg_file=latin1.cfg\n"
        "cfg_file=sparse.cfg\ncfg_dir=tree\ncfg_file=last.cfg\n");
  });
  if (parsed.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    // Open the FIFO's other end so that a blocked reader returns.
    const int fd = open(Path("fifo.cfg").c_str(), O_WRONLY);
    if (fd >= 0) close(fd);
    FAIL() << "Parse blocked on the FIFO";
  }
  const nagios::ParseOutcome read = parsed.get();

  std::string too_deep = "$D/tree";
  for (int i = 1; i <= nagios::kMaxDirDepth + 1; ++i) absl::StrAppend(&too_deep, "/d", i);
  // For nul.cfg the read failure comes before the unterminated block, which is noticed only once
  // the lines have ended. In tree, d1 sorts before loop.cfg, so the depth message precedes the
  // cycle.
  EXPECT_THAT(Errors(read.err),
              ElementsAre("nagios: open $D/fifo.cfg: not a regular file",
                          "nagios: read $D/nul.cfg: binary content at line 5",
                          "$D/nul.cfg:4: unterminated define block",
                          "$D/latin1.cfg:3: invalid UTF-8 replaced with U+FFFD; convert the "
                          "file to UTF-8",
                          "nagios: open $D/sparse.cfg: file of 314572800 bytes is over the "
                          "256 MiB limit",
                          "nagios: read dir " + too_deep + ": nested more than 32 directories deep",
                          "nagios: include cycle: $D/tree/loop.cfg -> $D/tree/loop.cfg"));
  std::vector<std::string> names;
  for (const nagios::Object& obj : read.tree.objects) names.push_back(obj.directives[0].value);
  // "a" is the block that nul.cfg closed before its NUL. "c" comes from latin1.cfg and not from
  // the third block of nul.cfg, which carries the same name.
  std::vector<std::string> want = {"good", "a", "c"};
  // Each folder's subfolder sorts before its o.cfg: the deepest comes first.
  for (int i = nagios::kMaxDirDepth; i >= 0; --i) want.push_back(absl::StrCat("level", i));
  want.push_back("last");
  EXPECT_THAT(names, ElementsAreArray(want));
  ASSERT_EQ(read.tree.objects[2].directives.size(), 3u);
  // The bytes ef bf bd are U+FFFD in UTF-8; each invalid byte became one such character and the
  // text around it is kept.
  EXPECT_EQ(read.tree.objects[2].directives[1].value, "Caf\xef\xbf\xbd");
  EXPECT_EQ(read.tree.objects[2].directives[2].value, "\xef\xbf\xbd");
}

}  // namespace
