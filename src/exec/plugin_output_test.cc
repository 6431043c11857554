#include "exec/plugin_output.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "absl/strings/str_cat.h"
#include "state/enums.h"

namespace {

namespace exec = orvel::exec;
namespace state = orvel::state;

std::string Line(size_t length, char c = 'x') { return std::string(length, c) + "\n"; }

TEST(TruncatingBuffer, KeepsTheFirstLineWholeThenUntilTheLaterLimit) {
  struct Case {
    const char* name;
    std::vector<std::string> writes;  // as the pieces of the stream arrive
    size_t want_size;
  };
  std::vector<Case> cases = {
      {"short output is kept", {"OK - fine\n", "detail\n"}, 17},
      {"first line without a line feed is cut at the cap", {std::string(40000, 'x')}, 32768},
      {"first line in pieces is still the first line",
       {std::string(20000, 'x'), std::string(20000, 'x') + "\n", "more\n"},
       32768},
      {"first line exactly at the cap", {std::string(32767, 'x') + "\n", "more\n"}, 32768},
      // The chunk that reaches 8 KiB is kept, even when the first line
      // alone was beyond it.
      {"one chunk after a first line beyond 8 KiB", {Line(9999), Line(10), Line(10)}, 10011},
  };
  {
    // 100 characters, then 200 lines of 100: the line reaching 8 KiB is
    // the last one kept (1 + 81 lines of 101 bytes).
    std::vector<std::string> writes(201, Line(100));
    cases.push_back({"lines after the first stop at 8 KiB", writes, 82 * 101});
    // The same, all in one read of the pipe: the chunks are still lines.
    std::string joined;
    for (const std::string& w : writes) joined += w;
    cases.push_back({"one piece holding many lines", {joined}, 82 * 101});
  }
  // A later piece that ends exactly at 8 KiB stops the buffer.
  cases.push_back({"reaching 8 KiB exactly", {Line(91), Line(8099), "dropped\n"}, 8192});
  // The first line ends with the first line feed, however many pieces it
  // came in.
  cases.push_back({"first line in pieces beyond 8 KiB",
                   {std::string(9000, 'x'), Line(10), "y\n", "z\n"},
                   9013});
  // A line that arrives in two pieces is two chunks: the first piece
  // reaches 8 KiB, the rest of its line is dropped.
  cases.push_back({"split line after the first", {Line(10), std::string(8181, 'x'), "zz\n"}, 8192});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec::TruncatingBuffer buf;
    std::string all;
    for (const std::string& w : c.writes) {
      buf.Write(w);
      all += w;
    }
    EXPECT_EQ(buf.String(), all.substr(0, c.want_size));
  }
}

TEST(TruncatingBuffer, WriterFeedsTheBuffer) {
  exec::TruncatingBuffer buf;
  auto writer = buf.Writer();
  writer("OK\n");
  writer("more\n");
  EXPECT_EQ(buf.String(), "OK\nmore\n");
}

TEST(SplitPluginOutput, CutsEveryLineAtItsFirstBar) {
  struct Case {
    std::string_view in;
    std::string_view output;
    std::string_view perfdata;
  };
  const Case cases[] = {
      {"OK - all good | load=0.5;1;2\n", "OK - all good", "load=0.5;1;2"},
      {"WARN one | a=1\ndetail two | b=2\n\n", "WARN one\ndetail two", "a=1 b=2"},
      {"| x=1\n", "", "x=1"},
      {"text\r\n  more  \r\r\n", "text\nmore", ""},
      {"a | b | c\n", "a", "b | c"},
      {"no line feed", "no line feed", ""},
      {"", "", ""},
      {"\n\n \t\n|\n", "", ""},
      {"  padded \t|  p=1  q=2 \n", "padded", "p=1  q=2"},
      // Unicode white space is trimmed too; an invalid byte is not space.
      {"\xC2\xA0text\xE3\x80\x80 | \xE2\x80\x83p=1\n", "text", "p=1"},
      {"\xFFtext\xFF\n", "\xFFtext\xFF", ""},
      // A carriage return before the end of the line stays for cleaning.
      {"a\rb\r\n", "a\rb", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    const exec::PluginOutput got = exec::SplitPluginOutput(c.in);
    EXPECT_EQ(got.output, c.output);
    EXPECT_EQ(got.perfdata, c.perfdata);
  }
}

TEST(SanitizeText, DropsControlBytesAndReplacesInvalidUTF8Runs) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"plain text", "plain text"},
      {"\x1B[31mRED\x1B[0m", "[31mRED[0m"},
      {std::string_view("a\0b\rc\x01\x1F", 7), "abc"},
      {"keeps\ttab\nand line feed\x7F", "keeps\ttab\nand line feed\x7F"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"bad \xFF\xFE run", "bad \xEF\xBF\xBD run"},
      {"\xFF"
       "a"
       "\xFF",
       "\xEF\xBF\xBD"
       "a"
       "\xEF\xBF\xBD"},
      {"truncated \xE2\x82", "truncated \xEF\xBF\xBD"},
      {"surrogate \xED\xA0\x80", "surrogate \xEF\xBF\xBD"},
      {"overlong \xC0\xAF", "overlong \xEF\xBF\xBD"},
      {"literal \xEF\xBF\xBD\xFF", "literal \xEF\xBF\xBD\xEF\xBF\xBD"},
      // Control bytes go first: what is left may then decode.
      {"\xC3\x01\xA9", "\xC3\xA9"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(exec::SanitizeText(c.in), c.want);
  }
}

TEST(EmptyOutputMessage, Table) {
  struct Case {
    int exit_code;
    std::string_view signal;
    bool signalled;
    std::string_view want;
  };
  const Case cases[] = {
      {0, "", false, "PLUGIN OK - no output on stdout"},
      {1, "", false, "PLUGIN WARNING - no output on stdout"},
      {2, "", false, "PLUGIN CRITICAL - no output on stdout"},
      {3, "", false, "PLUGIN UNKNOWN - no output on stdout"},
      {126, "", false, "PLUGIN UNKNOWN - exit code 126 (not executable)"},
      {127, "", false, "PLUGIN UNKNOWN - exit code 127 (not found)"},
      {5, "", false, "PLUGIN UNKNOWN - exit code 5"},
      {255, "", false, "PLUGIN UNKNOWN - exit code 255"},
      {-1, "killed", true, "PLUGIN UNKNOWN - killed by signal: killed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(
        exec::EmptyOutputMessage(state::NewStatus(c.exit_code), c.exit_code, c.signal, c.signalled),
        c.want);
  }
}

TEST(SignalName, NamesAndNumbers) {
  EXPECT_EQ(exec::SignalName(1), "hangup");
  EXPECT_EQ(exec::SignalName(9), "killed");
  EXPECT_EQ(exec::SignalName(11), "segmentation fault");
  EXPECT_EQ(exec::SignalName(16), "stack fault");
  EXPECT_EQ(exec::SignalName(31), "bad system call");
  EXPECT_EQ(exec::SignalName(32), "signal 32");
  EXPECT_EQ(exec::SignalName(64), "signal 64");
  EXPECT_EQ(exec::SignalName(0), "signal 0");
}

}  // namespace
