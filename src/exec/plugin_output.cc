/*
 * Bounds, splits and cleans what an external program printed, and words a substitute when it
 * printed nothing. Bytes reach TruncatingBuffer piece by piece during the run; its kept bytes then
 * go through SplitPluginOutput, which does not clean them, so SanitizeText is a separate step.
 * EmptyOutputMessage takes its signal wording as an argument, which SignalName can supply. Only
 * the buffer carries state from call to call.
 */
#include "exec/plugin_output.h"

#include <algorithm>
#include <array>
#include <vector>

#include "absl/strings/str_cat.h"
#include "base/strings.h"

namespace orvel::exec {
namespace {

constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";

// Indexed by signal number, so the order matters. Entry 0 only fills the slot: SignalName never
// returns it.
constexpr std::array<std::string_view, 32> kSignalNames = {
    "",
    "hangup",
    "interrupt",
    "quit",
    "illegal instruction",
    "trace/breakpoint trap",
    "aborted",
    "bus error",
    "floating point exception",
    "killed",
    "user defined signal 1",
    "segmentation fault",
    "user defined signal 2",
    "broken pipe",
    "alarm clock",
    "terminated",
    "stack fault",
    "child exited",
    "continued",
    "stopped (signal)",
    "stopped",
    "stopped (tty input)",
    "stopped (tty output)",
    "urgent I/O condition",
    "CPU time limit exceeded",
    "file size limit exceeded",
    "virtual timer expired",
    "profiling timer expired",
    "window changed",
    "I/O possible",
    "power failure",
    "bad system call",
};

}  // namespace

void TruncatingBuffer::Write(std::string_view data) {
  while (!stopped_ && !data.empty()) {
    const size_t lf = data.find('\n');
    const std::string_view chunk = data.substr(0, lf == std::string_view::npos ? lf : lf + 1);
    data.remove_prefix(chunk.size());
    // The min keeps the unsigned subtraction from wrapping. With 20000 bytes held, room is 12768,
    // so a 20001-byte chunk is cut there and the buffer ends at 32768.
    const size_t room = kPluginOutputLimit - std::min(kPluginOutputLimit, buf_.size());
    if (chunk.size() > room) {
      buf_.append(chunk.substr(0, room));
      stopped_ = true;
      return;
    }
    buf_.append(chunk);
    // The chunk that completes the first line skips the size check, so one more chunk is kept even
    // after a long line: 10000 bytes, then 11, stops at 10011.
    if (first_line_end_) {
      if (buf_.size() >= kPluginOutputLimitAfterFirstLine) stopped_ = true;
    } else if (chunk.back() == '\n') {
      first_line_end_ = true;
    }
  }
}

PluginOutput SplitPluginOutput(std::string_view out) {
  std::vector<std::string_view> text, perf;
  size_t pos = 0;
  // The last line sets pos to out.size() + 1, which ends the loop; empty input makes one pass that
  // adds nothing.
  while (pos <= out.size()) {
    size_t lf = out.find('\n', pos);
    if (lf == std::string_view::npos) lf = out.size();
    std::string_view line = out.substr(pos, lf - pos);
    pos = lf + 1;
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const size_t bar = line.find('|');
    // Without a bar the count is npos, so the whole line is text.
    const std::string_view t = base::TrimSpace(line.substr(0, bar));
    if (!t.empty()) text.push_back(t);
    if (bar != std::string_view::npos) {
      const std::string_view p = base::TrimSpace(line.substr(bar + 1));
      if (!p.empty()) perf.push_back(p);
    }
  }
  auto join = [](const std::vector<std::string_view>& parts, std::string_view sep) {
    std::string s;
    for (size_t i = 0; i < parts.size(); ++i) {
      if (i > 0) s.append(sep);
      s.append(parts[i]);
    }
    return s;
  };
  return {join(text, "\n"), join(perf, " ")};
}

std::string SanitizeText(std::string_view text) {
  std::string kept;
  kept.reserve(text.size());
  bool ascii = true;
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 && b != '\n' && b != '\t') continue;
    ascii = ascii && b < 0x80;
    kept.push_back(c);
  }
  if (ascii || base::ValidUTF8(kept)) return kept;
  std::string out;
  out.reserve(kept.size() + kReplacementChar.size());
  bool in_invalid_run = false;
  const std::string_view rest(kept);
  for (size_t i = 0; i < rest.size();) {
    const base::DecodedRune d = base::DecodeRune(rest.substr(i));
    // A size of 1 marks a byte that failed to decode; a U+FFFD already in the text decodes with
    // size 3 and is copied.
    if (d.rune == base::kRuneError && d.size == 1) {
      if (!in_invalid_run) out.append(kReplacementChar);
      in_invalid_run = true;
      ++i;
      continue;
    }
    in_invalid_run = false;
    out.append(rest.substr(i, static_cast<size_t>(d.size)));
    i += static_cast<size_t>(d.size);
  }
  return out;
}

std::string EmptyOutputMessage(state::Status status, int exit_code, std::string_view signal_name,
                               bool signalled) {
  if (signalled)
    return absl::StrCat("PLUGIN UNKNOWN - killed by signal: ", base::ToAbsl(signal_name));
  // The word comes from status, not from exit_code, so the caller must pass a matching pair.
  if (exit_code >= 0 && exit_code <= 3) {
    return absl::StrCat("PLUGIN ", base::ToAbsl(state::String(status)), " - no output on stdout");
  }
  if (exit_code == 126) return "PLUGIN UNKNOWN - exit code 126 (not executable)";
  if (exit_code == 127) return "PLUGIN UNKNOWN - exit code 127 (not found)";
  return absl::StrCat("PLUGIN UNKNOWN - exit code ", exit_code);
}

std::string SignalName(int signal) {
  // Checking the sign first keeps a negative number from becoming a huge index in the cast.
  if (signal > 0 && static_cast<size_t>(signal) < kSignalNames.size()) {
    return std::string(kSignalNames[static_cast<size_t>(signal)]);
  }
  return absl::StrCat("signal ", signal);
}

}  // namespace orvel::exec
