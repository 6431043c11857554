#pragma once
// The plugin output protocol shared by the runners of external programs and
// modules: bounded capture of a stream (TruncatingBuffer), the split of what
// was kept into text and performance data (SplitPluginOutput), the cleaning
// of that text (SanitizeText) and the wording of a result without text
// (EmptyOutputMessage). Pure functions and a single-threaded buffer.
//
//   exec::TruncatingBuffer out;
//   cmd.on_stdout = out.Writer();
//   ... run ...
//   exec::PluginOutput po = exec::SplitPluginOutput(out.String());

#include <cstddef>
#include <string>
#include <string_view>

#include "base/proc.h"
#include "state/enums.h"

namespace orvel::exec {

// The most bytes of a stream that are kept.
inline constexpr size_t kPluginOutputLimit = 32 << 10;
// Once the first line is complete, further whole chunks are kept only until
// the buffer holds this many bytes (the chunk that reaches it included).
inline constexpr size_t kPluginOutputLimitAfterFirstLine = 8 << 10;

// The bounded sink of one captured stream of one run. The input is taken in
// chunks, each running up to and including the next line feed, as the
// stream's pieces arrive (a line that arrives in two pieces is two chunks):
// the first line is kept whole up to kPluginOutputLimit, then whole chunks
// until kPluginOutputLimitAfterFirstLine is reached. Everything else is
// taken and dropped, so once its output is read a writer never stays
// blocked on a full pipe, and memory stays bounded. Not thread-safe.
class TruncatingBuffer {
 public:
  // Takes all of data, whatever it keeps.
  void Write(std::string_view data);
  // A function that writes to this buffer, which must outlive its use.
  base::proc::OutputFunc Writer() {
    return [this](std::string_view chunk) { Write(chunk); };
  }
  // The kept bytes.
  const std::string& String() const { return buf_; }

 private:
  std::string buf_;
  bool first_line_end_ = false;  // a kept chunk has ended with a line feed
  bool stopped_ = false;         // nothing more is kept
};

struct PluginOutput {
  std::string output;    // the text lines, joined by line feeds
  std::string perfdata;  // the performance items, joined by one blank
};

// Every line (split at line feeds, trailing carriage returns removed) is
// cut at its first "|" into text and performance data, each trimmed of
// white space; empty parts are left out. So any line may carry performance
// data, and empty lines vanish.
PluginOutput SplitPluginOutput(std::string_view out);

// text without the bytes below 0x20 other than line feed and tab (0x7F and
// bytes from 0x80 stay), and then with each run of bytes that is not valid
// UTF-8 replaced by one U+FFFD.
std::string SanitizeText(std::string_view text);

// The output of a run that wrote no text, in this order of precedence:
//   signalled        "PLUGIN UNKNOWN - killed by signal: <signal_name>"
//   exit code 0..3   "PLUGIN <status word> - no output on stdout"
//   exit code 126    "PLUGIN UNKNOWN - exit code 126 (not executable)"
//   exit code 127    "PLUGIN UNKNOWN - exit code 127 (not found)"
//   any other        "PLUGIN UNKNOWN - exit code <n>"
std::string EmptyOutputMessage(state::Status status, int exit_code, std::string_view signal_name,
                               bool signalled);

// The name of a signal by number, "killed" for 9, "segmentation fault" for
// 11; a number without a name prints as "signal 42".
std::string SignalName(int signal);

}  // namespace orvel::exec
